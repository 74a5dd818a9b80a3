/*
 * Checks which user IDs askActiveLocalSessionUsers reports when an object in this process answers
 * in logind's place on a private bus daemon. initTestCase starts the daemon, makes its address the
 * system bus address and registers the fake over a separate named connection, so the code under
 * test reaches it by the usual service name. Each case fills the fake's session list, asks, and
 * waits in the event loop, because the fake can only reply while that loop runs.
 */
#include "LogCapture.h"
#include "platform/LocalUsers.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QtTest>

#include <algorithm>

// Who sits at the machine, as logind tells it over the system bus. logind is played by this test on
// a bus daemon of its own, which the process takes for its system bus.
namespace {
// One session as a test case describes it. The ID, user and seat go out in the ListSessions reply,
// while active and remote are told only by GetAll on the session's own path.
struct LoginSession
{
    QString id;
    uint uid = 0;
    QString seat;
    bool active = true;
    bool remote = false;
    // The session is gone by the time its properties are asked for.
    bool vanished = false;
};

// One entry of ListSessions: a(susso).
struct ListedSession
{
    QString id;
    uint uid = 0;
    QString user;
    QString seat;
    QDBusObjectPath path;
};

// The streaming order fixes the D-Bus signature of the structure, so fields cannot be reordered
// here without changing what a reader of the bus receives.
QDBusArgument& operator<<(QDBusArgument& argument, const ListedSession& session)
{
    argument.beginStructure();
    argument << session.id << session.uid << session.user << session.seat << session.path;
    argument.endStructure();
    return argument;
}

// Needed by qDBusRegisterMetaType, which wants both directions, although the fake only sends this
// type. It must take the fields in the order in which they were written.
const QDBusArgument& operator>>(const QDBusArgument& argument, ListedSession& session)
{
    argument.beginStructure();
    argument >> session.id >> session.uid >> session.user >> session.seat >> session.path;
    argument.endStructure();
    return argument;
}
} // namespace

// These declarations have to stand at global scope, which is why the unnamed namespace is closed
// and opened again around them.
Q_DECLARE_METATYPE(ListedSession)
Q_DECLARE_METATYPE(QList<LoginSession>)

namespace {
const QString kRoot = QStringLiteral("/org/freedesktop/login1");
const QString kSessionPrefix = QStringLiteral("/org/freedesktop/login1/session/");

// A virtual object receives the raw messages for a whole subtree of paths, so sessions can change
// between cases without registering an object for each.
class FakeLogind : public QDBusVirtualObject
{
public:
    QList<LoginSession> sessions;

    QString introspect(const QString&) const override { return QString(); }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.path() == kRoot && message.member() == QLatin1String("ListSessions")) {
            QList<ListedSession> listed;
            // A session c1 of user 1000 is listed as user1000 with the path
            // /org/freedesktop/login1/session/c1. Vanished sessions are listed too; only the
            // question for their properties fails.
            for (const LoginSession& session : sessions)
                listed.append({session.id, session.uid, QStringLiteral("user%1").arg(session.uid),
                               session.seat, QDBusObjectPath(kSessionPrefix + session.id)});
            connection.send(message.createReply(QVariant::fromValue(listed)));
            return true;
        }
        if (message.path().startsWith(kSessionPrefix) && message.member() == QLatin1String("GetAll")) {
            for (const LoginSession& session : sessions) {
                // A vanished session is passed over like one that does not match, so the loop ends
                // and the error reply follows, as when a session closes between the two calls.
                if (kSessionPrefix + session.id != message.path() || session.vanished)
                    continue;
                const QVariantMap properties{{QStringLiteral("Active"), session.active},
                                             {QStringLiteral("Remote"), session.remote},
                                             {QStringLiteral("Id"), session.id}};
                connection.send(message.createReply(QVariant::fromValue(properties)));
                return true;
            }
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSuchSession"),
                                                     QStringLiteral("No session")));
            return true;
        }
        // Leaves the message to QtDBus, which answers the caller with an error.
        return false;
    }
};

// Turns the callback into a return value by running the event loop until it has come. The result
// is sorted, so cases do not depend on the order of the users, but duplicates are kept and would
// fail a comparison.
QList<uint> ask(bool* answeredAtOnce = nullptr)
{
    bool answered = false;
    QList<uint> users;
    platform::askActiveLocalSessionUsers([&](const QList<uint>& found) {
        answered = true;
        users = found;
    });
    // Taken before the event loop runs, so it is true only if the callback was called from inside
    // the asking function itself.
    if (answeredAtOnce)
        *answeredAtOnce = answered;
    // No case expects 9999, so a missing answer fails the comparison instead of passing for an
    // empty list.
    if (!QTest::qWaitFor([&] { return answered; }, 10000))
        return {9999};
    std::sort(users.begin(), users.end());
    return users;
}
} // namespace

