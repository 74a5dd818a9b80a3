#pragma once

#include "platform/Error.h"

#include <QString>

// The system bus's policy for the service's status (platform/StatusExport.h): only the service's
// user owns the name; root and the members of the client group read the properties and introspect
// the object; everyone else is refused, as on the client channel. The package installs it into
// kPackageFolder; "-i" writes it into kAdminFolder beside its unit and "-u" removes it.
class BusPolicy
{
public:
    static const char* const kPackageFolder; // /usr/share/dbus-1/system.d
    static const char* const kAdminFolder;   // /etc/dbus-1/system.d

    // "<bus name>.conf"
    static QString fileName();
    // The policy for the service running as `owner` (a user name; root when empty).
    static QString text(const QString& owner);

    // Writes the policy into `folder`, then asks the system bus to read its configuration again when
    // `folder` is the bus's own, so that the service may own the name from its next start on (there
    // is nothing to ask without a system bus).
    static bool install(const QString& folder, const QString& owner, platform::Error& error);
    // Removes it from `folder`; true when it is not there.
    static bool remove(const QString& folder, platform::Error& error);
};
