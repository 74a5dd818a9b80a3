/*
 * Runs a ServerSocket on a loopback port and checks what its clients are sent, what it logs, what
 * becomes of the LocalStateHolder, and when silence or an unacceptable line ends a connection. A
 * test starts the server with startServer, opens a LogCapture and talks through Client, whose
 * waits turn the event loop that the server shares with the test. Where the user behind a
 * connection matters, ForeignClients forks a child that changes its uid and reports back through a
 * pipe. The state holder, the data folders and the logger are process-wide, so cleanup puts them
 * back after each run.
 */
#include "LogCapture.h"
#include "TestFolders.h"
#include "channel/ServerSocket.h"
#include "log/Logger.h"
#include "state/LocalStateHolder.h"
#include "store/DataStore.h"

#include <QBuffer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
// The newline is part of the reply: the tests compare all the bytes a connection received, not a
// trimmed line.
const QString kAccepted = "CONNECTION_TO_DAEMON_ACCEPTED\n";
const QString kRefused = "CONNECTION_TO_DAEMON_REFUSED\n";
// Stops before the answer to its own question: a test appends "0): " when no holder exists or "1):
// " when one does, then the client's line.
const QString kUnexpected =
    "ERROR: ServerSocket::processLineFromSocket: unexpected message (local state holder? ";
const QString kReceived = "DEBUG: ServerSocket::processLineFromSocket: received line: ";
// The client's process id follows, then " deemed dead". With an empty id two spaces meet, which is
// why some tests append " deemed dead" straight to this text.
const QString kDeadPrefix = "INFO: ServerSocket::on_timerTick: client process ";
const QString kLineTooLong = "ERROR: ServerSocket::on_readyRead: incoming line longer than 65536 bytes, "
                             "closing the client connection.";
const QString kHttpLine =
    "ERROR: ServerSocket::on_readyRead: client line looks like HTTP, closing the client connection.";
// Milliseconds. The watchdog still runs with this interval, but 60 s is far longer than these
// tests leave a client silent, so it does not interfere.
constexpr int kNoExpiry = 60000;
// Used both as a user id and as a group id: the child takes it for both, and the data of
// onlyAllowedUsersAreServed looks up the group with the same number.
constexpr uid_t kNobody = 65534;

// Connections made by a child process that runs as `uid`: it opens `count` connections to the
// port (through an IPv6 socket to ::ffff:127.0.0.1 when `mapped`), sends `lines` on each, and reads
// until the service closes them or `silenceMs` pass without news. The child makes only system
// calls; the test's event loop (and with it the service) runs while it waits.
class ForeignClients
{
public:
    // A failed QVERIFY leaves the test function early; the child is then still collected and the
    // pipe closed here. After a normal finish m_child is -1 and nothing is left to do.
    ~ForeignClients()
    {
        if (m_child > 0)
            finish();
    }

    // True means only that the child exists. Whether it could change its user and connect shows up
    // later, as "child failed" in the result of finish.
    bool start(uid_t uid, quint16 port, int count = 1, const QByteArray& lines = {}, bool mapped = false,
               int silenceMs = 2000)
    {
        int out[2];
        if (::pipe(out) != 0)
            return false;
        m_child = ::fork();
        // run never returns, so the child cannot fall through into the parent's half of this
        // function or on into the test itself.
        if (m_child == 0) {
            ::close(out[0]);
            run(out[1], uid, port, count, lines, mapped, silenceMs);
        }
        ::close(out[1]);
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);
        // The parent has closed its own write end, without which finish would never see the end of
        // the pipe. The read end does not block, because a blocking read would stop the event loop
        // and the server in it, while the child waits for that server.
        m_out = out[0];
        return m_child > 0;
    }

    // What each connection received, followed by "|closed" when the service closed it; waits for
    // the child to end.
    QList<QByteArray> finish()
    {
        QByteArray report;
        (void)QTest::qWaitFor(
            [&] {
                char buffer[4096];
                // A result of -1 means that nothing has arrived yet and the wait goes on turning
                // the event loop; 0 comes once the child has exited and its write end is gone.
                const ssize_t n = ::read(m_out, buffer, sizeof(buffer));
                if (n > 0)
                    report.append(buffer, int(n));
                return n == 0;
            },
            30000);
        ::close(m_out);
        // Collected after the pipe has ended, when the child is at its exit, so this call normally
        // returns at once and leaves no zombie.
        int status = 0;
        ::waitpid(m_child, &status, 0);
        m_child = -1;
        // Each record ends with the separator, so the split yields one empty piece too many:
        // "A|closed", 0x1e, "B", 0x1e gives "A|closed", "B" and "". A child that failed early
        // wrote nothing; its single empty piece is removed and "child failed" stands alone.
        QList<QByteArray> received = report.split('\x1e');
        received.removeLast();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            received.append("child failed");
        return received;
    }