class TestLocalUsers : public QObject
{
    Q_OBJECT
    QProcess m_busDaemon;
    FakeLogind m_logind;
    QString m_address;

private slots:
    void initTestCase()
    {
        // Both the structure and its list must be registered before a reply can carry the list.
        qDBusRegisterMetaType<ListedSession>();
        qDBusRegisterMetaType<QList<ListedSession>>();
        // Without a fork the daemon stays the child that QProcess can terminate, and it prints its
        // address as a line on standard output.
        m_busDaemon.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address"});
        if (!m_busDaemon.waitForStarted(10000))
            QSKIP("no dbus-daemon");
        QVERIFY(QTest::qWaitFor([&] { return m_busDaemon.canReadLine(); }, 10000));
        m_address = QString::fromUtf8(m_busDaemon.readLine()).trimmed();
        // Before anything in this process asks for the system bus.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.toUtf8());
        QDBusConnection logind = QDBusConnection::connectToBus(m_address, QStringLiteral("logind"));
        QVERIFY(logind.isConnected());
        // SubPath also routes the session paths below the root to the same object.
        QVERIFY(logind.registerVirtualObject(kRoot, &m_logind, QDBusConnection::SubPath));
        // The name is claimed last, so whoever finds the service also finds an object that
        // answers.
        QVERIFY(logind.registerService(QStringLiteral("org.freedesktop.login1")));
    }

    void cleanupTestCase()
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
        m_busDaemon.terminate();
        m_busDaemon.waitForFinished(5000);
    }

    void usersAtTheMachine_data()
    {
        QTest::addColumn<QList<LoginSession>>("sessions");
        QTest::addColumn<QList<uint>>("users");

        const auto session = [](const QString& id, uint uid, const QString& seat) {
            LoginSession s;
            s.id = id;
            s.uid = uid;
            s.seat = seat;
            return s;
        };
        // This session has a seat and is active, so only its remote flag can keep user 1002 out.
        // The background session likewise differs only in its active flag.
        LoginSession remote = session("r1", 1002, "seat0");
        remote.remote = true;
        LoginSession background = session("b1", 1003, "seat0");
        background.active = false;
        LoginSession vanished = session("v1", 1004, "seat1");
        vanished.vanished = true;

        QTest::newRow("nobody") << QList<LoginSession>{} << QList<uint>{};
        QTest::newRow("a local session in the foreground of a seat")
            << QList<LoginSession>{session("c1", 1000, "seat0")} << QList<uint>{1000};
        QTest::newRow("a session without a seat (ssh, cron)")
            << QList<LoginSession>{session("s1", 1001, "")} << QList<uint>{};
        QTest::newRow("a remote session at a seat") << QList<LoginSession>{remote} << QList<uint>{};
        QTest::newRow("a session in the background") << QList<LoginSession>{background} << QList<uint>{};
        // User 1000 has two sessions but is expected once, and the session that fails on GetAll
        // must not cost the others their place in the result.
        QTest::newRow("two seats, one user twice, and the rest")
            << QList<LoginSession>{session("c1", 1000, "seat0"),
                                   session("c2", 1005, "seat1"),
                                   session("c3", 1000, "seat1"),
                                   session("s1", 1001, ""),
                                   remote,
                                   background,
                                   vanished}
            << QList<uint>{1000, 1005};
    }

    void usersAtTheMachine()
    {
        QFETCH(QList<LoginSession>, sessions);
        QFETCH(QList<uint>, users);
        m_logind.sessions = sessions;
        // Starts as true, so the check below holds only if ask() has really stored false.
        bool atOnce = true;
        QCOMPARE(ask(&atOnce), users);
        QVERIFY(!atOnce);
    }

    // Without logind on the bus nobody is at the machine; a lasting failure is logged once.
    void logindAbsent()
    {
        // Fetches the connection opened in initTestCase by its name; no new one is made.
        QDBusConnection logind(QStringLiteral("logind"));
        QVERIFY(logind.unregisterService(QStringLiteral("org.freedesktop.login1")));
        LogCapture log;
        bool atOnce = true;
        QCOMPARE(ask(&atOnce), QList<uint>{});
        QVERIFY(!atOnce);
        // The second failed question must still answer with an empty list, but must not add
        // another log line.
        QCOMPARE(ask(), QList<uint>{});
        QCOMPARE(
            log.countContaining("DEBUG: LocalUsers::askActiveLocalSessionUsers: cannot ask systemd-logind: "),
            1);

        // With the name back on the bus the next question has to succeed, so an earlier failure
        // must not be remembered as the answer.
        QVERIFY(logind.registerService(QStringLiteral("org.freedesktop.login1")));
        m_logind.sessions = {LoginSession{"c1", 1000, "seat0", true, false, false}};
        QCOMPARE(ask(), QList<uint>{1000});
    }
};

QTEST_GUILESS_MAIN(TestLocalUsers)
#include "tst_localusers.moc"
