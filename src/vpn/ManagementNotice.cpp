/*
 * Sorts one line of management output by its prefix and fills in the notice fields of that kind,
 * leaving the others at their defaults. Hold is tried first, then the up/down lines, then state; a
 * line that matches none comes back as kind None. Numbers and text of hold and state lines are
 * bounded on the way, while an environment line is handed on as it came.
 */
#include "vpn/ManagementNotice.h"

#include <QList>

#include <algorithm>

namespace {
const QByteArray kHold = QByteArrayLiteral(">HOLD:");
const QByteArray kState = QByteArrayLiteral(">STATE:");
const QByteArray kUpDown = QByteArrayLiteral(">UPDOWN:");
const QByteArray kUpDownEnv = QByteArrayLiteral(">UPDOWN:ENV,");
const QByteArray kUpDownEnd = QByteArrayLiteral(">UPDOWN:ENV,END");
const int kLongestField = 256;
const int kLongestHoldSeconds = 3600;

// A field as text for the log: printable ASCII only, at most kLongestField characters.
QString printable(const QByteArray& field)
{
    QString text;
    for (char c : field.left(kLongestField)) {
        // Bytes from 0x80 up are dropped whether char is signed or not: they are either negative
        // or above 0x7f.
        if (c >= 0x20 && c < 0x7f)
            text += QLatin1Char(c);
    }
    return text;
}
} // namespace

ManagementNotice parseManagementNotice(const QByteArray& raw)
{
    ManagementNotice notice;
    QByteArray line = raw;
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);

    if (line.startsWith(kHold)) {
        notice.kind = ManagementNotice::Kind::Hold;
        // "Waiting for hold release:N": the number after the last colon, when there is one.
        const int colon = line.lastIndexOf(':');
        // The prefix's own colon is found when there is no other: a bare ">HOLD:" leaves no
        // digits, the conversion fails and the wait stays 0.
        if (colon >= kHold.size() - 1) {
            bool ok = false;
            const QByteArray digits = line.mid(colon + 1).trimmed();
            // More than nine digits count as no number. "7200" is read and then capped to 3600.
            const long long seconds = digits.size() <= 9 ? digits.toLongLong(&ok) : 0;
            if (ok && seconds > 0)
                notice.holdWaitSeconds = int(std::min<long long>(seconds, kLongestHoldSeconds));
        }
        return notice;
    }

    // Must come before the ENV test: the end line carries that prefix too and would be taken for a
    // variable.
    if (line == kUpDownEnd) {
        notice.kind = ManagementNotice::Kind::UpDownEnd;
        return notice;
    }
    if (line.startsWith(kUpDownEnv)) {
        notice.kind = ManagementNotice::Kind::UpDownEnv;
        notice.environment = line.mid(kUpDownEnv.size());
        return notice;
    }
    if (line == kUpDown + "UP" || line == kUpDown + "DOWN") {
        notice.kind = ManagementNotice::Kind::UpDown;
        notice.up = line.endsWith("UP");
        return notice;
    }

    if (line.startsWith(kState)) {
        const QList<QByteArray> fields = line.mid(kState.size()).split(',');
        // A state line without a name field stays of kind None.
        if (fields.size() < 2)
            return notice;
        notice.kind = ManagementNotice::Kind::State;
        notice.state = tunnelStateFromName(fields.at(1));
        notice.stateName = printable(fields.at(1));
        bool numeric = false;
        const qint64 since = fields.at(0).toLongLong(&numeric);
        notice.since = numeric && since > 0 ? since : 0;
        if (fields.size() > 2)
            notice.reason = printable(fields.at(2));
        if (fields.size() > 3)
            notice.localAddress = printable(fields.at(3));
    }
    return notice;
}