private:
    // Runs in the child of a process with threads: system calls and the stack only.
    [[noreturn]] static void run(int out, uid_t uid, quint16 port, int count, const QByteArray& lines,
                                 bool mapped, int silenceMs)
    {
        // The order matters: once the uid is given up, the process may no longer change its
        // groups, so these go first. Real, effective and saved ids are all replaced, which leaves
        // no way back to root. The count is checked against the fixed arrays below before anything
        // is stored in them.
        if (count > kMaxConnections || ::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(1);
        // Fixed arrays instead of containers: after a fork in a process with threads, the
        // allocator's lock may be held by a thread that does not exist in the child, and an
        // allocation could then hang.
        pollfd connections[kMaxConnections];
        // The longer of the two replies has 30 bytes, so one reply fits with room to spare.
        char received[kMaxConnections][64];
        size_t lengths[kMaxConnections] = {};
        bool closed[kMaxConnections] = {};
        for (int i = 0; i < count; ++i) {
            int fd = -1;
            int result = -1;
            if (mapped) {
                fd = ::socket(AF_INET6, SOCK_STREAM, 0);
                sockaddr_in6 address = {};
                address.sin6_family = AF_INET6;
                address.sin6_port = htons(port);
                ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
                result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            } else {
                fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address = {};
                address.sin_family = AF_INET;
                address.sin_port = htons(port);
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            }
            // One failed connect ends the child before it has reported anything. _exit skips the
            // exit handlers and the destructors of static objects, which belong to the parent's
            // copy of the program.
            if (result != 0)
                ::_exit(1);
            // Sent without waiting for a reply, so the bytes may reach the socket before the
            // service has accepted the connection or decided about its user. The cast with the
            // negation discards a result that the compiler may insist on having used.
            if (!lines.isEmpty())
                (void)!::write(fd, lines.constData(), size_t(lines.size()));
            connections[i] = pollfd{fd, POLLIN, 0};
        }
        int open = count;
        // The timeout starts anew with each poll, so it measures silence and not total time. An
        // accepted connection stays open, so the loop ends for it only after silenceMs without
        // news.
        while (open > 0 && ::poll(connections, nfds_t(count), silenceMs) > 0) {
            for (int i = 0; i < count; ++i) {
                // poll ignores entries with a negative descriptor, so a closed connection keeps
                // its place in the array, and its index, without waking the loop again.
                if (connections[i].fd < 0 || connections[i].revents == 0)
                    continue;
                const size_t room = sizeof(received[i]) - lengths[i];
                // End of stream, a read error such as a reset, and a full buffer all give no
                // positive count and are recorded as closed. A service that sent 64 bytes or more
                // would therefore look as if it had hung up.
                const ssize_t n = room > 0 ? ::read(connections[i].fd, received[i] + lengths[i], room) : 0;
                if (n > 0) {
                    lengths[i] += size_t(n);
                    continue;
                }
                closed[i] = true;
                connections[i].fd = -1;
                --open;
            }
        }
        // Written only after all reading is over, in the order in which the connections were
        // opened. A connection that received nothing and stayed open still yields an empty record,
        // so the number of records equals count.
        for (int i = 0; i < count; ++i) {
            (void)!::write(out, received[i], lengths[i]);
            if (closed[i])
                (void)!::write(out, "|closed", 7);
            (void)!::write(out, "\x1e", 1);
        }
        ::_exit(0);
    }

    // Must be at least ServerSocket::kMaxWaitingConnections plus the 3 extra connections of
    // connectionsWaitForTheirUserWhileTheClientIsServed; a larger count makes the child exit with
    // status 1.
    static constexpr int kMaxConnections = 64;
    pid_t m_child = -1;
    int m_out = -1;
};

// What one connection of `uid` receives.
QByteArray receivedAs(uid_t uid, quint16 port, const QByteArray& lines = {}, bool mapped = false)
{
    // Uses the default silence of 2000 ms, so a connection that the service keeps open takes about
    // two seconds to report. Anything but exactly one record is joined into one text, which makes
    // a failing comparison show all of it.
    ForeignClients client;
    if (!client.start(uid, port, 1, lines, mapped))
        return "fork failed";
    const QList<QByteArray> received = client.finish();
    return received.size() == 1 ? received.first() : received.join(' ');
}

// Password and process name travel in Base64, the process id as it is: initLine(1, 2, "pw", "n",
// "3") gives "INITIALIZE/1/2/cHc=/bg==/3" and a newline. Base64 can itself produce a '/', which
// would add a field, so test values have to encode without one.
QByteArray initLine(int userId, int clientId, const QByteArray& password, const QByteArray& processName,
                    const QByteArray& processId)
{
    return "INITIALIZE/" + QByteArray::number(userId) + '/' + QByteArray::number(clientId) + '/' +
           password.toBase64() + '/' + processName.toBase64() + '/' + processId + '\n';
}

// A file that cannot be opened reads as empty text, so a log that has not been written yet simply
// has length 0.
QString fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A UI client on a real loopback connection.
class Client
{
public:
    // Only begins to connect; the connection is completed by the event loop during a later wait.
    explicit Client(quint16 port) { m_socket.connectToHost(QHostAddress::LocalHost, port); }

    // Waits until the service has sent exactly this text.
    bool waitForText(const QString& text)
    {
        const QByteArray expected = text.toUtf8();
        (void)QTest::qWaitFor(
            [&] {
                m_received += m_socket.readAll();
                return m_received.size() >= expected.size();
            },
            5000);
        // Compares everything received since the client was made, as m_received is never emptied.
        // Extra bytes fail the comparison just like missing ones, and a second call would have to
        // name the earlier text as well.
        return m_received == expected;
    }
    // The flush hands over what the kernel takes at once. The rest of a large text, such as the
    // 256 KiB line of the overlong test, goes out while a later wait turns the event loop.
    void send(const QByteArray& bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }
    // Looks only at the state of the socket, so it is also true when the client itself has closed,
    // as in one row of deadClient.
    bool waitForClosedByService()
    {
        return QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, 5000);
    }
    // A graceful close: bytes still waiting to be written are sent first.
    void close() { m_socket.disconnectFromHost(); }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
};
} // namespace

// QtTest runs the private slots as tests, once for each row where a function of the same name
// ending in _data supplies rows, and calls cleanup after each run.
class TestServerSocket : public QObject
{
    Q_OBJECT
    TestFolders m_folders;
    std::unique_ptr<ServerSocket> m_server;

    // Port 0 lets the system choose a free port, so tests cannot collide with a running service or
    // with each other. Callers must use the returned number; 0 would mean that the server is not
    // listening.
    quint16 startServer(int watchdogMs = kNoExpiry, ClientAccessSettings access = ClientAccessSettings())
    {
        m_server = std::make_unique<ServerSocket>(0, watchdogMs, VpnConnectorSettings(), std::move(access));
        return m_server->serverPort();
    }
    // The service's end of the current client connection.
    QPointer<QTcpSocket> serviceEnd() const
    {
        // Accepted sockets are children of the server. The last one is taken, and the QPointer
        // becomes null by itself when the server deletes the socket, which lets a test watch for
        // that.
        const auto sockets = m_server->findChildren<QTcpSocket*>();
        return sockets.isEmpty() ? nullptr : sockets.last();
    }
    // The service's own lines, without the socket helpers' chatter.
    static QStringList serverEntries(const LogCapture& log)
    {
        QStringList out;
        for (const QString& entry : log.entries()) {
            if (!entry.contains("SocketUtils::"))
                out.append(entry);
        }
        return out;
    }
    // The day in the file name is taken in UTC and worked out at each call.
    QString commonLogPath() const
    {
        return DataStore::instance()->commonFolder().filePath(
            "log/" + QDateTime::currentDateTimeUtc().toString("dd_MM_yyyy") + ".log");
    }
    // The folder is named after the client ID, not the user ID.
    QString userLogPath(int clientId) const
    {
        return QDir(m_folders.appDataRoot())
            .filePath(QString("Dravik/%1/log/").arg(clientId) +
                      QDateTime::currentDateTimeUtc().toString("dd_MM_yyyy") + ".log");
    }

private slots:
    void initTestCase() { DataStore::instance()->logToCommonFolder("daemon"); }

