#pragma once

#include "platform/ServiceManager.h"

#include <QStringList>

// The service as a systemd unit "<name>.service" in a unit folder, controlled through systemctl.
// The unit starts on demand only (no [Install] section).
class SystemdServiceManager : public ServiceManager
{
public:
    static const char* const kDefaultUnitFolder;
    static const char* const kDefaultSystemctl;

    explicit SystemdServiceManager(const QString& serviceName,
                                   const QString& unitFolder = QLatin1String(kDefaultUnitFolder),
                                   const QString& systemctl = QLatin1String(kDefaultSystemctl));

    QString unitName() const { return m_unitName; }
    QString unitFilePath() const;

    bool isInstalled() override;
    bool isRunning() override;
    bool install(const QString& executablePath, const QString& description, const QString& account,
                 QString& error) override;
    bool uninstall(QString& error) override;
    bool start(QString& error) override;
    bool requestStop(QString& error) override;
    bool sendCommand(int code) override;
    bool startedByServiceManager() const override;

private:
    static QString unitText(const QString& execStart, const QString& description, const QString& user);
    bool systemctl(const QStringList& arguments, QString& error, QByteArray* output = nullptr) const;

    QString m_unitName;
    QString m_unitFolder;
    QString m_systemctl;
};
