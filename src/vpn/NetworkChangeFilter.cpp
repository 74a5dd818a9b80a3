/*
 * Remembers the links, addresses and default routes reported so far and answers true when a report
 * adds a way out that was not known. note() passes a report to the handler of its kind. A removal
 * only takes the entry out, so the same address or route counts as new when it returns. Snapshot
 * reports update the tables but never answer true.
 */
#include "vpn/NetworkChangeFilter.h"

namespace {
QString key(int link, const QHostAddress& address)
{
    return QString::number(link) + QLatin1Char('|') + address.toString();
}
} // namespace

void NetworkChangeFilter::clear()
{
    m_links.clear();
    m_addresses.clear();
    m_defaultRoutes.clear();
}

bool NetworkChangeFilter::note(const platform::NetworkEvent& event)
{
    switch (event.kind) {
    case platform::NetworkEvent::Kind::Link:
        return noteLink(event);
    case platform::NetworkEvent::Kind::Address:
        return noteAddress(event);
    case platform::NetworkEvent::Kind::Route:
        return noteRoute(event);
    }
    return false;
}

// A link that has not been reported yet is not ignored, so its addresses and routes count until a
// link report marks it.
bool NetworkChangeFilter::ignoredLink(int index) const
{
    const auto found = m_links.constFind(index);
    return found != m_links.constEnd() && found->ignored;
}

bool NetworkChangeFilter::holdsDefaultRoute(int index) const
{
    // The separator belongs to the prefix: "1|" does not match a route of link 12, which starts
    // with "12|".
    const QString prefix = QString::number(index) + QLatin1Char('|');
    for (const QString& route : m_defaultRoutes) {
        if (route.startsWith(prefix))
            return true;
    }
    return false;
}

bool NetworkChangeFilter::noteLink(const platform::NetworkEvent& event)
{
    if (event.removed) {
        m_links.remove(event.linkIndex);
        return false;
    }
    const auto known = m_links.constFind(event.linkIndex);
    // Read before the entry is touched below, as operator[] may insert and the assignment
    // overwrites the old state. An unknown link counts as not running.
    const bool wasRunning = known != m_links.constEnd() && known->running;
    Link& link = m_links[event.linkIndex];
    link.running = event.running;
    link.ignored = event.tunnelDevice || event.loopback;
    return !event.initial && !link.ignored && !wasRunning && link.running &&
           holdsDefaultRoute(event.linkIndex);
}

bool NetworkChangeFilter::noteAddress(const platform::NetworkEvent& event)
{
    if (ignoredLink(event.linkIndex) || event.address.isLoopback())
        return false;
    const QString k = key(event.linkIndex, event.address);
    if (event.removed) {
        m_addresses.remove(k);
        return false;
    }
    // An address of narrower scope is not stored, so it still counts as new if it is later
    // reported with global scope.
    if (!event.globalScope || m_addresses.contains(k))
        return false;
    m_addresses.insert(k);
    return !event.initial;
}

bool NetworkChangeFilter::noteRoute(const platform::NetworkEvent& event)
{
    if (ignoredLink(event.linkIndex))
        return false;
    // Link and gateway together identify the route: another gateway on the same link is a new way.
    const QString k = key(event.linkIndex, event.gateway);
    if (event.removed) {
        m_defaultRoutes.remove(k);
        return false;
    }
    if (m_defaultRoutes.contains(k))
        return false;
    m_defaultRoutes.insert(k);
    return !event.initial;
}