    void cleanup()
    {
        // The server goes first, while the holder and the log folders it works with still exist.
        m_server.reset();
        // Sockets released with deleteLater wait for the event loop; they are deleted here so that
        // none lives on into the next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        LocalStateHolder::destroy();
        // A session that was still open leaves the logger in a client's folder. Going back to the
        // common folder gives each test the same starting point, which the checks on log paths
        // rely on.
        DataStore::instance()->resetUserFolder();
        DataStore::instance()->logToCommonFolder("daemon");
    }

    void acceptsOneClientAndRefusesOthers()
    {
        const quint16 port = startServer();
        QVERIFY(port != 0);
        LogCapture log;
        Client first(port);
        QVERIFY(first.waitForText(kAccepted));
        QVERIFY(log.contains("INFO: New connection on the server socket"));

        // Emptied so that the exact comparison below sees only what the second connection caused.
        log.clear();
        Client second(port);
        QVERIFY(second.waitForText(kRefused));
        QCOMPARE(serverEntries(log),
                 QStringList{"ERROR: DvDaemon: socket already in use, ignoring new incoming connection."});

        // The refused one is closed; the first client is still served.
        QVERIFY(second.waitForClosedByService());
        first.send("INITIALIZE/1/2/cHc=/bmFtZQ==/3\n");
        // Nothing else in this test creates a holder, so its appearance proves that the service
        // read and accepted the first client's line.
        QTRY_VERIFY(LocalStateHolder::exists());

        log.clear();
        first.close();
        // The slot is free only once the service has noticed the disconnect; a third client that
        // connected earlier could still be refused.
        QVERIFY(log.waitFor("INFO: Server socket disconnected") >= 0);
        QVERIFY(log.contains("DEBUG: DvDaemon: Client disconnected from socket"));
        Client third(port);
        QVERIFY(third.waitForText(kAccepted));
    }

    // The user behind each connection, found by the system for that very connection, decides: root
    // and the service's own user always; the group's members where the group exists; otherwise the
    // user sitting at the machine. Everyone else is told no and closed.
    void onlyAllowedUsersAreServed_data()
    {
        QTest::addColumn<uint>("uid");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QList<uint>>("sessionUsers");
        QTest::addColumn<bool>("mapped");
        QTest::addColumn<int>("lookupsPerSecond");
        QTest::addColumn<QString>("outcome"); // accepted, refused, closed (unanswered)

        // The process id in the name makes it a group that the machine should not have, which
        // selects the rule for machines without the group.
        const QString noGroup =
            QStringLiteral("dravik-test-absent-%1").arg(QCoreApplication::applicationPid());
        // The group with this id has different names on different systems, so its name is looked
        // up. The result lies in storage that the next lookup may overwrite, hence the immediate
        // copy.
        const group* nobodysGroup = ::getgrgid(kNobody);
        const QString nobodys = nobodysGroup ? QString::fromLocal8Bit(nobodysGroup->gr_name) : noGroup;
        const uint nobody = kNobody;
        QTest::newRow("root") << 0u << noGroup << QList<uint>{} << false << 20 << "accepted";
        QTest::newRow("another user, nobody at the machine")
            << nobody << noGroup << QList<uint>{} << false << 20 << "refused";
        QTest::newRow("another user at the machine")
            << nobody << noGroup << QList<uint>{nobody} << false << 20 << "accepted";
        QTest::newRow("someone else at the machine")
            << nobody << noGroup << QList<uint>{1000u} << false << 20 << "refused";
        // Root's group exists and the user is not meant to be in it. The session list names the
        // user, so an acceptance would show that the list was consulted although the group exists.
        QTest::newRow("group exists: the session does not count")
            << nobody << QStringLiteral("root") << QList<uint>{nobody} << false << 20 << "refused";
        QTest::newRow("member of the group")
            << nobody << nobodys << QList<uint>{} << false << 20 << "accepted";
        // A client's IPv6 socket that reached the IPv4 port is the same connection.
        QTest::newRow("root through ::ffff:127.0.0.1")
            << 0u << noGroup << QList<uint>{} << true << 20 << "accepted";
        QTest::newRow("member through ::ffff:127.0.0.1")
            << nobody << nobodys << QList<uint>{} << true << 20 << "accepted";
        QTest::newRow("another user through ::ffff:127.0.0.1")
            << nobody << noGroup << QList<uint>{} << true << 20 << "refused";
        // No lookup may begin: a user not known yet is closed unanswered, and only counted.
        QTest::newRow("no lookups left") << nobody << nobodys << QList<uint>{} << false << 0 << "closed";
        // Root needs no lookup, so an allowance of 0 does not affect it.
        QTest::newRow("no lookups left: root still")
            << 0u << noGroup << QList<uint>{} << false << 0 << "accepted";
    }

