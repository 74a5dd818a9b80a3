#pragma once

#include "platform/NetworkWatch.h"

#include <QHash>
#include <QSet>
#include <QString>

// Tells, from the kernel's network reports, when the way to the VPN server may have changed, so that
// a tunnel whose packets still take the old way is brought back at once instead of after openvpn's
// ping timeout. A new way shows as one of:
// - a new address of global scope on a link;
// - a new default route;
// - a link that holds a default route gaining its carrier again.
// What goes away (a link down, an address or route deleted) is no way yet: the tunnel waits for the
// new one. Reports that repeat what is known (address lifetimes renewed, a route replaced by the same)
// change nothing. Tunnel devices (openvpn's own) and the loopback device never count: the tunnel
// changes them itself. The snapshot's reports only fill in what is known.
class NetworkChangeFilter
{
public:
    // Takes one report; true when it shows a new way out.
    bool note(const platform::NetworkEvent& event);
    void clear();

private:
    struct Link
    {
        bool running = false;
        bool ignored = false;
    };
    bool ignoredLink(int index) const;
    bool noteLink(const platform::NetworkEvent& event);
    bool noteAddress(const platform::NetworkEvent& event);
    bool noteRoute(const platform::NetworkEvent& event);
    bool holdsDefaultRoute(int index) const;

    QHash<int, Link> m_links;
    // "link|address" of the known addresses.
    QSet<QString> m_addresses;
    // "link|gateway" of the known default routes.
    QSet<QString> m_defaultRoutes;
};
