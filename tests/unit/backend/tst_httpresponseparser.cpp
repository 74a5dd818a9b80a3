/*
 * Checks an incremental HTTP response parser by feeding it raw bytes and comparing the result with
 * an expected snapshot. The table in parse_data() supplies single responses, and parse() sends
 * each one through feed() whole and then a byte at a time, so the result may not depend on where
 * reads split. The helper feed() also checks how many bytes the parser says it took.
 * keptAliveConnection() takes one parser through several responses with reset() between them, and
 * headerLookup() covers lookup by name. A parser is reset before its first bytes, and
 * finishAtClose() plays the peer closing.
 */
#include "backend/HttpResponseParser.h"

#include <QtTest>

using State = HttpResponseParser::State;

namespace {
// The body limit for rows that give none, small enough to reach to the byte: 64 bytes pass, 65
// fail. The text of kBodyTooLong repeats the number, so the two must change together.
const qint64 kLimit = 64;
const QString kClosedEarly = QStringLiteral("the connection closed before the reply was complete");
// The number is written out here, while the head size rows are built from
// HttpResponseParser::kHeaderLimit. Changing that constant makes this text wrong.
const QString kHeadersTooLong = QStringLiteral("the reply headers passed the limit of 65536 bytes");
const QString kBodyTooLong = QStringLiteral("the reply body passed the limit of 64 bytes");

// Bits of one int, so that a row can combine them and feed() can test each with a plain &.
enum Option
{
    Bodyless = 1,   // the reply to a HEAD request
    CloseAfter = 2, // the peer closes the connection after the bytes
};

// A copy of what the parser reports, so it stays valid after the parser is reset for the next
// response. The helpers below fill it by position, so reordering the fields affects them all.
struct Outcome
{
    State state = State::Head;
    int status = 0;
    QByteArray body;
    bool keepAlive = false;
    QString failure;
    bool refusedForSize = false;
};

Outcome complete(int status, const QByteArray& body, bool keepAlive)
{
    return Outcome{State::Complete, status, body, keepAlive, QString(), false};
}

// A failure is expected to leave no body and no keep-alive, even if part of the body had arrived.
// The status is the last one accepted, or 0 if there was none.
Outcome failed(int status, const QString& failure, bool refusedForSize = false)
{
    return Outcome{State::Failed, status, QByteArray(), false, failure, refusedForSize};
}

Outcome unfinished(State state, int status, const QByteArray& body = QByteArray(), bool keepAlive = false)
{
    return Outcome{state, status, body, keepAlive, QString(), false};
}

Outcome outcomeOf(const HttpResponseParser& parser)
{
    return Outcome{parser.state(),     parser.status(),  parser.body(),
                   parser.keepAlive(), parser.failure(), parser.refusedForSize()};
}

// QCOMPARE returns from this function only, so a mismatch does not stop the calling test. Callers
// have to ask QTest::currentTestFailed() afterwards.
void compare(const Outcome& actual, const Outcome& expected)
{
    QCOMPARE(actual.state, expected.state);
    QCOMPARE(actual.status, expected.status);
    QCOMPARE(actual.body, expected.body);
    QCOMPARE(actual.keepAlive, expected.keepAlive);
    QCOMPARE(actual.failure, expected.failure);
    QCOMPARE(actual.refusedForSize, expected.refusedForSize);
}

struct Run
{
    Outcome outcome;
    bool headersComplete = false;
    qint64 consumed = 0;
    // Sampled after each call of the parser's feed(), so a body that grew past the limit and was
    // then dropped by a later call still shows.
    qint64 largestBody = 0;
    QString trouble; // a broken rule of feed() seen on the way
};

// Feeds `raw` to a fresh parser in pieces of `piece` bytes (0: all at once), as a connection would.
Run feed(const QByteArray& raw, int options, qint64 limit, int piece)
{
    HttpResponseParser parser(limit);
    parser.reset(options & Bodyless);
    Run run;
    // Empty input never enters the loop, so the row without any byte tests finishAtClose()
    // straight after reset().
    for (int at = 0; at < raw.size();) {
        const int size = piece > 0 ? qMin(piece, raw.size() - at) : raw.size() - at;
        const qint64 used = parser.feed(raw.constData() + at, size);
        run.consumed += used;
        run.largestBody = qMax(run.largestBody, qint64(parser.body().size()));
        if (used < 0 || used > size)
            run.trouble = QStringLiteral("feed() used %1 of %2 bytes").arg(used).arg(size);
        // Taking less than was offered is right only for a parser that has finished. The rest then
        // belongs to the next response or follows a failure, so feeding stops.
        if (used < size) {
            if (parser.state() != State::Complete && parser.state() != State::Failed)
                run.trouble = QStringLiteral("feed() left bytes over while still reading");
            break;
        }
        at += size;
    }
    if (options & CloseAfter)
        parser.finishAtClose();
    run.outcome = outcomeOf(parser);
    run.headersComplete = parser.headersComplete();
    // The outcome was copied above, so this probe cannot change what the test compares. A finished
    // parser must refuse further bytes until reset().
    if ((parser.state() == State::Complete || parser.state() == State::Failed) && parser.feed("H", 1) != 0)
        run.trouble = QStringLiteral("a finished parser took more bytes");
    return run;
}

// A head of exactly `size` bytes, status line and final empty line included.
QByteArray headOfSize(int size, const QByteArray& statusLine = "HTTP/1.1 200 OK\r\n")
{
    // The filler makes up the difference. With the default status line, start is 17 + 8 = 25 bytes
    // and end is 23, so a head of 65536 bytes gets 65488 filler bytes. A size under 48 could not
    // be met.
    const QByteArray start = statusLine + "X-Fill: ";
    const QByteArray end = "\r\nContent-Length: 0\r\n\r\n";
    return start + QByteArray(size - start.size() - end.size(), 'f') + end;
}

QByteArray chunkedHead(const char* version = "1.1")
{
    return QByteArray("HTTP/") + version + " 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
}
} // namespace

