/*
 * Runs platform::TunnelDns through its three ways of setting a tunnel's DNS and checks what
 * arrives at each: D-Bus calls to systemd-resolved, calls of a resolvconf script, or the text of
 * /etc/resolv.conf. A row selects the way by what it makes available, namely the resolve1 name on
 * the private bus, a resolvconf in the test's bin folder, or neither. Namespaces, the private bus
 * and a replaced PATH are set up once, in that order, and shared by the rows. The rows also share
 * one state folder, which carries what a later run needs to undo an earlier one.
 */
#include "LogCapture.h"
#include "LogindStandIn.h"
#include "platform/TunnelDns.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QtTest>

#include <memory>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {
// The resolvconf row expects this name spelled out in its recorded calls ("dvtun0.dravik"), so the
// two change together.
const char* const kLink = "dvtun0";
const QByteArray kOriginal = "# the machine's own\nnameserver 192.0.2.53\nsearch home.example\n";

// systemd-resolved's manager on the private bus: records each call as its member and arguments. It
// answers on a thread of its own, since the calls to it block the thread that makes them.
class ResolvedStandIn : public QDBusVirtualObject
{
public:
    struct Call
    {
        // Arrays of structures stay undecoded in the arguments as QDBusArgument; servers() and
        // domains() unpack them.
        QString member;
        QList<QVariant> arguments;
    };

    QString introspect(const QString&) const override { return QString(); }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        {
            // The call is recorded before the reply goes out, so a caller that has its reply can
            // rely on finding the call in the list. The lock ends before the sending.
            QMutexLocker lock(&m_mutex);
            m_calls.append({message.member(), message.arguments()});
        }
        // An empty reply is what a method without results returns. With none at all, a blocking
        // caller would wait until its D-Bus timeout.
        connection.send(message.createReply());
        return true;
    }
    QList<Call> calls() const
    {
        // Returns a copy made under the lock, so the test thread can walk through it while the
        // other thread appends.
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_calls.clear();
    }
    QStringList members() const
    {
        QStringList names;
        // Locks through calls(); taking m_mutex here as well would deadlock, since a QMutex is not
        // recursive.
        for (const Call& c : calls())
            names << c.member;
        return names;
    }

private:
    mutable QMutex m_mutex;
    QList<Call> m_calls;
};

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // The marker text keeps an unreadable file from comparing equal to an empty one, and it shows
    // up in the failure output.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // Truncates and writes the existing file instead of replacing it. That matters for
    // /etc/resolv.conf, which is a mount point here: a rename over it would fail.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// (family, bytes) pairs of a SetLinkDNS call.
QList<QPair<int, QByteArray>> servers(const QVariant& argument)
{
    QList<QPair<int, QByteArray>> list;
    // Const selects the reading overloads of QDBusArgument, as the non-const beginStructure()
    // would start writing. Each structure must be closed before the next one is opened.
    const QDBusArgument array = argument.value<QDBusArgument>();
    array.beginArray();
    while (!array.atEnd()) {
        int family = 0;
        QByteArray bytes;
        array.beginStructure();
        array >> family >> bytes;
        array.endStructure();
        list << qMakePair(family, bytes);
    }
    array.endArray();
    return list;
}

// (domain, routing only) pairs of a SetLinkDomains call.
QList<QPair<QString, bool>> domains(const QVariant& argument)
{
    QList<QPair<QString, bool>> list;
    // Decoded like the server list, but with a string and a boolean in each structure:
    // ("corp.example", false) is a search domain, (".", true) routes every name to the link
    // without being searched.
    const QDBusArgument array = argument.value<QDBusArgument>();
    array.beginArray();
    while (!array.atEnd()) {
        QString domain;
        bool routing = false;
        array.beginStructure();
        array >> domain >> routing;
        array.endStructure();
        list << qMakePair(domain, routing);
    }
    array.endArray();
    return list;
}
} // namespace

