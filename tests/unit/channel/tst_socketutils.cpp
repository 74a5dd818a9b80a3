/*
 * Checks the socket helpers in SocketUtils against a real loopback TCP connection, and the text
 * helpers for splitting and recognising lines with plain strings. Slots ending in _data fill a
 * table, and QtTest runs the slot of the same name once per row. The socket tests first wait until
 * the bytes sent are buffered at the receiving end, then make one call and compare its result, the
 * text it produced and sometimes the log. The final test lowers a process-wide limit, so it has to
 * put it back before it can fail.
 */
#include "LogCapture.h"
#include "channel/SocketUtils.h"
#include "diagnostics/CustomErrorHandler.h"
#include "diagnostics/DVException.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <sys/resource.h>

namespace {
// Two ends of one loopback TCP connection.
struct SocketPair
{
    QTcpServer server;
    QTcpSocket writer;
    // Owned by the server, which is its Qt parent, so it is not deleted here. It stays null until
    // open() gets as far as accepting the connection.
    QTcpSocket* reader = nullptr;

    bool open()
    {
        // Port 0 lets the system choose a free port, so test programs running side by side do not
        // collide.
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        writer.connectToHost(QHostAddress::LocalHost, server.serverPort());
        // One thread can play both ends in turn: the system completes the connection from the
        // listening queue before the server has accepted it.
        if (!writer.waitForConnected(5000) || !server.waitForNewConnection(5000))
            return false;
        reader = server.nextPendingConnection();
        return reader != nullptr;
    }

    // Sends the bytes and waits until all of them are buffered at the reading end.
    bool transfer(const QByteArray& bytes)
    {
        // The wait counts from what is already buffered, so bytes left unread by an earlier call
        // cannot end it too soon.
        const qint64 before = reader->bytesAvailable();
        writer.write(bytes);
        writer.flush();
        // qWaitFor runs the event loop while waiting, which both sockets need to move data, as
        // they live in this same thread.
        return QTest::qWaitFor([&] { return reader->bytesAvailable() >= before + bytes.size(); }, 5000);
    }
};
} // namespace

class TestSocketUtils : public QObject
{
    Q_OBJECT

private slots:
    // Each chunk is sent and followed by one read call, whose return value is the entry of results
    // at the same index: true where that call completed a line. The columns lines and pending hold
    // the state after the last call.
    void readLines_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<int>("maxLineBytes");
        QTest::addColumn<QList<bool>>("results");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QByteArray>("pending");

