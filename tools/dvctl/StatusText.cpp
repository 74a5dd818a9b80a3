/*
 * Renders one map of status values as labelled lines for a person, as indented JSON, or as a
 * single line of changes. The small readers fetch a value by name and fall back to an empty, zero
 * or false default, so the line builders can ask for absent values. The JSON and change forms
 * instead walk statusProperties() for group and key names and skip names that the map lacks. Times
 * are told from other values by their variant type alone, and an invalid time stands for none.
 */
#include "StatusText.h"

#include "state/StatusValues.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
const char* const kNobody = "nobody signed in";

QString text(const QVariantMap& values, const char* name)
{
    return values.value(QLatin1String(name)).toString();
}

QStringList list(const QVariantMap& values, const char* name)
{
    return values.value(QLatin1String(name)).toStringList();
}

QDateTime timeOf(const QVariant& value)
{
    return fromStatusTime(value.toULongLong());
}

// The "Z" is literal text in the format, so the conversion to UTC has to come first: 14:30 at two
// hours east of UTC prints as 12:30 with "Z". An invalid time gives an empty string.
QString isoTime(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss'Z'"));
}

QString timeText(const QVariantMap& values, const char* name)
{
    return isoTime(timeOf(values.value(QLatin1String(name))));
}

bool hasTime(const QVariantMap& values, const char* name)
{
    return timeOf(values.value(QLatin1String(name))).isValid();
}

int number(const QVariantMap& values, const char* name)
{
    return values.value(QLatin1String(name)).toInt();
}

bool flag(const QVariantMap& values, const char* name)
{
    return values.value(QLatin1String(name)).toBool();
}

// Every unsigned 64-bit value counts as a time. A plain counter has to come in another type, or it
// would be printed as a date.
bool isTime(const QVariant& value)
{
    return value.userType() == QMetaType::ULongLong;
}

QString tunnelLines(const QVariantMap& v)
{
    const QString state = text(v, "TunnelState");
    QString line = QStringLiteral("Tunnel:  ") + state;
    // openvpn's reason for CONNECTED is always "SUCCESS": worth no words here.
    if (!text(v, "TunnelReason").isEmpty() && state != QLatin1String("CONNECTED"))
        line += QStringLiteral(" (") + text(v, "TunnelReason") + QLatin1Char(')');
    if (!text(v, "TunnelServer").isEmpty())
        line += QStringLiteral(" to ") + text(v, "TunnelServer");
    if (hasTime(v, "TunnelConnectedSince"))
        line += QStringLiteral(" since ") + timeText(v, "TunnelConnectedSince");
    // The device goes in front of the addresses, and the comma is written only when at least one
    // of them is known.
    QStringList where = list(v, "TunnelAddresses");
    if (!text(v, "TunnelDevice").isEmpty())
        where.prepend(text(v, "TunnelDevice"));
    if (!where.isEmpty())
        line += QStringLiteral(", ") + where.join(QLatin1Char(' '));
    line += QLatin1Char('\n');
    const int openvpn = number(v, "TunnelOpenvpnRestarts");
    const int network = number(v, "TunnelNetworkRestarts");
    const int resumes = number(v, "TunnelResumeRestarts");
    // The second line appears only when some restart was counted. Its nine leading spaces match
    // the width of "Tunnel:  ", so the text lines up with the line above.
    if (openvpn + network + resumes > 0)
        line += QStringLiteral("         restarts since the connect: %1 by openvpn, %2 for network changes, "
                               "%3 after resumes\n")
                    .arg(openvpn)
                    .arg(network)
                    .arg(resumes);
    return line;
}

QString dnsLine(const QVariantMap& v)
{
    const QString way = text(v, "DnsWay");
    QString line = QStringLiteral("DNS:     ");
    if (way.isEmpty() || way == QLatin1String("none")) {
        line += QStringLiteral("no tunnel DNS in effect");
    } else {
        // The servers form the first part, followed by the domains and "every name" where they
        // apply. Servers A and B with domain D, the default route and way W read "A, B; D; every
        // name through W".
        QStringList parts{list(v, "DnsServers").join(QStringLiteral(", "))};
        if (!list(v, "DnsDomains").isEmpty())
            parts << list(v, "DnsDomains").join(QStringLiteral(", "));
        if (flag(v, "DnsDefaultRoute"))
            parts << QStringLiteral("every name");
        line += parts.join(QStringLiteral("; ")) + QStringLiteral(" through ") + way;
    }
    // Stands outside both branches, so the block on IPv6 is reported even when no tunnel DNS is in
    // effect.
    if (flag(v, "Ipv6Blocked"))
        line += QStringLiteral("; IPv6 kept from the local network");
    return line + QLatin1Char('\n');
}

QString sessionLine(const QVariantMap& v)
{
    // The flag decides, not the numbers: without it the IDs are not printed, whatever they hold.
    if (!flag(v, "SignedIn"))
        return QStringLiteral("Session: ") + QLatin1String(kNobody) + QLatin1Char('\n');
    return QStringLiteral("Session: user %1, client %2\n")
        .arg(number(v, "UserId"))
        .arg(number(v, "ClientId"));
}