// The tunnel's DNS, the way the machine resolves names: systemd-resolved (a stand-in on a private bus),
// resolvconf (a stand-in script), /etc/resolv.conf (a file of the test's, in a mount namespace of its
// own); applied, taken back, and taken back by a later run after a crash.
class TestTunnelDns : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    LogindStandIn m_bus;
    ResolvedStandIn m_resolved;
    QThread m_resolvedThread;
    // Opened only once the private bus runs, hence the pointer; it stays null when initTestCase
    // skips, which cleanupTestCase checks.
    std::unique_ptr<QDBusConnection> m_resolvedBus;
    QString m_state;
    // The kernel's index of the tun device. The D-Bus calls name the link by this number, not by
    // its name.
    int m_linkIndex = 0;
    QByteArray m_savedPath;

    // One IPv4 and one IPv6 server, so that both address families pass through every method. With
    // defaultRoute false only names under the pushed domain belong to the tunnel.
    platform::TunnelDnsSettings settings(bool defaultRoute = true) const
    {
        platform::TunnelDnsSettings s;
        s.device = QLatin1String(kLink);
        s.servers = {QHostAddress("10.209.0.1"), QHostAddress("fd00::53")};
        s.domains = QStringList{QStringLiteral("corp.example")};
        s.defaultRoute = defaultRoute;
        return s;
    }

    // Takes or releases the well-known name only; the object behind it stays registered. To others
    // on the bus this looks like the service starting or stopping.
    void resolvedRuns(bool runs)
    {
        if (runs)
            QVERIFY(m_resolvedBus->registerService(QStringLiteral("org.freedesktop.resolve1")));
        else
            m_resolvedBus->unregisterService(QStringLiteral("org.freedesktop.resolve1"));
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("mount and network namespaces need root rights");
        QVERIFY(::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0);
        const QString resolvConf = m_dir.filePath("resolv.conf");
        QVERIFY(writeFile(resolvConf, kOriginal));
        // A new mount namespace keeps the propagation of the mounts it copies. Where the root
        // mount is shared, the bind mount below would show up on the machine itself without this
        // step.
        QVERIFY(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
        // From here on, /etc/resolv.conf is the test's own file for this process, and code that
        // opens the usual path reads and writes that one.
        QVERIFY(::mount(resolvConf.toLocal8Bit().constData(), "/etc/resolv.conf", nullptr, MS_BIND,
                        nullptr) == 0);
        QProcess ip;
        ip.start("ip", {"tuntap", "add", "dev", kLink, "mode", "tun"});
        QVERIFY(ip.waitForFinished(5000) && ip.exitCode() == 0);
        // A result of 0 means that there is no such interface.
        m_linkIndex = int(::if_nametoindex(kLink));
        QVERIFY(m_linkIndex > 0);

        QString error;
        QVERIFY2(m_bus.start(error), qPrintable(error));
        // A named connection separate from Qt's shared system bus connection. The address is read
        // after the bus has started.
        m_resolvedBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS"), "resolved-stand-in"));
        QVERIFY(m_resolvedBus->isConnected());
        // Moved before it is registered, so even the first call is handled on the other thread.
        m_resolved.moveToThread(&m_resolvedThread);
        m_resolvedThread.start();
        QVERIFY(m_resolvedBus->registerVirtualObject("/org/freedesktop/resolve1", &m_resolved));
        m_state = m_dir.filePath("state");
        // No resolvconf of the machine's: only the stand-in script, where a row puts one.
        m_savedPath = qgetenv("PATH");
        QVERIFY(QDir().mkpath(m_dir.filePath("bin")));
        // Set last, because the ip command above is still found through the machine's PATH.
        qputenv("PATH", m_dir.filePath("bin").toLocal8Bit());
    }

    void cleanupTestCase()
    {
        qputenv("PATH", m_savedPath);
        if (m_resolvedBus)
            m_resolvedBus->unregisterObject("/org/freedesktop/resolve1");
        m_resolvedThread.quit();
        // Destroying a QThread that is still running aborts the program, so the thread is waited
        // for.
        m_resolvedThread.wait();
    }

    void init()
    {
        // Runs before each row. It does not touch the bus name, which is why the rows themselves
        // say whether resolved runs.
        m_resolved.clear();
        QVERIFY(writeFile("/etc/resolv.conf", kOriginal));
    }

    void resolvedPerLink_data()
    {
        QTest::addColumn<bool>("defaultRoute");
        QTest::newRow("full tunnel: every name") << true;
        QTest::newRow("split tunnel: the pushed domains only") << false;
    }
    void resolvedPerLink()
    {
        QFETCH(bool, defaultRoute);
        resolvedRuns(true);
        platform::TunnelDns dns(m_state);
        platform::Error error;
        QVERIFY2(dns.apply(settings(defaultRoute), error), qPrintable(error.text));
        QCOMPARE(dns.method(), platform::TunnelDns::Method::Resolved);
        // Both the set of calls and their order are compared. The extra parentheses keep the macro
        // from splitting the list at its commas.
        QCOMPARE(m_resolved.members(), (QStringList{"SetLinkDNS", "SetLinkDomains", "SetLinkDefaultRoute"}));
        for (const ResolvedStandIn::Call& call : m_resolved.calls())
            QCOMPARE(call.arguments.value(0).toInt(), m_linkIndex);
        const auto sent = servers(m_resolved.calls()[0].arguments.value(1));
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent[0], qMakePair(2, QByteArray("\x0a\xd1\x00\x01", 4)));
        // Family 10 is AF_INET6 on Linux, with an address of 16 bytes.
        QCOMPARE(sent[1].first, 10);
        QCOMPARE(sent[1].second.size(), 16);
        QList<QPair<QString, bool>> expected{{"corp.example", false}};
        // Only the full tunnel adds the root domain as a routing domain, which draws all names to
        // the link.
        if (defaultRoute)
            expected << qMakePair(QStringLiteral("."), true);
        QCOMPARE(domains(m_resolved.calls()[1].arguments.value(1)), expected);
        QCOMPARE(m_resolved.calls()[2].arguments.value(1).toBool(), defaultRoute);
        QCOMPARE(readFile("/etc/resolv.conf"), kOriginal);

        // resolved starts again: it has forgotten the link, which gets its DNS anew.
        m_resolved.clear();
        // Releasing and retaking the name is what a restart looks like on the bus. No apply()
        // follows here: the existing object has to react to the new owner by itself, and
        // QTRY_COMPARE keeps the event loop running meanwhile.
        resolvedRuns(false);
        resolvedRuns(true);
        QTRY_COMPARE(m_resolved.members(),
                     (QStringList{"SetLinkDNS", "SetLinkDomains", "SetLinkDefaultRoute"}));

        m_resolved.clear();
        QVERIFY2(dns.revert(error), qPrintable(error.text));
        // One RevertLink undoes all three settings of the link.
        QCOMPARE(m_resolved.members(), QStringList{"RevertLink"});
        QCOMPARE(m_resolved.calls()[0].arguments.value(0).toInt(), m_linkIndex);
        // Nothing left for a later run.
        m_resolved.clear();
        QVERIFY(platform::TunnelDns::revertLeftovers(m_state, error));
        QVERIFY(m_resolved.calls().isEmpty());
    }

    void resolvedLeftoversAfterACrash()
    {
        resolvedRuns(true);
        platform::Error error;
        {
            // The block ends the object without revert(), leaving only the state folder. If the
            // destructor took the DNS back itself, its call would be cleared below and the
            // RevertLink expected afterwards would be missing.
            platform::TunnelDns dns(m_state);
            QVERIFY2(dns.apply(settings(), error), qPrintable(error.text));
            // Gone without its revert, as in a crash.
        }
        m_resolved.clear();
        QVERIFY2(platform::TunnelDns::revertLeftovers(m_state, error), qPrintable(error.text));
        QCOMPARE(m_resolved.members(), QStringList{"RevertLink"});
    }

    // Without resolved and resolvconf: /etc/resolv.conf, rewritten in place and put back byte for byte.
    void resolvConfFile()
    {
        // Earlier rows leave the name registered, so it has to be released for the file to be
        // chosen.
        resolvedRuns(false);
        platform::Error error;
        platform::TunnelDns dns(m_state);
        QVERIFY2(dns.apply(settings(), error), qPrintable(error.text));
        QCOMPARE(dns.method(), platform::TunnelDns::Method::ResolvConfFile);
        const QByteArray written = readFile("/etc/resolv.conf");
        // The servers keep the order of the settings, and the leading line break requires some
        // line of text before them.
        QVERIFY2(written.contains("\nnameserver 10.209.0.1\nnameserver fd00::53\nsearch corp.example\n"),
                 written.constData());
        QVERIFY(!written.contains("192.0.2.53"));
        // A second up event (openvpn restarted) keeps the machine's original, not ours.
        QVERIFY2(dns.apply(settings(), error), qPrintable(error.text));
        QVERIFY2(dns.revert(error), qPrintable(error.text));
        QCOMPARE(readFile("/etc/resolv.conf"), kOriginal);
        // A record left behind would make a later revertLeftovers() act on a tunnel that was
        // already taken back.
        QCOMPARE(QDir(m_state).entryList(QDir::Files), QStringList());
    }

    void resolvConfFileAfterACrash_data()
    {
        QTest::addColumn<bool>("changedMeanwhile");
        QTest::newRow("ours still there: the original comes back") << false;
        QTest::newRow("changed by someone else since: left as it is") << true;
    }
    void resolvConfFileAfterACrash()
    {
        QFETCH(bool, changedMeanwhile);
        resolvedRuns(false);
        platform::Error error;
        {
            platform::TunnelDns dns(m_state);
            QVERIFY2(dns.apply(settings(), error), qPrintable(error.text));
        }
        const QByteArray other = "nameserver 198.51.100.1\n";
        if (changedMeanwhile)
            QVERIFY(writeFile("/etc/resolv.conf", other));
        QVERIFY2(platform::TunnelDns::revertLeftovers(m_state, error), qPrintable(error.text));
        QCOMPARE(readFile("/etc/resolv.conf"), changedMeanwhile ? other : kOriginal);
        // The record goes in both cases, so the decision is not taken again at the next start.
        QCOMPARE(QDir(m_state).entryList(QDir::Files), QStringList());
    }

    // resolvconf installed (a stand-in script that records its calls), resolved not running.
    void resolvconfWhenInstalled()
    {
        resolvedRuns(false);
        const QString record = m_dir.filePath("resolvconf.calls");
        const QString script = m_dir.filePath("bin/resolvconf");
        // Appends one line with the arguments and then the standard input. cat needs its full path
        // because PATH holds only the test's bin folder, while echo is built into the shell.
        QVERIFY(writeFile(
            script,
            QStringLiteral("#!/bin/sh\necho \"$@\" >> %1\n/bin/cat >> %1\n").arg(record).toLocal8Bit()));
        QVERIFY(QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner));
        platform::Error error;
        platform::TunnelDns dns(m_state);
        QVERIFY2(dns.apply(settings(), error), qPrintable(error.text));
        QCOMPARE(dns.method(), platform::TunnelDns::Method::Resolvconf);
        QVERIFY2(dns.revert(error), qPrintable(error.text));
        // Two calls in one record: "-a" with three lines on its standard input, then "-d" with
        // nothing on it.
        QCOMPARE(readFile(record), QByteArray("-a dvtun0.dravik\nnameserver 10.209.0.1\nnameserver fd00::53\n"
                                              "search corp.example\n-d dvtun0.dravik -f\n"));
        QCOMPARE(readFile("/etc/resolv.conf"), kOriginal);
        // The folder is on PATH for the rows that follow, which would otherwise find this
        // resolvconf.
        QFile::remove(script);
    }

    // Where systemd-resolved is installed but stopped, `resolvconf` is often resolvectl under that name,
    // which fails without resolved: the file is used instead.
    void resolvectlUnderTheNameOfResolvconf()
    {
        resolvedRuns(false);
        const QString record = m_dir.filePath("resolvectl.calls");
        const QString resolvectl = m_dir.filePath("bin/resolvectl");
        const QString resolvconf = m_dir.filePath("bin/resolvconf");
        QVERIFY(writeFile(
            resolvectl, QStringLiteral("#!/bin/sh\necho \"$@\" >> %1\nexit 1\n").arg(record).toLocal8Bit()));
        QVERIFY(QFile::setPermissions(resolvectl, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner));
        // A symbolic link, so the name resolvconf leads to a file called resolvectl.
        QVERIFY(QFile::link(resolvectl, resolvconf));
        platform::Error error;
        platform::TunnelDns dns(m_state);
        QVERIFY2(dns.apply(settings(), error), qPrintable(error.text));
        QCOMPARE(dns.method(), platform::TunnelDns::Method::ResolvConfFile);
        QVERIFY2(dns.revert(error), qPrintable(error.text));
        QCOMPARE(readFile("/etc/resolv.conf"), kOriginal);
        QVERIFY(!QFile::exists(record));
        QFile::remove(resolvconf);
        QFile::remove(resolvectl);
    }
};

QTEST_GUILESS_MAIN(TestTunnelDns)
#include "tst_tunneldns.moc"
