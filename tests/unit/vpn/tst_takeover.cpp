/*
 * Sets a VpnConnector against a launcher and a management server made for the tests, and checks
 * what becomes of a tunnel that already runs. A test prepares the password file, the TunnelNotes
 * and the list of running units, then calls takeOverOrTakeBack() and follows the outcome through
 * the log. The launcher's record of ended units, the connector's state and the files left in the
 * folder confirm it. The two helpers are linked: "signal SIGTERM" on the socket ends the unit that
 * the launcher handed out for adoption.
 */
#include "LogCapture.h"
#include "TestFolders.h"
#include "state/LocalStateHolder.h"
#include "vpn/OpenVpnLauncher.h"
#include "vpn/TunnelNotes.h"
#include "vpn/VpnConnector.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

// Taking over, at the service's start, a tunnel that an earlier run left running: which tunnels are
// taken over, which are ended, and what the session then decides. openvpn is a stand-in here: a
// launcher that reports units as running, and a management server on loopback that speaks the part
// of openvpn's management protocol that a take-over uses.
namespace {
// The notes written by the tests name kNoted; kSecond turns up only in the list of running units.
const char* const kNoted = "dravik-openvpn-00000000000000a1.service";
const char* const kSecond = "dravik-openvpn-00000000000000b2.service";
const QByteArray kPassword = "0123456789abcdef";

// A unit that runs until it is signalled (or its stand-in server is told "signal SIGTERM").
class StandInOpenVpn : public OpenVpnProcess
{
public:
    StandInOpenVpn(const QString& name, QObject* parent) : OpenVpnProcess(parent), m_name(name) {}
    // There is nothing to start, as the object counts as running from its construction.
    void start(const QString&, const QStringList&) override {}
    QProcess::ProcessState state() const override { return m_state; }
    void terminate() override { end(); }
    void kill() override { end(); }
    QProcess::ExitStatus exitStatus() const override { return QProcess::NormalExit; }
    int exitCode() const override { return 0; }
    QString name() const override { return QStringLiteral("unit ") + m_name; }
    QString tunnelName() const override { return m_name; }
    QStringList arguments() const override { return {}; }
    qint64 processId() const override { return 4242; }
    // Several paths lead here: terminate(), kill() and the server's "signal SIGTERM". Only the
    // first call has an effect, so the change is announced once. The state is set before the
    // signal, so a slot that asks state() already sees NotRunning.
    void end()
    {
        if (m_state == QProcess::NotRunning)
            return;
        m_state = QProcess::NotRunning;
        emit sig_stateChanged(m_state);
    }

private:
    QString m_name;
    QProcess::ProcessState m_state = QProcess::Running;
};

class StandInLauncher : public OpenVpnLauncher
{
public:
    QStringList running;
    QStringList ended;
    // The unit belongs to the parent passed to adopt() and can be deleted before the server wants
    // to end it; the QPointer then turns null.
    QPointer<StandInOpenVpn> adopted;

    bool tunnelOutlivesService() const override { return true; }
    OpenVpnProcess* create(QObject* parent) override
    {
        return new StandInOpenVpn(QStringLiteral("new"), parent);
    }
    QStringList runningTunnels() override { return running; }
    // A unit can be adopted only while it is listed in running. Otherwise the caller gets null and
    // the reason in error.
    OpenVpnProcess* adopt(const QString& name, QObject* parent, QString& error) override
    {
        if (!running.contains(name)) {
            error = QStringLiteral("it no longer runs");
            return nullptr;
        }
        adopted = new StandInOpenVpn(name, parent);
        return adopted;
    }
    // Records only the units ended through the launcher. A tunnel taken down over its management
    // channel does not pass here, so such rows expect an empty list.
    bool end(const QString& name, QString&) override
    {
        ended << name;
        running.removeAll(name);
        return true;
    }
};

// openvpn's management interface as far as a take-over uses it.
class StandInManagement : public QObject
{
public:
    enum class Mode
    {
        Answers,
        WrongPassword,
        Silent, // accepts the connection, never prompts
        Absent, // nothing listens
    };