        const int limit = SocketUtils::kMaxLineBytes;
        QTest::newRow("two lines in one segment")
            << QList<QByteArray>{"PING\nPING\n"} << limit << QList<bool>{true} << QStringList{"PING", "PING"}
            << QByteArray();
        QTest::newRow("line split across two segments")
            << QList<QByteArray>{"CONNECT_TO", "_VPN/10.0.0.1\n"} << limit << QList<bool>{false, true}
            << QStringList{"CONNECT_TO_VPN/10.0.0.1"} << QByteArray();
        QTest::newRow("carriage return stays in the line")
            << QList<QByteArray>{"PING\r\n"} << limit << QList<bool>{true} << QStringList{"PING\r"}
            << QByteArray();
        QTest::newRow("empty line") << QList<QByteArray>{"\n"} << limit << QList<bool>{true}
                                    << QStringList{""} << QByteArray();
        QTest::newRow("unfinished line kept") << QList<QByteArray>{"PING\nPI"} << limit << QList<bool>{true}
                                              << QStringList{"PING"} << QByteArray("PI");
        // A valid two-byte sequence decodes to one character. The lone byte 0xff becomes the
        // replacement character, and the rest of its line is still delivered.
        QTest::newRow("utf-8 and invalid bytes")
            << QList<QByteArray>{"gr\xc3\xbc\xc3\x9f\n\xff!\n"} << limit << QList<bool>{true}
            << QStringList{QString::fromUtf8("gr\xc3\xbc\xc3\x9f"),
                           QString(QChar::ReplacementCharacter) + "!"}
            << QByteArray();
        // The length is given because the constructor would otherwise stop at the NUL. The bytes
        // after it, CD, are consumed with the line and appear neither in lines nor in pending.
        QTest::newRow("text ends at a NUL byte") << QList<QByteArray>{QByteArray("AB\0CD\n", 6)} << limit
                                                 << QList<bool>{true} << QStringList{"AB"} << QByteArray();
        // The newline does not count towards the limit: 8 characters and a newline pass with a
        // limit of 8.
        QTest::newRow("line of the longest length")
            << QList<QByteArray>{"12345678\n"} << 8 << QList<bool>{true} << QStringList{"12345678"}
            << QByteArray();
        // The first PING is delivered, hence true. Reading then stops at the 9-byte line, which
        // stays in pending, and the PING behind it is not delivered.
        QTest::newRow("complete line one byte too long")
            << QList<QByteArray>{"PING\n123456789\nPING\n"} << 8 << QList<bool>{true} << QStringList{"PING"}
            << QByteArray("123456789");
        // The first call leaves 4 bytes pending. The second has 11 more to take but stops at 9,
        // one above the limit, so pending cannot grow with the sender's input.
        QTest::newRow("unfinished line too long")
            << QList<QByteArray>{"1234", "56789abcdef"} << 8 << QList<bool>{false, false} << QStringList{}
            << QByteArray("123456789");
    }

    void readLines()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(int, maxLineBytes);
        QFETCH(QList<bool>, results);
        QFETCH(QStringList, lines);
        QFETCH(QByteArray, pending);

        SocketPair pair;
        QVERIFY(pair.open());
        // Both live outside the loop because a partial line has to survive between calls:
        // CONNECT_TO from the first chunk is completed by the second.
        QByteArray pendingBytes;
        QStringList collected;
        for (int i = 0; i < chunks.size(); ++i) {
            QVERIFY(pair.transfer(chunks.at(i)));
            QCOMPARE(SocketUtils::readLinesFromSocket(pair.reader, pendingBytes, collected, maxLineBytes),
                     results.at(i));
        }
        QCOMPARE(collected, lines);
        QCOMPARE(pendingBytes, pending);
        // A pending size above the limit is the mark of an over-long line: 9 against 8 in the last
        // two rows.
        QCOMPARE(pendingBytes.size() > maxLineBytes, pending.size() > maxLineBytes);
    }

    void readLinesLogsEndOfInputOnlyWhenDrained()
    {
        SocketPair pair;
        QVERIFY(pair.open());
        QVERIFY(pair.transfer("PING\nPI"));
        LogCapture log;
        QByteArray pendingBytes;
        QStringList lines;
        QVERIFY(SocketUtils::readLinesFromSocket(pair.reader, pendingBytes, lines));
        QCOMPARE(log.entries(),
                 QStringList{"DEBUG: SocketUtils::readLinesFromSocket: end of input from socket"});

        log.clear();
        // A null socket and a closed one both give false, log nothing and leave the lines
        // collected so far alone.
        QVERIFY(!SocketUtils::readLinesFromSocket(nullptr, pendingBytes, lines));
        pair.reader->close();
        QVERIFY(!SocketUtils::readLinesFromSocket(pair.reader, pendingBytes, lines));
        QCOMPARE(log.entries(), QStringList());
        QCOMPARE(lines, QStringList{"PING"});
    }

    void writeToSocket_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("reply line") << "CONNECTION_TO_DAEMON_ACCEPTED"
                                    << QByteArray("CONNECTION_TO_DAEMON_ACCEPTED\n");
        QTest::newRow("utf-8") << QString::fromUtf8("\xc3\xa9t\xc3\xa9") << QByteArray("\xc3\xa9t\xc3\xa9\n");
        // The length of 5 keeps the NUL inside the string. Output ends there, so the newline that
        // would close the message is not sent either.
        QTest::newRow("ends at a NUL character") << QString::fromLatin1("AB\0CD", 5) << QByteArray("AB");
    }

    void writeToSocket()
    {
        QFETCH(QString, message);
        QFETCH(QByteArray, wire);
        SocketPair pair;
        QVERIFY(pair.open());
        LogCapture log;
        // The roles are swapped here: the accepted end sends, and the connecting end receives.
        QVERIFY(SocketUtils::writeToSocket(pair.reader, message));
        // The log escapes control characters.
        QCOMPARE(log.entries(), QStringList{"DEBUG: SocketUtils::writeToSocket: sending socket message: " +
                                            QString(message).replace(QChar(0), "\\x00")});
        // Retrying runs the event loop until the bytes have arrived; reading at once could return
        // only part of them.
        QTRY_COMPARE(pair.writer.bytesAvailable(), qint64(wire.size()));
        QCOMPARE(pair.writer.readAll(), wire);
    }

    void fields_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("fields");
        QTest::newRow("command alone") << "PING" << QStringList{"PING"};
        QTest::newRow("empty line") << "" << QStringList{""};
        QTest::newRow("trailing separator") << "PING/" << QStringList{"PING", ""};
        // Empty parts are kept, so two separators give three fields and positions do not shift.
        QTest::newRow("adjacent separators") << "CONNECT_TO_VPN//x" << QStringList{"CONNECT_TO_VPN", "", "x"};
        QTest::newRow("password with a solidus")
            << "INITIALIZE/1/2/ab/c=/bmFtZQ==/7"
            << QStringList{"INITIALIZE", "1", "2", "ab", "c=", "bmFtZQ==", "7"};
    }

    void fields()
    {
        QFETCH(QString, line);
        QFETCH(QStringList, fields);
        QCOMPARE(SocketUtils::splitFields(line), fields);
    }

    void httpLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("http");
        // The carriage return is included because readLinesFromSocket leaves it in the line.
        QTest::newRow("POST request line") << "POST / HTTP/1.1\r" << true;
        QTest::newRow("GET request line") << "GET /x HTTP/1.0" << true;
        QTest::newRow("HTTP/2 preface") << "PRI * HTTP/2.0\r" << true;
        QTest::newRow("Host header") << "Host: 127.0.0.1:8712\r" << true;
        QTest::newRow("Origin header") << "Origin: http://example.com" << true;
        QTest::newRow("header without blank") << "content-type:text/plain" << true;
        QTest::newRow("PING") << "PING" << false;
        QTest::newRow("INITIALIZE") << "INITIALIZE/7/42/cHc=/ZHZjbGllbnQ=/1234" << false;
        // A colon alone must not count as a header: commands carry addresses and ports too, but
        // there a slash comes before the colon.
        QTest::newRow("IPv6 address") << "CONNECT_TO_VPN/::1" << false;
        QTest::newRow("host name") << "CONNECT_TO_VPN/vpn.example.com:443" << false;
        QTest::newRow("empty") << "" << false;
        // Starting with a method name is not enough without a version such as HTTP/1.1 at the end.
        QTest::newRow("words with blanks") << "GET the HTTP" << false;
    }

    void httpLines()
    {
        QFETCH(QString, line);
        QFETCH(bool, http);
        QCOMPARE(SocketUtils::looksLikeHttp(line), http);
    }

    void findFreePortGivesABindablePort()
    {
        const int port = SocketUtils::findFreePort();
        // The range check also rules out the failure value -1 before the cast to quint16 below,
        // since a failed QVERIFY leaves the slot.
        QVERIFY(port > 0 && port < 65536);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, quint16(port)));
    }

    void findFreePortReportsFailure()
    {
        // With no descriptor left to open, the socket cannot be created.
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit none = saved;
        // Only the soft limit goes to 0. The hard limit is kept, so the process may raise the soft
        // one again without privileges; descriptors already open keep working.
        none.rlim_cur = 0;
        // A first report while descriptors are left: the sanitizer build's undefined-behaviour
        // checker needs one the first time it looks at the handler's and the exception's types.
        CustomErrorHandler::instance()->handle(new DVCustomException("SocketUtils", "warm-up"));
        // Its upload runs on a thread of its own; it must not be under way while descriptors run out.
        QTRY_COMPARE_WITH_TIMEOUT(CustomErrorHandler::instance()->pendingReports(), 0, 35000);
        LogCapture log;
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &none), 0);
        const int port = SocketUtils::findFreePort();
        // Restored before the result is compared: a failed comparison returns at once and would
        // leave the process unable to open files.
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);
        QCOMPARE(port, -1);
        QVERIFY(log.contains("ERROR: Exception in SocketUtils, Could not find open port on the machine."));
    }
};

QTEST_GUILESS_MAIN(TestSocketUtils)
#include "tst_socketutils.moc"
