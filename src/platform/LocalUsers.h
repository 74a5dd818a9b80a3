#pragma once

#include <QList>
#include <QString>

#include <functional>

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

enum class GroupMembership
{
    NoSuchGroup,
    Member,
    NotMember,
};

// Whether the group of that name exists and the user belongs to it. The user database may sit on a
// network (LDAP, sssd) and answer slowly: callers on an event loop ask from a thread of their own.
// Safe to call from any thread.
GroupMembership groupMembership(const QString& group, uint uid);

// Asks systemd-logind over the system bus, without waiting for its answer, for the users of the
// local sessions in the foreground of a seat; remote sessions never count. `done` runs later on the
// calling thread's event loop with those users, empty when logind cannot be asked; each bus call
// gives up after 2 s. Call from a thread with an event loop.
void askActiveLocalSessionUsers(std::function<void(const QList<uint>&)> done);

} // namespace platform