    // The launcher is held by reference and has to outlive this object; both tests create it
    // first.
    StandInManagement(Mode mode, StandInLauncher& launcher) : m_mode(mode), m_launcher(launcher)
    {
        if (mode == Mode::Absent) {
            // A port that was free a moment ago: nothing listens there.
            QTcpServer probe;
            // The probe closes when it leaves this scope, while its port number stays behind for
            // the notes.
            probe.listen(QHostAddress::LocalHost);
            m_port = probe.serverPort();
            return;
        }
        // No port is given, so the system picks a free one, and tests running side by side do not
        // collide.
        m_server.listen(QHostAddress::LocalHost);
        m_port = m_server.serverPort();
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* client = m_server.nextPendingConnection();
            // The prompt comes without a line end, as openvpn sends it, so the connector cannot
            // wait for a complete line here.
            if (m_mode != Mode::Silent)
                client->write("ENTER PASSWORD:");
            connect(client, &QTcpSocket::readyRead, this, [this, client] { answer(client); });
        });
    }

    int port() const { return m_port; }
    QStringList commands;

private:
    // The first complete line is taken as the password and later ones as commands. One readyRead
    // can bring several lines, hence the loop; an incomplete line stays in the socket until the
    // rest arrives.
    void answer(QTcpSocket* client)
    {
        while (client->canReadLine()) {
            const QByteArray line = client->readLine().trimmed();
            if (!m_authenticated) {
                if (m_mode == Mode::WrongPassword || line != kPassword) {
                    client->write("ERROR: bad password\r\n");
                    client->disconnectFromHost();
                    // Leaves the loop as well, so commands sent right behind a wrong password are
                    // neither answered nor recorded.
                    return;
                }
                m_authenticated = true;
                client->write("SUCCESS: password is correct\r\n");
                continue;
            }
            // Reached only after the login, so the password does not show up among the commands.
            commands << QString::fromLatin1(line);
            // The reply starts with the time of the state in seconds since the epoch, which
            // decision() later expects from connectedSince(). END closes the reply.
            if (line == "state")
                client->write("1797281772,CONNECTED,SUCCESS,10.208.0.2,10.99.0.1,28282,,\r\nEND\r\n");
            else if (line == "signal SIGTERM") {
                // The answer is written before the unit ends, so the connector can get its
                // confirmation as well as the state change.
                client->write("SUCCESS: signal SIGTERM thrown\r\n");
                client->disconnectFromHost();
                if (m_launcher.adopted)
                    m_launcher.adopted->end();
            } else
                client->write("SUCCESS: " + line + "\r\n");
        }
    }

    Mode m_mode;
    StandInLauncher& m_launcher;
    QTcpServer m_server;
    int m_port = 0;
    bool m_authenticated = false;
};
} // namespace

Q_DECLARE_METATYPE(StandInManagement::Mode)

class TestTakeOver : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestFolders> m_folders;

