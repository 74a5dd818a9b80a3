// The management channel's notices and the options a VPN server pushes: each input line goes through
// the notice parser, the environment lines of an up event through the pushed-options reader. Whatever
// is taken must be a plain address or domain name that could not carry anything else into a resolver's
// configuration; whatever is refused is named in printable text.
#include "FuzzSupport.h"

#include "vpn/ManagementNotice.h"
#include "vpn/PushedOptions.h"

namespace {
bool printable(const QString& text)
{
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() >= 0x7f)
            return false;
    }
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PushedOptionsReader reader;
    for (const QByteArray& line : fuzz::bytes(data, size).split('\n')) {
        const ManagementNotice notice = parseManagementNotice(line);
        if (!printable(notice.stateName) || !printable(notice.reason) || !printable(notice.localAddress))
            fuzz::fail("a state notice field is not printable", notice.reason);
        if (notice.holdWaitSeconds < 0 || notice.holdWaitSeconds > 3600)
            fuzz::fail("a hold pause out of bounds", QString::number(notice.holdWaitSeconds));
        if (notice.kind == ManagementNotice::Kind::UpDownEnv)
            reader.add(notice.environment);
    }
    const PushedOptions& options = reader.options();
    if (options.dnsServers.size() > 8 || options.domains.size() > 16)
        fuzz::fail("more servers or domains than kept");
    for (const QHostAddress& server : options.dnsServers) {
        QHostAddress again;
        if (!isAcceptableDnsServer(server.toString(), again) || again != server)
            fuzz::fail("a taken server does not read back as itself", server.toString());
    }
    for (const QString& domain : options.domains) {
        QString again;
        if (!isAcceptableDomain(domain, again) || again != domain || !printable(domain) ||
            domain.contains(QLatin1Char(' ')))
            fuzz::fail("a taken domain is no plain domain name", domain);
    }
    if (!options.device.isEmpty() && (!printable(options.device) || options.device.size() > 15))
        fuzz::fail("a taken device name is no plain name", options.device);
    for (const QString& refused : options.refused) {
        if (!printable(refused) || refused.size() > 120)
            fuzz::fail("a refusal is not printable or not bounded", refused);
    }
    return 0;
}