    void onlyAllowedUsersAreServed()
    {
        QFETCH(uint, uid);
        QFETCH(QString, group);
        QFETCH(QList<uint>, sessionUsers);
        QFETCH(bool, mapped);
        QFETCH(int, lookupsPerSecond);
        QFETCH(QString, outcome);
        // Only root can switch to another uid in the child, so without it the test is skipped, not
        // failed.
        if (::geteuid() != 0)
            QSKIP("connecting as other users needs root");

        ClientAccessSettings access;
        access.groupName = group;
        // Answers within the call itself. The case of an answer that comes later is tested in
        // connectionsWaitForTheirUserWhileTheClientIsServed.
        access.askSessionUsers = [sessionUsers](std::function<void(const QList<uint>&)> done) {
            done(sessionUsers);
        };
        access.lookupsPerSecond = lookupsPerSecond;
        // With a holder in place, PING is logged as a received line; without one it would be
        // reported as unexpected.
        LocalStateHolder::create(1, 2, "pw");
        const quint16 port = startServer(kNoExpiry, access);
        LogCapture log;
        // The line waits with the connection while its user is looked up.
        const QByteArray received = receivedAs(uid_t(uid), port, "PING\n", mapped);
        if (outcome == QLatin1String("accepted")) {
            // The missing "|closed" matters: the connection was still open when the child gave up
            // after its silence.
            QCOMPARE(received, kAccepted.toUtf8());
            QVERIFY(log.contains("INFO: New connection on the server socket"));
            QVERIFY(log.contains(kReceived + "PING"));
            return;
        }
        if (outcome == QLatin1String("refused")) {
            QCOMPARE(received, (kRefused + "|closed").toUtf8());
            // The list is exact, so it also shows that the PING sent along with the connection was
            // never processed.
            QCOMPARE(
                serverEntries(log),
                QStringList{QStringLiteral("ERROR: ServerSocket::on_newConnection: refusing a connection "
                                           "from uid %1, who may not drive the service.")
                                .arg(uid)});
        } else {
            // Closed without a reply and without a log line of the server's own.
            QCOMPARE(received, QByteArray("|closed"));
            QCOMPARE(serverEntries(log), QStringList());
        }

        // The refused user held no slot: the next client is served.
        Client client(port);
        QVERIFY(client.waitForText(kAccepted));
    }

    // Connections that arrive in one burst while the slot is taken are refused and closed at once:
    // the service keeps none of them.
    void aBurstWhileTheSlotIsTakenIsRefused()
    {
        const quint16 port = startServer();
        Client first(port);
        QVERIFY(first.waitForText(kAccepted));
        LogCapture log;

        constexpr int kBurst = 50;
        std::vector<int> burst;
        for (int i = 0; i < kBurst; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The kernel completes these connects from the listen queue while the server, which
            // shares this thread, stands still. All 50 are therefore pending together when the
            // wait below first turns the event loop.
            QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            burst.push_back(fd);
        }
        int refused = 0;
        for (int fd : burst) {
            QByteArray received;
            QVERIFY(QTest::qWaitFor(
                [&] {
                    char buffer[64];
                    // Must not block, or the event loop and the server that has to answer would
                    // stop with it.
                    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                    if (n > 0)
                        received.append(buffer, int(n));
                    // An empty queue (EAGAIN) means keep waiting; the end of the stream and any
                    // other error, such as a reset, finish this connection.
                    return n == 0 || (n < 0 && errno != EAGAIN);
                },
                5000));
            refused += received == kRefused.toUtf8() ? 1 : 0;
            ::close(fd);
        }
        QCOMPARE(refused, kBurst);
        QCOMPARE(log.count("ERROR: DvDaemon: socket already in use, ignoring new incoming connection."),
                 kBurst);
        // Closed sockets remain children of the server until their deferred deletion has run;
        // without this they could still be counted. The one that remains belongs to the first
        // client.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(m_server->findChildren<QTcpSocket*>().size(), 1);

        // The first client is still served.
        first.send("INITIALIZE/1/2/cHc=/bmFtZQ==/3\n");
        QTRY_VERIFY(LocalStateHolder::exists());
    }

    // While a user is looked up (logind does not answer yet), the connections of that user wait
    // unread, up to a bound; the allowed client is served meanwhile. The late answer refuses the
    // waiting ones, with one log line for them all.
    void connectionsWaitForTheirUserWhileTheClientIsServed()
    {
        if (::geteuid() != 0)
            QSKIP("connecting as other users needs root");
        ClientAccessSettings access;
        access.groupName = QStringLiteral("dravik-test-absent-%1").arg(QCoreApplication::applicationPid());
        // Keeps the callbacks unanswered, so that the test itself decides when the lookup ends.
        QList<std::function<void(const QList<uint>&)>> asked;
        access.askSessionUsers = [&asked](std::function<void(const QList<uint>&)> done) {
            asked.append(done);
        };
        LocalStateHolder::create(1, 2, "pw");
        const quint16 port = startServer(kNoExpiry, access);
        LogCapture log;

        constexpr int kExtra = 3;
        // The child gets 10 s of patience instead of 2, because its waiting connections hear
        // nothing until the test answers the lookup.
        ForeignClients nobody;
        QVERIFY(nobody.start(kNobody, port, ServerSocket::kMaxWaitingConnections + kExtra, "PING\n", false,
                             10000));
        // All connections of one user share a single question, however many are waiting.
        QTRY_COMPARE(asked.size(), 1);
        Client client(port);
        QVERIFY(client.waitForText(kAccepted));
        client.send("PING\n");
        QVERIFY(log.waitFor(kReceived + "PING") >= 0);
        // The waiting ones and the client are all that the service holds.
        QTRY_COMPARE(m_server->findChildren<QTcpSocket*>().size(), ServerSocket::kMaxWaitingConnections + 1);

        // An empty list says that nobody sits at the machine, which turns the waiting user down.
        asked.takeFirst()({});
        const QList<QByteArray> received = nobody.finish();
        QCOMPARE(received.size(), ServerSocket::kMaxWaitingConnections + kExtra);
        QCOMPARE(received.count((kRefused + "|closed").toUtf8()), ServerSocket::kMaxWaitingConnections);
        // The connections beyond the bound were closed without any text, while those within it
        // were told of the refusal.
        QCOMPARE(received.count("|closed"), kExtra);
        // The only PING here is the allowed client's. Those of the waiting connections were never
        // processed, and their refusals share one line.
        QCOMPARE(serverEntries(log),
                 (QStringList{"INFO: New connection on the server socket", kReceived + "PING",
                              QStringLiteral("ERROR: ServerSocket::on_newConnection: refusing a connection "
                                             "from uid %1, who may not drive the service.")
                                  .arg(kNobody)}));
        QVERIFY(asked.isEmpty());
        client.send("PING\n");
        QTRY_COMPARE(log.count(kReceived + "PING"), 2);
    }

