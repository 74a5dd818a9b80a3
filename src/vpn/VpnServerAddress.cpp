/*
 * Tests length and first character, then each UTF-16 unit against a fixed ASCII set, so blanks,
 * quotes, underscores and accented letters all make the address invalid.
 */
#include "vpn/VpnServerAddress.h"

namespace {
const int kMaximumLength = 253;

bool isAllowed(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
           u == '-' || u == ':';
}
} // namespace

bool isValidVpnServerAddress(const QString& address)
{
    if (address.isEmpty() || address.size() > kMaximumLength || address.startsWith(QLatin1Char('-')))
        return false;
    for (const QChar c : address) {
        if (!isAllowed(c))
            return false;
    }
    return true;
}
