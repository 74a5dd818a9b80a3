/*
 * Turns the "name=value" lines of an up event into checked options. PushedOptionsReader::add()
 * splits a line, recognises its name and passes DNS values to addDnsServer() or addDomain(),
 * whichever of the two notations they came in. Those two apply the free check functions, the
 * limits and the removal of duplicates. Values that fail are described in `refused`, and reading
 * goes on with the next line.
 */
#include "vpn/PushedOptions.h"

#include <QRegularExpression>

namespace {
// Longest name or value that is looked at; longer ones are refused whole.
const int kLongestValue = 1024;
// Servers and domains kept at most; the rest is refused (no resolver takes more than a few).
const int kMostServers = 8;
const int kMostDomains = 16;

// Keeps the first 120 characters and turns those outside printable ASCII into "?", so that server
// text stays short and on one line: "a", a line feed and "b" become "a?b".
QString printable(const QString& text)
{
    QString out;
    for (QChar c : text.left(120)) {
        if (c.unicode() >= 0x20 && c.unicode() < 0x7f)
            out += c;
        else
            out += QLatin1Char('?');
    }
    return out;
}

// Narrows the text before QHostAddress parses it: "fe80::1%eth0" fails on the "%", a host name on
// its letters beyond F. 45 characters is the longest text form of an IPv6 address, with an IPv4
// tail.
bool isIpLiteralText(const QString& text)
{
    static const QRegularExpression literal(QStringLiteral("^[0-9A-Fa-f.:]{2,45}$"));
    return literal.match(text).hasMatch();
}
} // namespace

// `address` is written on success only.
bool isAcceptableDnsServer(const QString& text, QHostAddress& address)
{
    if (!isIpLiteralText(text))
        return false;
    QHostAddress parsed;
    if (!parsed.setAddress(text))
        return false;
    if (parsed.protocol() != QAbstractSocket::IPv4Protocol &&
        parsed.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    if (parsed.isNull() || parsed.isMulticast() || parsed.isBroadcast() ||
        parsed == QHostAddress(QHostAddress::AnyIPv4) || parsed == QHostAddress(QHostAddress::AnyIPv6))
        return false;
    // IPv4 written the short way ("10.1") is no plain literal.
    if (parsed.protocol() == QAbstractSocket::IPv4Protocol && text.count(QLatin1Char('.')) != 3)
        return false;
    address = parsed;
    return true;
}

bool isAcceptableDomain(const QString& text, QString& domain)
{
    // One trailing dot is dropped: "Corp.Example." gives "corp.example". "corp.." keeps a dot, and
    // its empty last label fails below, as the middle one of "a..b" does.
    QString name = text;
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    if (name.isEmpty() || name.size() > 253)
        return false;
    // One character, up to 61 more and a last one make at most 63; the first and last cannot be
    // "-". The optional group lets a single character pass.
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    for (const QString& part : name.split(QLatin1Char('.'))) {
        if (!label.match(part).hasMatch())
            return false;
    }
    // Lower case lets addDomain() recognise a repeat that differs only in case.
    domain = name.toLower();
    return true;
}

void PushedOptionsReader::addDnsServer(const QString& name, const QString& value)
{
    QHostAddress address;
    // The limit is tested before the search for duplicates: once the list is full, a repeat of a
    // kept server is refused too.
    if (!isAcceptableDnsServer(value, address) || m_options.dnsServers.size() >= kMostServers) {
        m_options.refused << printable(name + QStringLiteral(": ") + value);
        return;
    }
    // Compares parsed addresses, so two spellings of one IPv6 address count as the same server.
    if (!m_options.dnsServers.contains(address))
        m_options.dnsServers << address;
}

void PushedOptionsReader::addDomain(const QString& name, const QString& value)
{
    QString domain;
    if (!isAcceptableDomain(value, domain) || m_options.domains.size() >= kMostDomains) {
        m_options.refused << printable(name + QStringLiteral(": ") + value);
        return;
    }
    if (!m_options.domains.contains(domain))
        m_options.domains << domain;
}

void PushedOptionsReader::add(const QByteArray& nameValue)
{
    // Splits at the first "=", so a value may contain more of them. A line without one, or with an
    // empty name, is ignored.
    const int equals = nameValue.indexOf('=');
    if (equals <= 0)
        return;
    const QString name = QString::fromLatin1(nameValue.left(equals));
    const QString value = QString::fromUtf8(nameValue.mid(equals + 1));
    static const QRegularExpression foreignOption(QStringLiteral("^foreign_option_\\d{1,4}$"));
    static const QRegularExpression dnsServer(QStringLiteral("^dns_server_\\d{1,4}_address_\\d{1,4}$"));
    static const QRegularExpression searchDomain(QStringLiteral("^dns_search_domain_\\d{1,4}$"));

    // The limit counts the whole line, name and "=" included.
    if (nameValue.size() > kLongestValue) {
        if (foreignOption.match(name).hasMatch() || dnsServer.match(name).hasMatch() ||
            searchDomain.match(name).hasMatch())
            m_options.refused << printable(name + QStringLiteral(": (over-long value)"));
        return;
    }

    if (name == QLatin1String("dev")) {
        // 15 characters is the longest name Linux allows for a network interface.
        static const QRegularExpression device(QStringLiteral("^[A-Za-z0-9_.-]{1,15}$"));
        if (device.match(value).hasMatch())
            m_options.device = value;
        else
            m_options.refused << printable(name + QStringLiteral(": ") + value);
    } else if (name == QLatin1String("redirect_gateway")) {
        // Any value but "0" and the empty one counts as yes.
        m_options.redirectsGateway = value != QLatin1String("0") && !value.isEmpty();
    } else if (name == QLatin1String("ifconfig_ipv6_local")) {
        // Only the presence of an address matters here; the address itself is not kept.
        m_options.hasIpv6 = !value.isEmpty();
    } else if (foreignOption.match(name).hasMatch()) {
        // "dhcp-option KIND VALUE": exactly three words for the kinds taken here.
        const QStringList words = value.split(QLatin1Char(' '));
        // value() gives an empty string for a missing word, so a bare "dhcp-option" has an empty
        // kind and is ignored below.
        if (words.value(0) != QLatin1String("dhcp-option")) {
            m_options.refused << printable(name + QStringLiteral(": ") + value);
            return;
        }
        const QString kind = words.value(1);
        const bool server = kind == QLatin1String("DNS") || kind == QLatin1String("DNS6");
        const bool domain = kind == QLatin1String("DOMAIN") || kind == QLatin1String("DOMAIN-SEARCH") ||
                            kind == QLatin1String("ADAPTER_DOMAIN_SUFFIX");
        // Other kinds (WINS, NBT, PROXY_*, ...) are not for this system: ignored.
        if (!server && !domain)
            return;
        if (words.size() != 3)
            m_options.refused << printable(name + QStringLiteral(": ") + value);
        else if (server)
            addDnsServer(name, words.at(2));
        else
            addDomain(name, words.at(2));
    } else if (dnsServer.match(name).hasMatch()) {
        addDnsServer(name, value);
    } else if (searchDomain.match(name).hasMatch()) {
        addDomain(name, value);
    }
}