// Needed for Outcome to be a column type in addColumn() and QFETCH. The macro has to stand at
// global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Outcome)

class TestHttpResponseParser : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void keptAliveConnection_data();
    void keptAliveConnection();
    void headerLookup();
};

void TestHttpResponseParser::parse_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("options");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<Outcome>("expected");
    // Takes the expected outcome before options and limit so that those two can have defaults. The
    // stream below must still follow the order of the addColumn() calls.
    const auto row = [](const char* name, const QByteArray& raw, const Outcome& expected, int options = 0,
                        qint64 limit = kLimit) {
        QTest::newRow(name) << raw << options << limit << expected;
    };
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray fifteen = "123456789012345";

    // Status line and persistence.
    row("content length", ok + "Content-Length: 5\r\n\r\nhello", complete(200, "hello", true));
    row("bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello", complete(200, "hello", true));
    row("no reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", complete(200, "ok", true));
    row("empty reason", "HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n", complete(404, "", true));
    row("reason with tab and UTF-8", "HTTP/1.1 503 Try\tlater \xe2\x9c\x93\r\nContent-Length: 0\r\n\r\n",
        complete(503, "", true));
    row("HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", complete(200, "ok", false));
    row("HTTP/1.0 with keep-alive",
        "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok",
        complete(200, "ok", true));
    // List elements are trimmed and compared without regard to case. The rows after it show that
    // close wins over an earlier keep-alive, and that only the whole word counts.
    row("close in a Connection list", ok + "Connection: upgrade , CLOSE\r\nContent-Length: 2\r\n\r\nok",
        complete(200, "ok", false));
    row("close in a second Connection header",
        ok + "Connection: keep-alive\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
        complete(200, "ok", false));
    row("closed-ish is not close", ok + "Connection: closed\r\nContent-Length: 2\r\n\r\nok",
        complete(200, "ok", true));

    const QString badStatus = QStringLiteral("malformed status line");
    // The failed status line rows expect status 0, even where a number such as 600 was readable: a
    // status counts only once its whole line is accepted.
    row("HTTP/2", "HTTP/2 200 OK\r\n\r\n", failed(0, badStatus));
    row("HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n", failed(0, badStatus));
    row("lowercase protocol", "http/1.1 200 OK\r\n\r\n", failed(0, badStatus));
    row("status below 100", "HTTP/1.1 099 Low\r\n\r\n", failed(0, badStatus));
    row("status above 599", "HTTP/1.1 600 High\r\n\r\n", failed(0, badStatus));
    row("two-digit status", "HTTP/1.1 20 OK\r\n\r\n", failed(0, badStatus));
    row("four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", failed(0, badStatus));
    row("two spaces before status", "HTTP/1.1  200 OK\r\n\r\n", failed(0, badStatus));
    row("control byte in reason", "HTTP/1.1 200 O\x01K\r\n\r\n", failed(0, badStatus));
    row("empty line first", "\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", failed(0, badStatus));
    row("not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", failed(0, badStatus));

    // Header lines.
    const QString badHeader = QStringLiteral("malformed header line");
    row("folded header", ok + "X-A: 1\r\n  2\r\nContent-Length: 0\r\n\r\n", failed(200, badHeader));
    row("folded first header", ok + "\tX-A: 1\r\nContent-Length: 0\r\n\r\n", failed(200, badHeader));
    row("no colon", ok + "X-A 1\r\n\r\n", failed(200, badHeader));
    row("space before colon", ok + "Content-Length : 0\r\n\r\n", failed(200, badHeader));
    row("empty name", ok + ": 1\r\n\r\n", failed(200, badHeader));
    row("name not a token", ok + "X/A: 1\r\n\r\n", failed(200, badHeader));
    // The explicit length of 12 is needed because the constructor would otherwise stop at the NUL
    // and the row would lose the bytes it is about.
    row("NUL in value", ok + QByteArray("X-A: a\0b\r\n\r\n", 12), failed(200, badHeader));
    row("bare CR in value", ok + "X-A: a\rb\r\n\r\n", failed(200, badHeader));
    row("head of the limit", headOfSize(HttpResponseParser::kHeaderLimit), complete(200, "", true));
    row("head past the limit", headOfSize(HttpResponseParser::kHeaderLimit + 1),
        failed(200, kHeadersTooLong));
    // Either head would fit alone, but 40000 + 30000 = 70000 bytes pass 65536. The status is 200
    // because the second status line was read before the total ran over.
    row("interim heads count toward the limit",
        headOfSize(40000, "HTTP/1.1 100 Continue\r\n") + headOfSize(30000), failed(200, kHeadersTooLong));

    // Interim responses.
    row("100 Continue skipped", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nok",
        complete(200, "ok", true));
    row("103 and 100 skipped",
        "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
        complete(201, "", true));
    // The one interim status that is not skipped: after a switch, the bytes that follow would no
    // longer be HTTP/1.1.
    row("101 refused", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n",
        failed(101, QStringLiteral("unrequested protocol switch")));
    // Status 0 shows that a skipped interim response leaves nothing behind, so the close counts as
    // coming before the reply.
    row("close after an interim response", "HTTP/1.1 100 Continue\r\n\r\n", failed(0, kClosedEarly),
        CloseAfter);

    // Replies without a body: what follows the head is the next response's.
    row("reply to HEAD", ok + "Content-Length: 10\r\n\r\n", complete(200, "", true), Bodyless);
    row("chunked reply to HEAD", chunkedHead(), complete(200, "", true), Bodyless);
    row("204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", complete(204, "", true));
    row("304 chunked", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
        complete(304, "", true));

    // Content-Length.
    const QString badLength = QStringLiteral("malformed content length");
    row("zero length", ok + "Content-Length: 0\r\n\r\n", complete(200, "", true));
    // Lengths are compared as numbers, so 3, 3 and 003 agree across a list and a second header
    // whose name differs in case.
    row("equal lengths repeated", ok + "Content-Length: 3, 3\r\ncontent-length: 003\r\n\r\nabc",
        complete(200, "abc", true));
    row("differing lengths in a list", ok + "Content-Length: 3, 4\r\n\r\nabcd", failed(200, badLength));
    row("differing length headers", ok + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
        failed(200, badLength));
    row("signed length", ok + "Content-Length: +3\r\n\r\nabc", failed(200, badLength));
    row("hex length", ok + "Content-Length: 0x3\r\n\r\nabc", failed(200, badLength));
    row("empty length", ok + "Content-Length:\r\n\r\n", failed(200, badLength));
    row("empty list element", ok + "Content-Length: 3,,3\r\n\r\nabc", failed(200, badLength));
    // This is 2^63, one more than a qint64 holds, so it is malformed. The next row's 2^63 - 1 is a
    // valid number and is refused for its size instead.
    row("length overflow", ok + "Content-Length: 9223372036854775808\r\n\r\n", failed(200, badLength));
    row("largest length refused for size", ok + "Content-Length: 9223372036854775807\r\n\r\n",
        failed(200, QStringLiteral("the reply declares 9223372036854775807 bytes, over the limit of 64"),
               true));
    row("length over the limit", ok + "Content-Length: 65\r\n\r\n",
        failed(200, QStringLiteral("the reply declares 65 bytes, over the limit of 64"), true));
    row("length of the limit", ok + "Content-Length: 64\r\n\r\n" + QByteArray(64, 'b'),
        complete(200, QByteArray(64, 'b'), true));
    row("length cut by close", ok + "Content-Length: 5\r\n\r\nhel", failed(200, kClosedEarly), CloseAfter);
    // Keep-alive is already known here, since it follows from the head and not from the body's
    // end.
    row("length still arriving", ok + "Content-Length: 5\r\n\r\nhel",
        unfinished(State::Body, 200, "hel", true));

    // Chunked.
    const QString badChunk = QStringLiteral("malformed chunk");
    const QString unsupported = QStringLiteral("unsupported transfer coding");
    // Sizes are hexadecimal: 5 for "hello" and A, or 10, for ", world!!!", 15 bytes in all.
    // Extensions and trailers do not reach the body.
    row("chunks, extensions, trailers",
        chunkedHead() + "5;name=value\r\nhello\r\nA ; x=\"y\"\r\n, world!!!\r\n0\r\nX-Sum: 1\r\n\r\n",
        complete(200, "hello, world!!!", true));
    row("uppercase coding and size, bare LF",
        "HTTP/1.1 200 OK\nTransfer-Encoding: Chunked\n\n1A\nabcdefghijklmnopqrstuvwxyz\n0\n\n",
        complete(200, "abcdefghijklmnopqrstuvwxyz", true));
    // Hex 20 is 32, and a leading zero changes nothing, so the two chunks add up to exactly 64.
    row("chunks of the limit",
        chunkedHead() + "20\r\n" + QByteArray(32, 'c') + "\r\n020\r\n" + QByteArray(32, 'd') +
            "\r\n0\r\n\r\n",
        complete(200, QByteArray(32, 'c') + QByteArray(32, 'd'), true));
    // Hex 41 is 65, so the size line alone causes the refusal, before any data. In the next row 32
    // + 33 = 65 does the same across two chunks.
    row("chunk past the limit", chunkedHead() + "41\r\n", failed(200, kBodyTooLong, true));
    row("chunks add up past the limit", chunkedHead() + "20\r\n" + QByteArray(32, 'c') + "\r\n21\r\n",
        failed(200, kBodyTooLong, true));
    row("gzip before chunked", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", failed(200, unsupported));
    row("chunked twice", ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
        failed(200, unsupported));
    row("identity", ok + "Transfer-Encoding: identity\r\n\r\nabc", failed(200, unsupported));
    row("chunked in HTTP/1.0", chunkedHead("1.0") + "0\r\n\r\n", failed(200, unsupported));
    row("chunked with a length", ok + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
        failed(200, QStringLiteral("content length with transfer coding")));
    row("size not hex", chunkedHead() + "g\r\n", failed(200, badChunk));
    row("size empty", chunkedHead() + "\r\n", failed(200, badChunk));
    row("size after white space", chunkedHead() + " 3\r\nabc\r\n", failed(200, badChunk));
    row("size overflow", chunkedHead() + "80000000000000000\r\n", failed(200, badChunk));
    row("data longer than its size", chunkedHead() + "3\r\nabcd\r\n0\r\n\r\n", failed(200, badChunk));
    // No line end ever comes, so the parser has to bound the size line itself rather than buffer
    // it while waiting.
    row("endless extension", chunkedHead() + "3;" + QByteArray(5000, 'x'), failed(200, badChunk));
    row("malformed trailer", chunkedHead() + "0\r\nnot a trailer\r\n\r\n",
        failed(200, QStringLiteral("malformed trailer line")));
    row("trailers past the header limit", chunkedHead() + "0\r\nX-T: " + QByteArray(66000, 't') + "\r\n\r\n",
        failed(200, kHeadersTooLong));
    // The data is whole, but without the zero-size chunk the body has no end, so a close here is a
    // failure.
    row("chunks cut by close", chunkedHead() + "5\r\nhello\r\n", failed(200, kClosedEarly), CloseAfter);
    row("trailers cut by close", chunkedHead() + "0\r\nX-Sum: 1\r\n", failed(200, kClosedEarly), CloseAfter);

    // A body that the connection's end frames.
    row("body until close", ok + "\r\nhello", complete(200, "hello", false), CloseAfter);
    // The keep-alive request is overruled, because a body that ends with the connection leaves
    // nothing to reuse.
    row("HTTP/1.0 body until close", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nhello",
        complete(200, "hello", false), CloseAfter);
    row("body until close still arriving", ok + "\r\n" + fifteen, unfinished(State::Body, 200, fifteen));
    row("body until close of the limit", ok + "\r\n" + QByteArray(64, 'u'),
        complete(200, QByteArray(64, 'u'), false), CloseAfter);
    row("body until close past the limit", ok + "\r\n" + QByteArray(65, 'u'), failed(200, kBodyTooLong, true),
        CloseAfter);
    row("limit zero", ok + "\r\nx",
        failed(200, QStringLiteral("the reply body passed the limit of 0 bytes"), true), 0, 0);

    // The connection's end elsewhere.
    row("closed before any byte", "", failed(0, kClosedEarly), CloseAfter);
    row("head cut by close", ok + "Content-Le", failed(200, kClosedEarly), CloseAfter);
    row("head still arriving", ok + "Content-Le", unfinished(State::Head, 200));
}

