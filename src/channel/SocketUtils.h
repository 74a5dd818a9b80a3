#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QAbstractSocket;
class QIODevice;

// The line protocol's helpers: one line is UTF-8 text ended by a single line feed; fields are
// separated by "/". Stateless: the caller owns the unfinished bytes and the collected lines.
namespace SocketUtils {

// The longest incoming line, in bytes without its line feed, that the service accepts.
constexpr int kMaxLineBytes = 64 * 1024;

// Writes the message and a line feed in one write. True when the socket took every byte.
bool writeToSocket(QAbstractSocket* socket, const QString& message);

// Drains the device's buffered bytes (the client's socket): complete lines are appended to `lines`, the bytes
// of an unfinished line stay in `pendingBytes` for the next call. True when a line was appended. Reading
// stops early once the line in `pendingBytes` is longer than `maxLineBytes`; the caller recognises that case
// by `pendingBytes.size() > maxLineBytes` and must drop the connection.
bool readLinesFromSocket(QIODevice* socket, QByteArray& pendingBytes, QStringList& lines,
                         int maxLineBytes = kMaxLineBytes);

// The line cut into its fields at every "/"; empty fields count.
QStringList splitFields(const QString& line);

// The entry of a command table whose word starts the line and whose field count it has; nullptr for
// a line that is no command of the table. An entry has `const char* word` and `int fields`.
template <typename Entry, int N>
const Entry* findCommand(const Entry (&table)[N], const QStringList& fields)
{
    if (fields.isEmpty())
        return nullptr;
    for (const Entry& entry : table) {
        if (fields.size() == entry.fields && fields.first() == QLatin1String(entry.word))
            return &entry;
    }
    return nullptr;
}

// The most characters of client text that one log line quotes.
constexpr int kMaxLoggedChars = 300;

// Client text as a log line may quote it: longer text is cut to kMaxLoggedChars characters and
// followed by a note of its full length.
QString clippedForLog(const QString& text);

// True for a line that a web client would send: an HTTP request line ("POST / HTTP/1.1") or a
// header line ("Host: 127.0.0.1:8712"). No command of the protocol has either form.
bool looksLikeHttp(const QString& line);

// A TCP port on 127.0.0.1 that was free a moment ago, or -1 (reported to the error handler).
int findFreePort();

} // namespace SocketUtils
