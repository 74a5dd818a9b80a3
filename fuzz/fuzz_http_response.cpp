// The reader of backend HTTP responses, on the bytes of a kept-alive connection. The first input
// byte chooses the body limit and whether the first reply answers a HEAD request; the rest is what
// the connection carries, response after response, until the peer closes it. Fed all at once, in
// pieces whose sizes the input chooses, or a byte at a time, the connection must read as the same
// responses; no body may pass the limit, and feed() must keep its rules on the bytes it takes.
#include "FuzzSupport.h"

#include "backend/HttpResponseParser.h"

#include <QVector>

#include <functional>

namespace {
using State = HttpResponseParser::State;

struct Outcome
{
    State state;
    int status;
    QByteArray body;
    bool keepAlive;
    QString failure;
    bool refusedForSize;
    QByteArray contentType;

    bool operator==(const Outcome& o) const
    {
        return state == o.state && status == o.status && body == o.body && keepAlive == o.keepAlive &&
               failure == o.failure && refusedForSize == o.refusedForSize && contentType == o.contentType;
    }
};

QString describe(const QVector<Outcome>& outcomes)
{
    QString text;
    for (const Outcome& o : outcomes)
        text += QStringLiteral("state %1 status %2 body %3 bytes keepAlive %4 failure \"%5\"\n")
                    .arg(int(o.state))
                    .arg(o.status)
                    .arg(o.body.size())
                    .arg(o.keepAlive)
                    .arg(o.failure);
    return text;
}

void check(const HttpResponseParser& parser, qint64 limit)
{
    if (parser.body().size() > limit)
        fuzz::fail("a body passed the limit", QString::number(parser.body().size()));
    const bool failed = parser.state() == State::Failed;
    if (failed == parser.failure().isEmpty())
        fuzz::fail("a failure without a reason, or a reason without a failure", parser.failure());
    if (parser.refusedForSize() && !failed)
        fuzz::fail("refused for size without failing");
    if (failed && (!parser.body().isEmpty() || parser.keepAlive()))
        fuzz::fail("a failed reply keeps a body or the connection");
}

// The responses a connection carrying `wire` reads, taking its bytes in pieces of pieceAt(offset) bytes.
QVector<Outcome> play(const QByteArray& wire, bool headFirst, qint64 limit,
                      const std::function<int(int)>& pieceAt)
{
    HttpResponseParser parser(limit);
    parser.reset(headFirst);
    QVector<Outcome> outcomes;
    const auto record = [&] {
        outcomes.append(Outcome{parser.state(), parser.status(), parser.body(), parser.keepAlive(),
                                parser.failure(), parser.refusedForSize(), parser.header("content-type")});
    };
    int at = 0;
    QByteArray pending;
    for (;;) {
        if (pending.isEmpty()) {
            if (at == wire.size())
                break;
            const int size = qMin(pieceAt(at), wire.size() - at);
            pending = wire.mid(at, size);
            at += size;
        }
        const qint64 used = parser.feed(pending);
        if (used < 0 || used > pending.size())
            fuzz::fail("feed() used more bytes than it had", QString::number(used));
        pending.remove(0, int(used));
        check(parser, limit);
        if (parser.state() == State::Complete) {
            if (!parser.headersComplete())
                fuzz::fail("a complete reply without its headers");
            record();
            if (parser.feed("H", 1) != 0)
                fuzz::fail("a complete reply took more bytes");
            // Only a HEAD request's reply stops right after its head; later ones are GETs.
            parser.reset();
        } else if (parser.state() == State::Failed) {
            record();
            if (parser.feed(pending.isEmpty() ? QByteArray("H") : pending) != 0)
                fuzz::fail("a failed reply took more bytes");
            return outcomes;
        } else if (!pending.isEmpty()) {
            fuzz::fail("feed() left bytes over while still reading");
        }
    }
    parser.finishAtClose();
    check(parser, limit);
    if (parser.state() != State::Complete && parser.state() != State::Failed)
        fuzz::fail("a reply still unfinished after the connection closed");
    if (parser.state() == State::Complete && parser.keepAlive())
        fuzz::fail("a reply completed by the close keeps the connection");
    record();
    return outcomes;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool headFirst = data[0] & 1;
    const qint64 limit = qint64(data[0] >> 1) * 8;
    const QByteArray wire = fuzz::bytes(data + 1, size - 1);

    const QVector<Outcome> whole = play(wire, headFirst, limit, [&](int) { return wire.size(); });
    // Piece sizes of 1 to 16 bytes, taken from the bytes where the pieces start.
    const QVector<Outcome> pieces = play(
        wire, headFirst, limit, [&](int at) { return 1 + (static_cast<unsigned char>(wire[at]) * 7) % 16; });
    const QVector<Outcome> bytes = play(wire, headFirst, limit, [](int) { return 1; });
    if (!(pieces == whole))
        fuzz::fail("the connection read otherwise in pieces", describe(whole) + "--\n" + describe(pieces));
    if (!(bytes == whole))
        fuzz::fail("the connection read otherwise a byte at a time",
                   describe(whole) + "--\n" + describe(bytes));
    return 0;
}