void TestHttpResponseParser::parse()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, options);
    QFETCH(qint64, limit);
    QFETCH(Outcome, expected);

    for (const int piece : {0, 1}) {
        const QByteArray how = piece == 0 ? "all at once" : "a byte at a time";
        const Run run = feed(raw, options, limit, piece);
        QVERIFY2(run.trouble.isEmpty(), qPrintable(how + ": " + run.trouble));
        compare(run.outcome, expected);
        // Names the way of feeding that broke, and stops before the checks below add failures of
        // their own.
        if (QTest::currentTestFailed())
            QFAIL(how.constData());
        // A failed parser must report false even when the head had been read in full, as in the
        // rows with a bad chunk.
        QCOMPARE(run.headersComplete, expected.state == State::Body || expected.state == State::Complete);
        QVERIFY2(run.largestBody <= limit, how.constData());
        // Each row holds one response, so whatever did not fail took every byte.
        if (expected.state != State::Failed)
            QCOMPARE(run.consumed, qint64(raw.size()));
    }
}

void TestHttpResponseParser::keptAliveConnection_data()
{
    QTest::addColumn<int>("piece");
    QTest::newRow("all at once") << 0;
    QTest::newRow("a byte at a time") << 1;
    QTest::newRow("pieces of 7") << 7;
}

