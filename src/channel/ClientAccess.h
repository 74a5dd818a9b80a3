#pragma once

#include <QList>
#include <QString>

#include <functional>

// Who may drive the service from the local client channel, and how the users allowed are found.
// Tests give another group name and their own session lookup so that the machine's accounts and
// sessions do not matter.
struct ClientAccessSettings
{
    ClientAccessSettings();

    // Members of this group may connect; where the system has no such group, the users of the
    // active local sessions may.
    QString groupName;
    std::function<QList<uint>()> activeSessionUsers;
};

// Decides, by the user id that owns the other end of a connection, whether that user may drive the
// service: root and the service's own user always; members of the group; and, only where the group
// does not exist, the user sitting at the machine. Nobody else.
class ClientAccess
{
public:
    explicit ClientAccess(ClientAccessSettings settings = ClientAccessSettings());

    bool allows(uint uid) const;

private:
    ClientAccessSettings m_settings;
};
