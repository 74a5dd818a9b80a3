#pragma once

#include "platform/ServiceManager.h"

#include <QStringList>

// The service as a systemd unit "<name>.service" in a unit folder, controlled through systemctl.
// Installing does not enable the unit: it starts on demand until an administrator enables it.
// While the product's package is installed its unit (in a package unit folder) owns the service, and
// installing by hand is refused: a unit in the administrator's folder would hide the package's.
class SystemdServiceManager : public ServiceManager
{
public:
    static const char* const kDefaultUnitFolder;
    static const char* const kDefaultSystemctl;
    static const char* const kDefaultGroupadd;
    static const char* const kDocumentation;
    // Where packages put their units: merged /usr, and older packages' /lib.
    static const QStringList kDefaultPackageUnitFolders;

    explicit SystemdServiceManager(const QString& serviceName,
                                   const QString& unitFolder = QLatin1String(kDefaultUnitFolder),
                                   const QString& systemctl = QLatin1String(kDefaultSystemctl),
                                   const QString& groupadd = QLatin1String(kDefaultGroupadd),
                                   const QStringList& packageUnitFolders = kDefaultPackageUnitFolders);

    QString unitName() const { return m_unitName; }
    QString unitFilePath() const;

    bool isInstalled() override;
    bool isRunning() override;
    bool install(const QString& executablePath, const QString& description, const QString& account,
                 platform::Error& error) override;
    bool uninstall(platform::Error& error) override;
    bool start(platform::Error& error) override;
    bool requestStop(platform::Error& error) override;
    bool sendCommand(int code) override;
    bool startedByServiceManager() const override;

private:
    enum MessageLength
    {
        FirstLine,
        WholeMessage
    };
    bool systemctl(const QStringList& arguments, platform::Error& error, QByteArray* output = nullptr,
                   MessageLength length = FirstLine) const;
    bool run(const QString& program, const QStringList& arguments, platform::Error& error, QByteArray* output,
             MessageLength length) const;
    // The group whose members may use the client channel, created when the system lacks it.
    bool ensureClientGroup(platform::Error& error) const;
    // False with `error` naming the package's unit when a package unit folder holds the service's unit.
    bool checkNotPackaged(platform::Error& error) const;
    // Where "-i" writes the status's bus policy and "-u" removes it.
    QString busPolicyFolder() const;

    QString m_unitName;
    QString m_unitFolder;
    QString m_systemctl;
    QString m_groupadd;
    QStringList m_packageUnitFolders;
};
