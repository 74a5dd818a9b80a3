#pragma once

#include <QList>
#include <QString>

namespace platform {

// The group whose members may drive the service from the local client channel ("dravik"). The
// package (or "DvDaemon -i") creates it; an administrator adds users with "usermod -aG dravik NAME".
extern const char* const kClientGroupName;

// The user that this process runs as.
uint processUserId();

// The id of the group of that name; false when the system has no such group.
bool findGroup(const QString& name, uint& gid);

// True when the user's primary group or one of its supplementary groups is `gid`, as the user
// database says; false also for a user that the database does not know.
bool userInGroup(uint uid, uint gid);

// The users of the local sessions that are in the foreground of a seat right now, as systemd-logind
// reports them over the system bus; remote sessions never count. Empty when logind cannot be asked.
QList<uint> activeLocalSessionUsers();

} // namespace platform