    // A user's refusals after the first are counted, and their number is logged once the minute
    // has passed; after a quiet minute the next refusal is logged in full again.
    void refusalsAreCountedAndSummedUp()
    {
        if (::geteuid() != 0)
            QSKIP("connecting as other users needs root");
        // The service reads its time through this variable, so the test can let a minute pass
        // without waiting for it.
        qint64 now = 0;
        ClientAccessSettings access;
        access.groupName = QStringLiteral("dravik-test-absent-%1").arg(QCoreApplication::applicationPid());
        access.askSessionUsers = [](std::function<void(const QList<uint>&)> done) { done({}); };
        access.clock = [&now] { return now; };
        const quint16 port = startServer(kNoExpiry, access);
        LogCapture log;
        const QString refusedLine =
            QStringLiteral("ERROR: ServerSocket::on_newConnection: refusing a connection "
                           "from uid %1, who may not drive the service.")
                .arg(kNobody);

        ForeignClients nobody;
        QVERIFY(nobody.start(kNobody, port, 5));
        QCOMPARE(nobody.finish().count((kRefused + "|closed").toUtf8()), 5);
        // Five refusals, but only the first is written to the log at once.
        QCOMPARE(serverEntries(log), QStringList{refusedLine});

        now += 60000;
        // The number covers all five connections, including the one that was already logged in
        // full.
        const QString summary =
            QStringLiteral(
                "ERROR: ServerSocket::on_newConnection - 5 connections of uid %1 refused in the last 60 s")
                .arg(kNobody);
        QVERIFY(log.waitFor(summary, 0, 5000) >= 0);
        now += 60000;
        // Real time for the server to act on the second minute. Nothing was refused in it, so no
        // summary with a count of zero may appear.
        QTest::qWait(1500);
        QCOMPARE(serverEntries(log), (QStringList{refusedLine, summary}));

        QCOMPARE(receivedAs(kNobody, port), (kRefused + "|closed").toUtf8());
        QCOMPARE(serverEntries(log), (QStringList{refusedLine, summary, refusedLine}));
    }

    // The watchdog measures the client's silence, not its age: a client that keeps sending within
    // the interval stays served for many intervals; once it stops, it is dropped.
    void aClientThatKeepsTalkingIsKept()
    {
        const quint16 port = startServer(500);
        LogCapture log;
        Client client(port);
        QVERIFY(client.waitForText(kAccepted));
        // Gives the service a process id, which the later log line about the dead client must
        // quote.
        client.send(initLine(1, 2, "pw", "n", "4321"));
        // 15 rounds of 100 ms make 1500 ms, three times the 500 ms interval. A watchdog that
        // measured the age of the connection would have expired on the way.
        for (int i = 0; i < 15; ++i) {
            QTest::qWait(100);
            client.send("PING\n");
        }
        // The last PING may still be under way at this point, so 14 of the 15 are enough.
        QVERIFY(log.countContaining(kReceived + "PING") >= 14);
        QVERIFY(!log.contains(kDeadPrefix + "4321 deemed dead"));
        QVERIFY(m_server->watchdog()->isActive());

        QVERIFY(log.waitFor(kDeadPrefix) >= 0);
        QVERIFY(log.contains(kDeadPrefix + "4321 deemed dead"));
        QVERIFY(client.waitForClosedByService());
    }

    void unexpectedAndIgnoredLines_data()
    {
        QTest::addColumn<bool>("holder");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("entry");

        // The lines carry no newline; the test adds it. The digit in each expected entry has to
        // match the holder column.
        QTest::newRow("PING before credentials") << false << QByteArray("PING") << kUnexpected + "0): PING";
        QTest::newRow("empty line before credentials") << false << QByteArray("") << kUnexpected + "0): ";
        // The extra slash makes seven fields instead of six, so the line is not taken as
        // credentials. Whatever follows the third field is logged as "***", which keeps a
        // misplaced password out of the log.
        QTest::newRow("INITIALIZE with a solidus in the password")
            << false << QByteArray("INITIALIZE/1/2/a/b/bmFtZQ==/3") << kUnexpected + "0): INITIALIZE/1/2/***";
        QTest::newRow("INITIALIZE with five fields")
            << true << QByteArray("INITIALIZE/1/2/cHc=/bmFtZQ==") << kUnexpected + "1): INITIALIZE/1/2/***";
        // Nothing follows the third field here, so there is nothing to mask.
        QTest::newRow("INITIALIZE with three fields")
            << true << QByteArray("INITIALIZE/1/2") << kUnexpected + "1): INITIALIZE/1/2";
        QTest::newRow("lower-case ping") << true << QByteArray("ping") << kReceived + "ping";
        // The carriage return belongs to the line and is expected in the log as a visible
        // backslash and r.
        QTest::newRow("PING with carriage return") << true << QByteArray("PING\r") << kReceived + "PING\\r";
        QTest::newRow("PING with a field") << true << QByteArray("PING/") << kReceived + "PING/";
        QTest::newRow("CONNECT_TO_VPN alone")
            << true << QByteArray("CONNECT_TO_VPN") << kReceived + "CONNECT_TO_VPN";
        QTest::newRow("CONNECT_TO_VPN with two arguments")
            << true << QByteArray("CONNECT_TO_VPN/a/b") << kReceived + "CONNECT_TO_VPN/a/b";
        QTest::newRow("TERMINATE_SESSION with a field")
            << true << QByteArray("TERMINATE_SESSION/x") << kReceived + "TERMINATE_SESSION/x";
        QTest::newRow("unknown word") << true << QByteArray("HELLO") << kReceived + "HELLO";
        // Long client text is cut in the log, with its length noted.
        QTest::newRow("long line") << true << "PING/" + QByteArray(65000, 'A')
                                   << kReceived + "PING/" + QString(295, 'A') +
                                          "... (cut, 65005 characters in all)";
        // 300 characters are kept: 5 of "PING/" and 295 of the 1000 letters. The length given is
        // that of the whole line, 5 + 1000 = 1005.
        QTest::newRow("long line before credentials")
            << false << "PING/" + QByteArray(1000, 'B')
            << kUnexpected + "0): PING/" + QString(295, 'B') + "... (cut, 1005 characters in all)";
        // The cut applies to the part before the mask: "INITIALIZE/" with 11 characters, 400
        // digits and "/2" make 413. Of these, 300 are kept, 11 + 289, and the mask for the later
        // fields follows the note.
        QTest::newRow("long INITIALIZE fields")
            << false << "INITIALIZE/" + QByteArray(400, '1') + "/2/3/4/5/6/7"
            << kUnexpected + "0): INITIALIZE/" + QString(289, '1') + "... (cut, 413 characters in all)/***";
    }

