// What the VpnConnector sets up beside openvpn for the tunnel: the DNS that the server pushed, and the
// IPv6 block while the server takes the IPv4 default gateway but gives no IPv6. openvpn reports its up
// event with the pushed options over the management channel; the options are checked (they come from
// the server) and applied. They belong to the tunnel as wanted: openvpn's restarts and fresh starts
// keep them (each up event applies them anew), a disconnect, the connector's end and the service's stop
// take them back, and the next start takes back what a crashed run left.
#include "vpn/VpnConnector.h"

#include "log/Logger.h"
#include "platform/Ipv6Block.h"
#include "platform/TunnelDns.h"
#include "store/DataStore.h"
#include "vpn/ManagementNotice.h"

#include <QDir>
#include <QFile>

namespace {
const char* const kRefused =
    "VpnConnector: refusing a pushed option that is no plain address or domain name: %1";
const char* const kNoDns = "VpnConnector: the tunnel is up; the server pushed no DNS";
const char* const kDnsFailed = "VpnConnector: cannot put the tunnel's DNS into effect: %1";
const char* const kDnsRevertFailed = "VpnConnector: cannot take back the tunnel's DNS: %1";
const char* const kIpv6Blocked = "VpnConnector: the tunnel takes the default gateway but carries no IPv6: "
                                 "IPv6 is kept from the local network while it is up";
const char* const kIpv6BlockFailed = "VpnConnector: cannot keep IPv6 from the local network: %1";
const char* const kIpv6Unblocked = "VpnConnector: IPv6 block taken back";
const char* const kIpv6UnblockFailed = "VpnConnector: cannot take back the IPv6 block: %1";
const char* const kLeftoversFailed = "VpnConnector: cannot take back what an earlier run left: %1";
// Environment lines of one up event kept at most; openvpn sends a few dozen.
const int kMostUpEventLines = 4096;
// In the state folder while the IPv6 block is in place, so that a later run takes back a block that
// a crashed one left.
const char* const kIpv6BlockNote = "tunnel-ipv6.block";

QString ipv6BlockNote(const QString& folder)
{
    return QDir(folder).filePath(QLatin1String(kIpv6BlockNote));
}

bool noteIpv6Block(const QString& folder, bool blocked)
{
    if (!blocked)
        return !QFile::exists(ipv6BlockNote(folder)) || QFile::remove(ipv6BlockNote(folder));
    QFile note(ipv6BlockNote(folder));
    return QDir().mkpath(folder) && note.open(QIODevice::WriteOnly);
}
} // namespace

void VpnConnector::readUpDownNotice(const ManagementNotice& notice)
{
    VpnAttempt& attempt = *m_attempt;
    switch (notice.kind) {
    case ManagementNotice::Kind::UpDown:
        // Only the up event carries what is applied; the down event's environment is read and dropped.
        attempt.upEvent = notice.up ? std::make_unique<PushedOptionsReader>() : nullptr;
        attempt.upEventLines = 0;
        return;
    case ManagementNotice::Kind::UpDownEnv:
        if (attempt.upEvent && ++attempt.upEventLines <= kMostUpEventLines)
            attempt.upEvent->add(notice.environment);
        return;
    case ManagementNotice::Kind::UpDownEnd:
        if (attempt.upEvent) {
            const PushedOptions options = attempt.upEvent->options();
            attempt.upEvent.reset();
            applyPushedOptions(options);
        }
        return;
    default:
        return;
    }
}

bool VpnConnector::ipv6BlockNoted() const
{
    return QFile::exists(ipv6BlockNote(tunnelStateFolder()));
}

QString VpnConnector::tunnelStateFolder() const
{
    if (!m_settings.tunnelStateFolder.isEmpty())
        return m_settings.tunnelStateFolder;
    return DataStore::instance()->commonFolder().absolutePath();
}

void VpnConnector::applyPushedOptions(const PushedOptions& options)
{
    // An up event after a disconnect was asked for changes nothing any more.
    if (m_disconnectRequested)
        return;
    for (const QString& refused : options.refused)
        logError(QString::fromLatin1(kRefused).arg(refused));
    m_pushed = options;
    // A later run of the service that takes the tunnel over applies it anew.
    noteTunnel();

    if (!options.hasDns() || options.device.isEmpty()) {
        logInfo(QLatin1String(kNoDns));
    } else {
        if (!m_tunnelDns)
            m_tunnelDns = std::make_unique<platform::TunnelDns>(tunnelStateFolder());
        platform::TunnelDnsSettings dns;
        dns.device = options.device;
        dns.servers = options.dnsServers;
        dns.domains = options.domains;
        dns.defaultRoute = options.redirectsGateway;
        platform::Error error;
        if (!m_tunnelDns->apply(dns, error))
            logError(QString::fromLatin1(kDnsFailed).arg(error.text));
    }

    const bool block = options.redirectsGateway && !options.hasIpv6;
    platform::Error error;
    if (block && !m_ipv6Blocked) {
        noteIpv6Block(tunnelStateFolder(), true);
        if (platform::blockIpv6(error)) {
            m_ipv6Blocked = true;
            logInfo(QLatin1String(kIpv6Blocked));
        } else {
            logError(QString::fromLatin1(kIpv6BlockFailed).arg(error.text));
        }
    } else if (!block && m_ipv6Blocked) {
        if (platform::unblockIpv6(error)) {
            m_ipv6Blocked = false;
            noteIpv6Block(tunnelStateFolder(), false);
            logInfo(QLatin1String(kIpv6Unblocked));
        } else {
            logError(QString::fromLatin1(kIpv6UnblockFailed).arg(error.text));
        }
    }
    emit sig_tunnelSetupChanged();
}

void VpnConnector::takeBackTunnelExtras()
{
    m_pushed = PushedOptions();
    platform::Error error;
    if (m_tunnelDns && !m_tunnelDns->revert(error))
        logError(QString::fromLatin1(kDnsRevertFailed).arg(error.text));
    if (m_ipv6Blocked) {
        m_ipv6Blocked = false;
        if (platform::unblockIpv6(error) && noteIpv6Block(tunnelStateFolder(), false))
            logInfo(QLatin1String(kIpv6Unblocked));
        else
            logError(QString::fromLatin1(kIpv6UnblockFailed).arg(error.text));
    }
    emit sig_tunnelSetupChanged();
}

platform::TunnelDns::Method VpnConnector::dnsMethod() const
{
    return m_tunnelDns ? m_tunnelDns->method() : platform::TunnelDns::Method::None;
}

void VpnConnector::takeBackLeftovers(const QString& stateFolder)
{
    platform::Error error;
    if (!platform::TunnelDns::revertLeftovers(stateFolder, error))
        logError(QString::fromLatin1(kLeftoversFailed).arg(error.text));
    if (!QFile::exists(ipv6BlockNote(stateFolder)))
        return;
    if (platform::unblockIpv6(error) && noteIpv6Block(stateFolder, false))
        logInfo(QLatin1String(kIpv6Unblocked));
    else
        logError(QString::fromLatin1(kLeftoversFailed).arg(error.text));
}
