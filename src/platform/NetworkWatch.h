#pragma once

#include "platform/Error.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <memory>

namespace platform {

// One change of the machine's network as the kernel reports it: a link, an address or a default
// route that appeared, changed or went away.
struct NetworkEvent
{
    enum class Kind
    {
        Link,
        Address,
        Route,
    };
    Kind kind = Kind::Link;
    // The item went away (a link removed, an address or route deleted).
    bool removed = false;
    // Part of the snapshot that start() delivers: what was there before watching began.
    bool initial = false;
    // The link the item belongs to (a route's outgoing link; 0 when it has none of its own).
    int linkIndex = 0;

    // Link: its name, whether it carries packets (up, with carrier), whether it is a layer-3 tunnel
    // device without a link-layer address (openvpn's tun), and whether it is the loopback device.
    QString linkName;
    bool running = false;
    bool tunnelDevice = false;
    bool loopback = false;

    // Address: the address, and whether it reaches beyond this machine and its link (scope global).
    QHostAddress address;
    bool globalScope = false;

    // Route: only default routes (no destination prefix) of the main table are reported; gateway is
    // null for a route without one.
    QHostAddress gateway;
};

// Follows the kernel's reports of links, addresses and default routes. Costs nothing while stopped.
class NetworkWatch : public QObject
{
    Q_OBJECT
public:
    explicit NetworkWatch(QObject* parent = nullptr);
    ~NetworkWatch() override;

    // Starts watching; before it returns, the links, addresses and default routes that exist arrive
    // as events marked initial. False when the system offers no such reports.
    bool start(Error& error);
    void stop();
    bool isWatching() const;

signals:
    void sig_event(const platform::NetworkEvent& event);

private:
    struct Watch;
    std::unique_ptr<Watch> m_watch;
};

} // namespace platform