    void unexpectedAndIgnoredLines()
    {
        QFETCH(bool, holder);
        QFETCH(QByteArray, line);
        QFETCH(QString, entry);
        if (holder)
            LocalStateHolder::create(5, 6, "secret");
        Client client(startServer());
        QVERIFY(client.waitForText(kAccepted));

        LogCapture log;
        // Lines are handled in order, so once END has been logged, the entry for the line before
        // it is complete and the log can be compared exactly.
        client.send(line + "\nEND\n");
        const QString marker = holder ? kReceived + "END" : kUnexpected + "0): END";
        QVERIFY(log.waitFor(marker) >= 0);
        QCOMPARE(serverEntries(log), (QStringList{entry, marker}));
        // None of these lines may create a holder or remove the one that was there.
        QCOMPARE(LocalStateHolder::exists(), holder);
        if (holder)
            QCOMPARE(LocalStateHolder::instance()->clientId(), 6);
    }

    void longInitializeFieldsAreCutInTheLog()
    {
        Client client(startServer(100));
        QVERIFY(client.waitForText(kAccepted));
        LogCapture log;
        // The name's 3000 letters become 4000 characters in Base64, yet the log is expected to
        // give 3000: the cut is made after decoding.
        client.send("INITIALIZE/" + QByteArray(500, '7') + "/42/cHc=/" + QByteArray(3000, 'n').toBase64() +
                    "/" + QByteArray(2000, '9') + "\n");
        QVERIFY(log.waitFor("DEBUG: ServerSocket::processLineFromSocket: received init command") >= 0);
        // The expected form of a cut field: its first 300 characters, then a note of its full
        // length. A field that fits, like the client ID 42, is logged unchanged.
        const auto cut = [](char c, int length) {
            return QString(300, QLatin1Char(c)) +
                   QStringLiteral("... (cut, %1 characters in all)").arg(length);
        };
        QVERIFY(
            log.contains("DEBUG: ServerSocket::processLineFromSocket: received init command with user ID: " +
                         cut('7', 500) + ", client ID: 42, processName: " + cut('n', 3000) +
                         ", processId: " + cut('9', 2000)));
        // The watchdog's own line has to shorten the process id in the same way.
        QVERIFY(log.waitFor(kDeadPrefix) >= 0);
        QVERIFY(log.contains(kDeadPrefix + cut('9', 2000) + " deemed dead"));
    }

    void sessionLogsMoveBetweenFolders()
    {
        // Earlier tests wrote to the same daily file of the common folder.
        const int commonBefore = fileText(commonLogPath()).size();
        Client client(startServer());
        QVERIFY(client.waitForText(kAccepted));
        LogCapture log;

        client.send(initLine(7, 42, "pa55word", "dvclient", "1234"));
        QTRY_VERIFY(LocalStateHolder::exists());
        QCOMPARE(LocalStateHolder::instance()->userId(), 7);
        QCOMPARE(LocalStateHolder::instance()->clientId(), 42);
        // The holder keeps the password in the Base64 form in which it arrived.
        QCOMPARE(LocalStateHolder::instance()->encodedPassword(), QString("cGE1NXdvcmQ="));
        const QString initEntry =
            "DEBUG: ServerSocket::processLineFromSocket: received init command with user "
            "ID: 7, client ID: 42, processName: dvclient, processId: 1234";
        QVERIFY(log.contains(initEntry));
        // From here on the daily file lies in the folder of client 42; the line about the init
        // command was written before the switch.
        QCOMPARE(Logger::instance()->currentFilePath(), userLogPath(42));

        client.send("PING\nTERMINATE_SESSION\n");
        QVERIFY(log.waitFor(kReceived + "TERMINATE_SESSION") >= 0);
        QVERIFY(!LocalStateHolder::exists());
        // Ending the session stops the watchdog although the connection is still open.
        QVERIFY(!m_server->watchdog()->isActive());
        QCOMPARE(Logger::instance()->currentFilePath(), commonLogPath());

        const QString common = fileText(commonLogPath()).mid(commonBefore);
        const QString user = fileText(userLogPath(42));
        // Drops the 7 characters of "DEBUG: " and looks for the message alone, so the check does
        // not depend on how the file marks the level.
        QVERIFY(common.contains(initEntry.mid(7)));
        QVERIFY(user.contains("Starting logging at " + userLogPath(42)));
        QVERIFY(user.contains("received line: PING\n"));
        // The line that ends the session is logged before the folder changes back, and so is the
        // last command in the user's file.
        QVERIFY(user.contains("received line: TERMINATE_SESSION\n"));
        QVERIFY(!common.contains("received line: PING\n"));
        QVERIFY(common.contains("Starting logging at " + commonLogPath()));
        // Looks for the clear text of the password in everything captured from the session.
        QVERIFY(!log.lines().join('\n').contains("pa55word"));

        // The next session derives its folder afresh; bytes after a termination restart the watchdog.
        client.send(initLine(8, 43, "pw", "dvclient", "99"));
        QTRY_VERIFY(LocalStateHolder::exists());
        QCOMPARE(Logger::instance()->currentFilePath(), userLogPath(43));
        QVERIFY(m_server->watchdog()->isActive());
    }

    void repeatedInitialize_data()
    {
        // True when a holder exists before the client sends anything, so that its first INITIALIZE
        // already meets one.
        QTest::addColumn<bool>("fromCredentialBlock");
        QTest::addColumn<int>("secondClientId");
        QTest::addColumn<QStringList>("loggingStarts");
        QTest::addColumn<int>("expectedUserId");

        // The second line names user 8, but the holder is kept and user 7 with the first password
        // stays in force.
        QTest::newRow("same client ID keeps the holder") << false << 42 << QStringList{"42"} << 7;
        // Logging passes through the common folder between the two sessions, which shows that the
        // first was ended before the second began.
        QTest::newRow("other client ID ends the session")
            << false << 43 << QStringList{"42", "common", "43"} << 8;
        // No folder change at all: the holder already exists, so neither of the two lines starts a
        // session log.
        QTest::newRow("holder from the credential block, same client ID") << true << 42 << QStringList{} << 7;
    }