private slots:
    void initTestCase() { m_folders = std::make_unique<TestFolders>(); }
    // QTest calls this after each data row too, so the session of one row cannot decide the fate
    // of the tunnel in the next.
    void cleanup() { LocalStateHolder::destroy(); }

    void decision_data()
    {
        // The first four columns set the scene and the last four tell the outcome. "ended" lists
        // what the launcher had to end, so a tunnel that was taken over and then disconnected has
        // takenOver true, "ended" empty and kept false.
        QTest::addColumn<bool>("noted");
        QTest::addColumn<QStringList>("running");
        QTest::addColumn<int>("sessionClient"); // 0: none
        QTest::addColumn<StandInManagement::Mode>("channel");
        // What follows: taken over (CONNECTED), the tunnels ended, whether the tunnel is kept at the end.
        QTest::addColumn<bool>("takenOver");
        QTest::addColumn<QStringList>("ended");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<QString>("line");

        const auto answers = StandInManagement::Mode::Answers;
        const QStringList noted{kNoted};
        QTest::newRow("the session that wanted it keeps it")
            << true << noted << 1 << answers << true << QStringList() << true
            << "took over the running tunnel " + QString(kNoted);
        // The notes name client 1 and the session belongs to client 2. The take-over itself still
        // succeeds, because the owner is compared only afterwards.
        QTest::newRow("another client's session takes it down")
            << true << noted << 2 << answers << true << QStringList() << false
            << "not for the session of client 2; taking it down";
        QTest::newRow("no session within the wait takes it down")
            << true << noted << 0 << answers << true << QStringList() << false
            << "no session came within 300 ms; taking the tunnel down";
        // Without a login the tunnel cannot be told to stop over its channel, so the launcher has
        // to end the unit.
        QTest::newRow("a wrong password ends it")
            << true << noted << 1 << StandInManagement::Mode::WrongPassword << false << noted << false
            << "cannot take over the tunnel " + QString(kNoted);
        // The connection opens but no prompt follows, so nothing except the time limit of 500 ms
        // can end this attempt.
        QTest::newRow("a channel that never answers ends it")
            << true << noted << 1 << StandInManagement::Mode::Silent << false << noted << false
            << "did not answer within 500 ms";
        QTest::newRow("nothing listening ends it")
            << true << noted << 1 << StandInManagement::Mode::Absent << false << noted << false
            << "did not answer within 500 ms";
        QTest::newRow("a tunnel without notes is ended")
            << false << noted << 1 << answers << false << noted << false
            << QString("ending the tunnel %1: no notes of it").arg(kNoted);
        // The unknown unit stands first in the list, so picking simply the first running unit
        // would fail here.
        QTest::newRow("a second tunnel is ended, the noted one taken over")
            << true << QStringList{kSecond, kNoted} << 1 << answers << true << QStringList{kSecond} << true
            << QString("ending the tunnel %1: a second tunnel").arg(kSecond);
        // No unit is left to end, but the notes and the password file must go all the same, which
        // the checks for kept = false cover.
        QTest::newRow("a stale note ends nothing")
            << true << QStringList() << 1 << answers << false << QStringList() << false
            << QString("the noted tunnel %1 no longer runs").arg(kNoted);
    }

    void decision()
    {
        QFETCH(bool, noted);
        QFETCH(QStringList, running);
        QFETCH(int, sessionClient);
        QFETCH(StandInManagement::Mode, channel);
        QFETCH(bool, takenOver);
        QFETCH(QStringList, ended);
        QFETCH(bool, kept);
        QFETCH(QString, line);

        QTemporaryDir state;
        auto launcher = std::make_shared<StandInLauncher>();
        launcher->running = running;
        // Has to exist before the notes are written, because they record its port.
        StandInManagement management(channel, *launcher);
        if (noted) {
            const QString passwordFile = state.filePath("tunnel-management.pw");
            QFile file(passwordFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(kPassword + '\n');
            file.close();
            TunnelNotes notes;
            notes.tunnel = kNoted;
            notes.managementPort = management.port();
            notes.passwordFile = passwordFile;
            notes.server = "10.99.0.1";
            notes.clientId = 1;
            QString error;
            QVERIFY2(notes.write(state.path(), error), qPrintable(error));
        }
        // The session is created before the connector starts, so it is there when the decision
        // falls. With 0 there is none and the wait of 300 ms runs out.
        if (sessionClient != 0)
            LocalStateHolder::create(1, sessionClient, QStringLiteral("pw"));

        // Created ahead of the connector so that its first messages are caught as well.
        LogCapture log;
        VpnConnectorSettings settings;
        settings.launcher = launcher;
        settings.tunnelStateFolder = state.path();
        settings.takeOverLimitMs = 500;
        settings.sessionWaitMs = 300;
        settings.killDelayMs = 300;
        VpnConnector connector(settings);
        connector.takeOverOrTakeBack();

        // The server lives in this same thread, so the wait has to let events run, or no
        // connection would be answered.
        QVERIFY2(log.waitFor(line, 0, 5000) >= 0, qPrintable(log.dump()));
        if (takenOver)
            QVERIFY(log.waitFor("INFO: VpnConnector: took over the running tunnel", 0, 5000) >= 0);
        else
            QCOMPARE(log.find("INFO: VpnConnector: took over"), -1);
        // The take-down needs an exchange over the socket. Without waiting for its last message,
        // the checks below could still find the tunnel connected and its files in place.
        if (!kept && takenOver) // taken down as a disconnect: through its channel
            QVERIFY2(log.waitFor("Previous OVPN connection successfully terminated", 0, 5000) >= 0,
                     qPrintable(log.dump()));
        QCOMPARE(launcher->ended, ended);
        QCOMPARE(connector.tunnelState() == TunnelState::Connected, kept);
        // Connected since openvpn's own time of the state, not since the take-over.
        if (kept)
            QCOMPARE(connector.connectedSince().toSecsSinceEpoch(), 1797281772);
        // Notes and password file stay exactly as long as the tunnel does. A later start needs
        // them, since a tunnel without notes is ended.
        QCOMPARE(QFile::exists(TunnelNotes::filePath(state.path())), kept);
        QCOMPARE(QFile::exists(state.filePath("tunnel-management.pw")), kept);
        // A failed channel may log errors about the control socket; an error about anything else
        // fails the row.
        for (int i = 0; i < log.size(); ++i)
            QVERIFY2(!log.entry(i).startsWith("ERROR:") || log.entry(i).contains("OVPN control socket"),
                     qPrintable(log.entry(i)));
    }

    // A sign-in of the client that wanted the tunnel, while the tunnel waits for a session, keeps it.
    void signInWithinTheWaitKeepsIt()
    {
        QTemporaryDir state;
        auto launcher = std::make_shared<StandInLauncher>();
        launcher->running = QStringList{kNoted};
        StandInManagement management(StandInManagement::Mode::Answers, *launcher);
        QFile file(state.filePath("tunnel-management.pw"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(kPassword + '\n');
        file.close();
        TunnelNotes notes;
        notes.tunnel = kNoted;
        notes.managementPort = management.port();
        notes.passwordFile = file.fileName();
        notes.server = "10.99.0.1";
        notes.clientId = 1;
        QString error;
        QVERIFY(notes.write(state.path(), error));

        LogCapture log;
        VpnConnectorSettings settings;
        settings.launcher = launcher;
        settings.tunnelStateFolder = state.path();
        settings.sessionWaitMs = 300;
        VpnConnector connector(settings);
        connector.takeOverOrTakeBack();
        // The wait for a session has to be under way before the sign-in. With a session from the
        // start, this would only repeat the first row of decision().
        QVERIFY(log.waitFor("keeping the tunnel up to 300 ms for a sign-in", 0, 5000) >= 0);
        LocalStateHolder::create(1, 1, QStringLiteral("pw"));
        QVERIFY(log.waitFor("the tunnel belongs to the session of client 1; keeping it", 0, 1000) >= 0);
        // Twice the session wait of 300 ms: a timer left running despite the sign-in would have
        // taken the tunnel down by now.
        QTest::qWait(600);
        QCOMPARE(log.find("no session came within"), -1);
        QCOMPARE(connector.tunnelState(), TunnelState::Connected);
        // openvpn can sit in a management hold until this command arrives, so keeping a tunnel
        // includes sending it.
        QVERIFY(management.commands.contains("hold release"));
    }
};

// Sockets and timers need an event loop, which the core application created here provides.
QTEST_GUILESS_MAIN(TestTakeOver)
#include "tst_takeover.moc"
