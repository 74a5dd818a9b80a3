#pragma once

#include <memory>

class TunnelStatusFeed;
class VpnConnector;

namespace platform {
class StatusExport;
}

// The service's status for others: ServiceStatus exported on the system bus as it changes (one
// PropertiesChanged per report that changes announced values; nothing on a timer), the tunnel's part
// fed from the tunnel controller, the service's own part set here. Without a system bus, or when the
// bus does not let the service own the name, one DEBUG line says so and the service runs as before.
class StatusPublisher
{
public:
    // `connector`: the tunnel to follow, none when null. `journal`: the tunnel's changes also go to
    // the system journal as structured entries.
    StatusPublisher(const VpnConnector* connector, bool journal);
    ~StatusPublisher();

    bool isExported() const;

private:
    std::unique_ptr<TunnelStatusFeed> m_feed;
    std::unique_ptr<platform::StatusExport> m_export;
};