QString backendLine(const QVariantMap& v)
{
    const QString outcome = text(v, "BackendLastOutcome");
    const QString last = QStringLiteral("last status request ") + timeText(v, "BackendLastRequestAt");
    if (outcome == QLatin1String("ok"))
        return QStringLiteral("Backend: answering (") + last + QStringLiteral(")\n");
    // The arg() overload for several strings replaces all places in one pass, so a "%1" inside the
    // failure reason is printed as it stands.
    if (outcome == QLatin1String("failed"))
        return QStringLiteral("Backend: failing since %1: %2 (%3)\n")
            .arg(timeText(v, "BackendFailingSince"), text(v, "BackendFailureReason"), last);
    // Reached by an empty or missing outcome, and by one that is neither "ok" nor "failed".
    return QStringLiteral("Backend: no status request yet\n");
}

QString updateLine(const QVariantMap& v)
{
    QString line = QStringLiteral("Update:  ");
    // An empty version means that no update is held. A held one without a valid due time is shown
    // as due "now".
    if (text(v, "UpdateVersion").isEmpty())
        line += QStringLiteral("none held");
    else
        line += text(v, "UpdateVersion") + QStringLiteral(" held, due ") +
                (hasTime(v, "UpdateDueAt") ? timeText(v, "UpdateDueAt") : QStringLiteral("now"));
    // Independent of the part above: the last result is shown whether or not an update is held at
    // present.
    if (!text(v, "UpdateLastResult").isEmpty())
        line += QStringLiteral("; last: %1 (%2)")
                    .arg(text(v, "UpdateLastResult"), timeText(v, "UpdateLastResultAt"));
    return line + QLatin1Char('\n');
}

QString serviceLine(const QVariantMap& v)
{
    return QStringLiteral("Service: %1, running since %2, silent update %3\n")
        .arg(text(v, "Version"), timeText(v, "StartedAt"),
             flag(v, "SilentUpdate") ? QStringLiteral("on") : QStringLiteral("off"));
}

QJsonValue jsonValue(const QVariant& value)
{
    // Tested before the switch, because a time would otherwise reach the default branch and come
    // out as a string of digits.
    if (isTime(value)) {
        const QDateTime time = timeOf(value);
        return time.isValid() ? QJsonValue(isoTime(time)) : QJsonValue(QJsonValue::Null);
    }
    switch (value.userType()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
        return value.toInt();
    case QMetaType::QStringList:
        return QJsonArray::fromStringList(value.toStringList());
    // Strings end up here, and so does an invalid variant, which becomes an empty string and not
    // null.
    default:
        return value.toString();
    }
}

// Renders the part after "=" so that a line can be split at its spaces. Lists are joined with
// commas first, and a missing time becomes an empty word.
QString changeValue(const QVariant& value)
{
    QString word;
    if (isTime(value))
        word = timeOf(value).isValid() ? isoTime(timeOf(value)) : QString();
    else if (value.userType() == QMetaType::QStringList)
        word = value.toStringList().join(QLatin1Char(','));
    else if (value.userType() == QMetaType::Bool)
        word = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    else
        word = value.toString();
    // A word that needs no quotes goes out bare. An empty one becomes "" so that something always
    // follows the "=", and a quote inside gets a backslash: say "hi" is written as "say \"hi\"".
    if (!word.isEmpty() && !word.contains(QLatin1Char(' ')) && !word.contains(QLatin1Char('"')) &&
        !word.contains(QLatin1Char('=')))
        return word;
    return QLatin1Char('"') + QString(word).replace(QLatin1Char('"'), QStringLiteral("\\\"")) +
           QLatin1Char('"');
}
} // namespace

namespace StatusText {

QString summary(const QVariantMap& values)
{
    return tunnelLines(values) + dnsLine(values) + sessionLine(values) + backendLine(values) +
           updateLine(values) + serviceLine(values);
}

QByteArray json(const QVariantMap& values)
{
    QJsonObject groups;
    for (const StatusProperty& property : statusProperties()) {
        const QString name = QLatin1String(property.name);
        if (!values.contains(name))
            continue;
        // toObject() returns a copy, so the group is taken out, extended and put back for each
        // property. For the first property of a group the copy is an empty object.
        QJsonObject group = groups.value(QLatin1String(property.group)).toObject();
        group.insert(QLatin1String(property.key), jsonValue(values.value(name)));
        groups.insert(QLatin1String(property.group), group);
    }
    return QJsonDocument(groups).toJson(QJsonDocument::Indented);
}

QString change(const QDateTime& at, const QVariantMap& changed)
{
    // Milliseconds are kept here, unlike in isoTime(), so that changes in quick succession can be
    // told apart.
    QString line = at.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz'Z'"));
    // The table sets the order of the pairs, not the map. Presence is what counts: a value that
    // has just become empty is still printed.
    for (const StatusProperty& property : statusProperties()) {
        const QString name = QLatin1String(property.name);
        if (changed.contains(name))
            line += QStringLiteral(" %1.%2=%3")
                        .arg(QLatin1String(property.group), QLatin1String(property.key),
                             changeValue(changed.value(name)));
    }
    return line;
}

} // namespace StatusText