// Four responses back to back on one connection: each ends exactly where it should, and the bytes
// after it go to the next one, after reset(). The second answers a HEAD request.
void TestHttpResponseParser::keptAliveConnection()
{
    QFETCH(int, piece);
    const QList<QByteArray> responses{
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: "
        "chunked\r\n\r\n3\r\none\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
        "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\ntwo",
        "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nthree",
    };
    const QList<bool> bodyless{false, true, false, false};
    const QList<Outcome> expected{complete(200, "one", true), complete(200, "", true),
                                  complete(404, "two", true), complete(200, "three", false)};
    // The end offsets are 85, 125, 173 and 216. In pieces of 7, the 13th piece holds the last byte
    // of the first response and six bytes of the second.
    QByteArray wire;
    QList<int> ends;
    for (const QByteArray& response : responses) {
        wire += response;
        ends << wire.size();
    }

    HttpResponseParser parser(kLimit);
    parser.reset(bodyless[0]);
    QList<Outcome> outcomes;
    QList<int> completedAt;
    QByteArray pending;
    int at = 0;
    int used = 0;
    for (;;) {
        // New bytes are taken from the wire only once the old ones are used up, so what a finished
        // response left over goes to the next one first.
        if (pending.isEmpty()) {
            if (at == wire.size())
                break;
            const int size = piece > 0 ? qMin(piece, wire.size() - at) : wire.size() - at;
            pending = wire.mid(at, size);
            at += size;
        }
        const qint64 n = parser.feed(pending);
        used += int(n);
        pending.remove(0, int(n));
        if (parser.state() == State::Complete) {
            outcomes << outcomeOf(parser);
            completedAt << used;
            // The outcome was just added, so the list's size is the index of the next response.
            // value() gives false past the end, where operator[] would be out of range.
            parser.reset(bodyless.value(outcomes.size()));
        } else {
            // A parser that is still reading must have taken everything. Without these checks, one
            // that took nothing would keep the loop running for ever.
            QVERIFY2(parser.state() != State::Failed, qPrintable(parser.failure()));
            QVERIFY(pending.isEmpty());
        }
    }
    // The last response has neither a length nor chunks, so only the close can complete it.
    QCOMPARE(parser.state(), State::Body);
    parser.finishAtClose();
    outcomes << outcomeOf(parser);
    completedAt << used;

    QCOMPARE(outcomes.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        compare(outcomes[i], expected[i]);
        if (QTest::currentTestFailed())
            QFAIL(qPrintable(QStringLiteral("response %1").arg(i + 1)));
    }
    QCOMPARE(completedAt, ends);
}

