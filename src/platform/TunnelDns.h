#pragma once

#include "platform/Error.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace platform {

// The DNS that a VPN tunnel brings, for its link.
struct TunnelDnsSettings
{
    // The tunnel's link (openvpn's tun device).
    QString device;
    QList<QHostAddress> servers;
    // Looked up through the tunnel's servers, and searched.
    QStringList domains;
    // Every other name goes through the tunnel's servers too (the server redirects the default
    // gateway); otherwise only names under `domains` do, where the resolver can tell them apart.
    bool defaultRoute = false;
};

// Puts a tunnel's DNS into effect on this machine and takes it back, the way the machine resolves
// names: through systemd-resolved over the system bus when it runs (per link, taken up again when
// resolved restarts), else through `resolvconf` when installed, else by rewriting /etc/resolv.conf
// with the original kept in the state folder and put back. What is in effect is noted in the state
// folder, so that a later run takes back what a run that ended without reverting left behind.
class TunnelDns : public QObject
{
    Q_OBJECT
public:
    enum class Method
    {
        None,
        Resolved,
        Resolvconf,
        ResolvConfFile,
    };

    explicit TunnelDns(const QString& stateFolder, QObject* parent = nullptr);
    ~TunnelDns() override;

    // Replaces whatever this object put into effect before. Logs one INFO line naming the way.
    bool apply(const TunnelDnsSettings& settings, Error& error);
    // Takes back what is in effect; true when nothing is.
    bool revert(Error& error);
    Method method() const { return m_method; }

    // Takes back what the note in `stateFolder` says a run left in effect; true when nothing is left.
    static bool revertLeftovers(const QString& stateFolder, Error& error);
    static const char* methodName(Method method);

private slots:
    void on_resolvedRegistered();

private:
    struct State;
    std::unique_ptr<State> m_state;
    QString m_stateFolder;
    Method m_method = Method::None;
    TunnelDnsSettings m_applied;
};

} // namespace platform