    void repeatedInitialize()
    {
        QFETCH(bool, fromCredentialBlock);
        QFETCH(int, secondClientId);
        QFETCH(QStringList, loggingStarts);
        QFETCH(int, expectedUserId);

        if (fromCredentialBlock)
            LocalStateHolder::create(7, 42, "first");
        Client client(startServer());
        QVERIFY(client.waitForText(kAccepted));
        LogCapture log;
        client.send(initLine(7, 42, "first", "one", "100"));
        client.send(initLine(8, secondClientId, "second", "two", "200"));
        QVERIFY(log.waitFor(
                    "DEBUG: ServerSocket::processLineFromSocket: received init command with user ID: 8") >=
                0);

        QStringList starts;
        for (const QString& entry : log.entries()) {
            // A client's path ends in "42/log/" and the file name, so the third part from the end
            // is the client ID. The common path is compared first, because it has no client ID in
            // that place.
            if (entry == "INFO: Starting logging at " + commonLogPath())
                starts.append("common");
            else if (entry.startsWith("INFO: Starting logging at "))
                starts.append(entry.section('/', -3, -3));
        }
        QCOMPARE(starts, loggingStarts);
        QVERIFY(LocalStateHolder::exists());
        QCOMPARE(LocalStateHolder::instance()->userId(), expectedUserId);
        QCOMPARE(LocalStateHolder::instance()->clientId(), secondClientId);
        // The password has to belong to the same INITIALIZE line as the user ID; a mixture of both
        // lines would fail here.
        const QString password = expectedUserId == 7 ? "first" : "second";
        QCOMPARE(LocalStateHolder::instance()->encodedPassword(), QString(password.toUtf8().toBase64()));

        if (secondClientId == 42) {
            // Only the client's process identity changed: the watchdog line quotes the new id.
            m_server->watchdog()->setInterval(50);
            // Replaces the 60 s interval by 50 ms, so that the expiry and the process id it quotes
            // can be seen without a long wait.
            m_server->watchdog()->start();
            QVERIFY(log.waitFor(kDeadPrefix) >= 0);
            QVERIFY(log.contains(kDeadPrefix + "200 deemed dead"));
        }
    }

    void deadClient_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("clientCloses");
        QTest::addColumn<QString>("deadEntry");

