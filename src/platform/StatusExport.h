#pragma once

#include "platform/Error.h"

#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace platform {

// Where the service's status is on the system bus: the well-known name that the service owns, the
// one object it exports there, and that object's interface of read-only properties.
extern const char* const kStatusBusName;
extern const char* const kStatusObjectPath;
extern const char* const kStatusInterface;

// The service's status on the system bus: owns the well-known name and exports one object whose
// properties are the values given here, read-only (Get, GetAll; Set is refused). A change of a value
// is announced with org.freedesktop.DBus.Properties.PropertiesChanged as update() hands it in, at
// once and with the new values; values named as quiet change without it (they are only read). Who
// may own the name and who may read is the bus's policy (platform/posix/BusPolicy.h).
//
// A value is a QString, bool, int, uint, qulonglong or QStringList; its type is the one it had when
// exported.
class StatusExport : public QObject
{
    Q_OBJECT
public:
    explicit StatusExport(QObject* parent = nullptr);
    ~StatusExport() override;

    // Takes the name on the system bus and exports the values. False with `error` when there is no
    // system bus or the name cannot be had (the policy refuses it, another process owns it).
    bool start(const QVariantMap& values, const QStringList& quiet, Error& error);
    bool isExported() const;
    // New values for properties that exist; one signal for those that are announced and differ.
    void update(const QVariantMap& values);

private:
    class Object;
    std::unique_ptr<Object> m_object;
};

} // namespace platform