void TestHttpResponseParser::headerLookup()
{
    const QByteArray raw = "HTTP/1.1 103 Early Hints\r\nX-Interim: yes\r\n\r\n"
                           "HTTP/1.1 200 OK\r\nContent-Type:  text/plain \t\r\nX-Empty:\r\n"
                           "x-twice: first\r\nX-Twice: second\r\nContent-Length: 0\r\n\r\n";
    for (const int piece : {0, 1}) {
        HttpResponseParser parser(kLimit);
        parser.reset();
        // With piece 0, mid(at, -1) passes the whole input and the step ends the loop after one
        // round.
        for (int at = 0; at<raw.size(); at += piece> 0 ? piece : raw.size())
            parser.feed(raw.mid(at, piece > 0 ? piece : -1));
        QCOMPARE(parser.state(), State::Complete);
        QCOMPARE(parser.header("content-type"), QByteArray("text/plain"));
        QCOMPARE(parser.header("CONTENT-TYPE"), QByteArray("text/plain"));
        // Of two headers with the same name, the first one is returned.
        QCOMPARE(parser.header("X-TWICE"), QByteArray("first"));
        // A header that is present but empty gives an empty, non-null value. Null is kept for a
        // header that is absent, so callers can tell the two apart.
        QVERIFY(!parser.header("x-empty").isNull());
        QVERIFY(parser.header("x-empty").isEmpty());
        // The interim response's headers are not the reply's.
        QVERIFY(parser.header("x-interim").isNull());
        QVERIFY(parser.header("x-missing").isNull());
        // A mere prefix of a header's name must not match.
        QVERIFY(parser.header("content-typ").isNull());

        parser.reset();
        QVERIFY(parser.header("content-type").isNull());
    }
}

// Runs on a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestHttpResponseParser)
#include "tst_httpresponseparser.moc"