        // No INITIALIZE was sent, so the process id is empty and the expected line has two spaces
        // in a row.
        QTest::newRow("silent client") << QByteArray() << false << kDeadPrefix + " deemed dead";
        QTest::newRow("initialized client goes silent")
            << initLine(1, 2, "pw", "n", "4321") << false << kDeadPrefix + "4321 deemed dead";
        // The disconnect makes the service forget the process id, but the watchdog runs on and
        // reports an empty one.
        QTest::newRow("client disconnects")
            << initLine(1, 2, "pw", "n", "4321") << true << kDeadPrefix + " deemed dead";
    }

    void deadClient()
    {
        QFETCH(QByteArray, sent);
        QFETCH(bool, clientCloses);
        QFETCH(QString, deadEntry);

        const quint16 port = startServer(300);
        LogCapture log;
        Client client(port);
        QVERIFY(client.waitForText(kAccepted));
        client.send(sent);
        if (!sent.isEmpty())
            QTRY_VERIFY(LocalStateHolder::exists());
        if (clientCloses) {
            client.close();
            QVERIFY(log.waitFor("INFO: Server socket disconnected") >= 0);
            // The disconnect by itself declares nobody dead; that line appears only when the 300
            // ms interval runs out.
            QVERIFY(!log.contains(deadEntry));
        }
        QVERIFY(log.waitFor(kDeadPrefix) >= 0);
        QVERIFY(log.contains(deadEntry));
        QVERIFY(client.waitForClosedByService());
        QVERIFY(!m_server->watchdog()->isActive());
        // Closing on expiry and closing by the client must each lead to one disconnect line, not
        // two.
        QCOMPARE(log.count("INFO: Server socket disconnected"), 1);

        // The expiry has also freed the slot for another client.
        Client next(port);
        QVERIFY(next.waitForText(kAccepted));
    }

    void resetReleasesTheConnectionOnce()
    {
        const quint16 port = startServer(100);
        LogCapture log;
        Client client(port);
        QVERIFY(client.waitForText(kAccepted));
        const QPointer<QTcpSocket> serviceSide = serviceEnd();
        QVERIFY(serviceSide);

        // The expiry's reset closes the open connection, which reports the disconnect at once.
        QVERIFY(log.waitFor(kDeadPrefix) >= 0);
        const QStringList entries = serverEntries(log);
        const int dead = entries.indexOf(kDeadPrefix + " deemed dead");
        QVERIFY(dead >= 0);
        // Everything from the expiry onwards is compared, so a second disconnect line or any other
        // entry of the server logged by then would fail here.
        QCOMPARE(entries.mid(dead),
                 (QStringList{kDeadPrefix + " deemed dead", "INFO: Server socket disconnected"}));
        // The service's socket is deleted later from the event loop, so the test waits for the
        // pointer to become null.
        QTRY_VERIFY(!serviceSide);
        QVERIFY(client.waitForClosedByService());
    }

    void terminatedSessionStopsTheWatchdog()
    {
        const quint16 port = startServer(300);
        LogCapture log;
        Client client(port);
        QVERIFY(client.waitForText(kAccepted));
        // Both lines go out together, so the session is opened and ended without a pause in which
        // the watchdog could expire.
        client.send(initLine(1, 2, "pw", "n", "4321") + "TERMINATE_SESSION\n");
        QVERIFY(log.waitFor(kReceived + "TERMINATE_SESSION") >= 0);
        client.close();
        QVERIFY(log.waitFor("INFO: Server socket disconnected") >= 0);
        QVERIFY(!m_server->watchdog()->isActive());

        // The next client's watchdog is the only one that expires.
        Client next(port);
        QVERIFY(next.waitForText(kAccepted));
        // This client stays silent, so its 300 ms run out; having sent no INITIALIZE, it is
        // reported with an empty process id.
        QVERIFY(log.waitFor(kDeadPrefix) >= 0);
        QCOMPARE(log.count(kDeadPrefix + " deemed dead"), 1);
    }

    void overlongLineClosesTheConnection_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<int>("receivedLines");

        // 65536 bytes, the number named in kLineTooLong. The newline does not count towards it.
        const int limit = 64 * 1024;
        // PING and the long line are both received. The END that the test appends is left out of
        // the count.
        QTest::newRow("line of 64 KiB") << "PING\n" + QByteArray(limit, 'A') + "\n" << false << 2;
        // With 65537 bytes the line is too long, and the PING behind it must not be processed,
        // which leaves only the first.
        QTest::newRow("line one byte longer") << "PING\n" + QByteArray(limit + 1, 'A') + "\nPING\n"
                                              << true << 1;
        // Far over the limit before any newline arrives, so the length has to be checked on
        // unfinished input as well.
        QTest::newRow("endless line") << "PING\n" + QByteArray(4 * limit, 'A') << true << 1;
    }

    void overlongLineClosesTheConnection()
    {
        QFETCH(QByteArray, sent);
        QFETCH(bool, closed);
        QFETCH(int, receivedLines);

        LocalStateHolder::create(1, 2, "pw");
        const quint16 port = startServer();
        LogCapture log;
        Client client(port);
        QVERIFY(client.waitForText(kAccepted));
        client.send(sent + "END\n");
        if (closed) {
            QVERIFY(client.waitForClosedByService());
            QCOMPARE(log.count(kLineTooLong), 1);
        } else {
            QVERIFY(log.waitFor(kReceived + "END") >= 0);
            QVERIFY(!log.contains(kLineTooLong));
        }
        int received = 0;
        for (const QString& entry : serverEntries(log))
            received += entry.startsWith(kReceived) && !entry.endsWith("END") ? 1 : 0;
        QCOMPARE(received, receivedLines);

        // A connection that the service has kept still occupies the slot; it has to be gone before
        // the next client can be accepted.
        if (!closed) {
            client.close();
            QVERIFY(log.waitFor("INFO: Server socket disconnected") >= 0);
        }

        // Nothing of the earlier connection reaches the next client's lines.
        Client next(port);
        QVERIFY(next.waitForText(kAccepted));
        next.send("PING\n");
        // One PING from each connection. Had the rest of the long line been kept, the second would
        // be logged as a run of letters ending in PING.
        QTRY_COMPARE(log.count(kReceived + "PING"), 2);
    }

    void httpClosesTheConnection_data()
    {
        QTest::addColumn<bool>("holder");
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<QStringList>("before");

        // The body holds a complete INITIALIZE line. The connection is closed at the request line,
        // so no holder may appear.
        QTest::newRow("form post carrying a command")
            << false
            << QList<
                   QByteArray>{"POST / HTTP/1.1\r\nHost: 127.0.0.1:8712\r\nContent-Type: text/plain\r\n\r\n" +
                               initLine(1, 2, "pw", "n", "3")}
            << QStringList{};
        // The second write arrives apart from the request line. Its command must be ignored too,
        // or the holder would be gone at the end.
        QTest::newRow("request line alone")
            << true << QList<QByteArray>{"GET /x HTTP/1.0\r\n", "TERMINATE_SESSION\n"} << QStringList{};
        // Lines before the header have already been handled when it is reached, so PING is logged;
        // the command after it is not carried out.
        QTest::newRow("header after a command")
            << true << QList<QByteArray>{"PING\nOrigin: http://example.com\nTERMINATE_SESSION\n"}
            << QStringList{kReceived + "PING"};
    }

    void httpClosesTheConnection()
    {
        QFETCH(bool, holder);
        QFETCH(QList<QByteArray>, writes);
        QFETCH(QStringList, before);

        if (holder)
            LocalStateHolder::create(1, 2, "pw");
        const quint16 port = startServer();
        LogCapture log;
        Client client(port);
        QVERIFY(client.waitForText(kAccepted));
        log.clear();
        for (const QByteArray& bytes : writes)
            client.send(bytes);
        QVERIFY(client.waitForClosedByService());
        // Gives the event loop one more turn, so that a line wrongly handled after the close would
        // show up in the log below.
        QCoreApplication::processEvents();

        QStringList entries = serverEntries(log);
        // The disconnect line is no part of what is compared here, nor is its place among the
        // others.
        entries.removeAll("INFO: Server socket disconnected");
        QCOMPARE(entries, before + QStringList{kHttpLine});
        QCOMPARE(LocalStateHolder::exists(), holder);
    }

    // Input handed in without a connection goes the same way as a client's reads: lines in order,
    // an unfinished one kept for the next read, an overlong one dropped with the rest of the input.
    void inputWithoutConnection()
    {
        startServer();
        LogCapture log;
        // Each call hands over a new buffer that is gone afterwards, so whatever is unfinished has
        // to be kept by the server itself.
        auto feed = [this](const QByteArray& bytes) {
            QBuffer input;
            input.setData(bytes);
            input.open(QIODevice::ReadOnly);
            m_server->handleClientInput(&input);
        };
        // The complete line takes effect at once; "PI" waits, and the next call turns it into
        // PING.
        feed(initLine(1, 2, "pw", "n", "3") + "PI");
        QVERIFY(LocalStateHolder::exists());
        feed("NG\nHELLO\n");
        QCOMPARE(log.count(kReceived + "PING"), 1);
        QCOMPARE(log.count(kReceived + "HELLO"), 1);

        // One byte over the limit and without a newline. With no connection to close, the log line
        // and the dropped input are all that can be seen.
        feed(QByteArray(64 * 1024 + 1, 'A'));
        QCOMPARE(log.count(kLineTooLong), 1);
        // Logged as a plain PING, which shows that none of the overlong input was kept in front of
        // it.
        feed("PING\n");
        QCOMPARE(log.count(kReceived + "PING"), 2);
    }
};

// Runs with a QCoreApplication only, so no display is needed. The include after it brings in moc's
// code for the test class, which is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestServerSocket)
#include "tst_serversocket.moc"
