#pragma once

#include "platform/Error.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace platform {

// Reads the service's status (StatusExport) from the system bus as any program may; the bus's
// policy decides whom the service answers.
class StatusClient : public QObject
{
    Q_OBJECT
public:
    static constexpr int kTimeoutMs = 5000;

    // On the system bus, or on the bus at `address` (a D-Bus address such as "unix:path=...").
    explicit StatusClient(const QString& address = QString(), QObject* parent = nullptr);
    ~StatusClient() override;

    // Every value by its name. False with `error` saying why there is none: no system bus, the
    // service not on it, the bus refusing the request, no answer within kTimeoutMs. Runs the event
    // loop while it waits.
    bool readAll(QVariantMap& values, Error& error);
    // From now on, sig_changed for every change the service announces and sig_present when the
    // service leaves the bus or comes back. False with `error` when there is no bus to follow.
    bool follow(Error& error);

signals:
    void sig_changed(const QVariantMap& values);
    void sig_present(bool present);

private slots:
    void on_propertiesChanged(const QString& interface, const QVariantMap& changed,
                              const QStringList& invalidated);
    void on_ownerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

private:
    struct Bus;
    std::unique_ptr<Bus> m_bus;
};

} // namespace platform
