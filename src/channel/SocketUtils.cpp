#include "channel/SocketUtils.h"

#include "diagnostics/CustomErrorHandler.h"
#include "diagnostics/DVException.h"
#include "log/Logger.h"
#include "platform/FreePort.h"

#include <QAbstractSocket>
#include <QRegularExpression>

namespace {
const char* const kSendingMessage = "SocketUtils::writeToSocket: sending socket message: ";
const char* const kEndOfInput = "SocketUtils::readLinesFromSocket: end of input from socket";
const char* const kErrorSource = "SocketUtils";
const char* const kNoFreePort = "Could not find open port on the machine.";
const char* const kClipped = "... (cut, %1 characters in all)";

// UTF-8 text up to the first NUL byte, if any.
QString decodeLine(const QByteArray& bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}
} // namespace

namespace SocketUtils {

bool writeToSocket(QAbstractSocket* socket, const QString& message)
{
    logDebug(QLatin1String(kSendingMessage) + message);
    QByteArray bytes = (message + QLatin1Char('\n')).toUtf8();
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return socket->write(bytes) == bytes.size();
}

bool readLinesFromSocket(QIODevice* socket, QByteArray& pendingBytes, QStringList& lines, int maxLineBytes)
{
    bool appended = false;
    while (socket && socket->isOpen()) {
        // readLine(n) takes at most n - 1 bytes: at most a line of the longest length and its line
        // feed, so that an endless line costs a bounded amount of memory.
        const qint64 room = qint64(maxLineBytes) + 2 - pendingBytes.size();
        const QByteArray taken = socket->readLine(room);
        if (taken.isEmpty()) {
            logDebug(QLatin1String(kEndOfInput));
            break;
        }
        pendingBytes.append(taken);
        const bool complete = pendingBytes.endsWith('\n');
        const int lineBytes = pendingBytes.size() - (complete ? 1 : 0);
        if (lineBytes > maxLineBytes)
            break;
        if (complete) {
            pendingBytes.chop(1);
            lines.append(decodeLine(pendingBytes));
            pendingBytes.clear();
            appended = true;
        }
    }
    return appended;
}

QStringList splitFields(const QString& line)
{
    return line.split(QLatin1Char('/'));
}

QString clippedForLog(const QString& text)
{
    if (text.size() <= kMaxLoggedChars)
        return text;
    // Never half of a surrogate pair.
    const int kept = text.at(kMaxLoggedChars - 1).isHighSurrogate() ? kMaxLoggedChars - 1 : kMaxLoggedChars;
    return text.left(kept) + QString::fromLatin1(kClipped).arg(text.size());
}

bool looksLikeHttp(const QString& line)
{
    // A method token, the target, and the protocol version: "GET /x HTTP/1.0", "PRI * HTTP/2.0".
    static const QRegularExpression requestLine(
        QStringLiteral("^[!#$%&'*+.^_`|~0-9A-Za-z-]+ +\\S+ +HTTP/\\d"));
    // A header field: a token directly followed by a colon ("Host: ...", "Origin:...").
    static const QRegularExpression headerLine(QStringLiteral("^[!#$%&'*+.^_`|~0-9A-Za-z-]+:"));
    // Every such line has a colon or "HTTP/"; commands rarely do, so most lines stop here.
    if (!line.contains(QLatin1Char(':')) && !line.contains(QLatin1String("HTTP/")))
        return false;
    return requestLine.match(line).hasMatch() || headerLine.match(line).hasMatch();
}

int findFreePort()
{
    int port = 0;
    if (!platform::freeLoopbackPort(port)) {
        CustomErrorHandler::instance()->handle(new DVCustomException(kErrorSource, kNoFreePort));
        return -1;
    }
    return port;
}

} // namespace SocketUtils
