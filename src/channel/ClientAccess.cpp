#include "channel/ClientAccess.h"

#include "platform/LocalUsers.h"

#include <utility>

ClientAccessSettings::ClientAccessSettings()
    : groupName(QLatin1String(platform::kClientGroupName)),
      activeSessionUsers(&platform::activeLocalSessionUsers)
{}

ClientAccess::ClientAccess(ClientAccessSettings settings) : m_settings(std::move(settings)) {}

bool ClientAccess::allows(uint uid) const
{
    if (uid == 0 || uid == platform::processUserId())
        return true;
    uint gid = 0;
    if (platform::findGroup(m_settings.groupName, gid))
        return platform::userInGroup(uid, gid);
    return m_settings.activeSessionUsers && m_settings.activeSessionUsers().contains(uid);
}
