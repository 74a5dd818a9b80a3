#pragma once

#include "state/StatusValues.h"

#include <QObject>

class ServiceStatus;
class VpnConnector;

// Feeds the tunnel's part of the service's status from the tunnel controller's signals: its state
// and server, device and address, the restarts since the connect, and the DNS and IPv6 block it put
// into effect. With `journal`, each change of the tunnel's state and of its DNS also goes to the
// system journal as an entry with fields of its own (DRAVIK_TUNNEL_STATE, DRAVIK_SERVER,
// DRAVIK_DNS_WAY, ...), so that `journalctl -u DravikDaemon DRAVIK_TUNNEL_STATE=RECONNECTING` finds
// every reconnect.
class TunnelStatusFeed : public QObject
{
    Q_OBJECT
public:
    TunnelStatusFeed(const VpnConnector* connector, ServiceStatus* status, bool journal,
                     QObject* parent = nullptr);

    // What the connector stands for now, as the status shows it.
    static TunnelInfo tunnelOf(const VpnConnector& connector);
    static DnsInfo dnsOf(const VpnConnector& connector);

private slots:
    void on_tunnelChanged();

private:
    void journalTunnel(const TunnelInfo& tunnel) const;
    void journalDns(const TunnelInfo& tunnel, const DnsInfo& dns) const;

    const VpnConnector* m_connector;
    ServiceStatus* m_status;
    bool m_journal;
};
