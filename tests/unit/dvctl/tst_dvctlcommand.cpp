/*
 * Checks how dvctl turns its command-line arguments into one protocol line, or into an error text
 * when it refuses them. Both tables feed DvctlCommand::parse() directly, so neither a service nor
 * a socket is involved, and the process id is passed in as a number, which keeps the INITIALIZE
 * line predictable. The last two cases cover write-credentials: first what the parser hands on,
 * then what CredentialWriter::write() does when a shared memory object already stands under its
 * name. That last case works on a real object in /dev/shm and is skipped without root.
 */
#include "CredentialWriter.h"
#include "DvctlCommand.h"
#include "platform/SharedMapping.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// dvctl's arguments and the protocol lines they become.
class TestDvctlCommand : public QObject
{
    Q_OBJECT
private slots:
    void lines_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("stayMs");

        // "cGFzcw==" is "pass", "ZHZjdGw=" is "dvctl"; 4242 is the process id given below.
        QTest::newRow("init") << QStringList{"init", "1", "2", "pass"}
                              << "INITIALIZE/1/2/cGFzcw==/ZHZjdGw=/4242" << 0;
        QTest::newRow("init, utf-8 password") << QStringList{"init", "1", "2", QString::fromUtf8("äö")}
                                              << "INITIALIZE/1/2/w6TDtg==/ZHZjdGw=/4242" << 0;
        QTest::newRow("connect") << QStringList{"connect", "127.0.0.1"} << "CONNECT_TO_VPN/127.0.0.1" << 0;
        QTest::newRow("disconnect") << QStringList{"disconnect"} << "DISCONNECT_FROM_VPN" << 0;
        QTest::newRow("terminate") << QStringList{"terminate"} << "TERMINATE_SESSION" << 0;
        QTest::newRow("force-update") << QStringList{"force-update"} << "FORCE_UPDATE_NOW" << 0;
        // --stay counts seconds and stayMs holds milliseconds, so 5 becomes 5000. Without the
        // option it is 0, as in the rows above.
        QTest::newRow("ping, staying") << QStringList{"--stay", "5", "ping"} << "PING" << 5000;
        QTest::newRow("port and stay")
            << QStringList{"--port", "9000", "--stay", "1", "disconnect"} << "DISCONNECT_FROM_VPN" << 1000;
    }

    void lines()
    {
        QFETCH(QStringList, arguments);
        const DvctlCommand command = DvctlCommand::parse(arguments, 4242);
        // The error text is compared first, so arguments refused by mistake show the parser's own
        // message instead of just a wrong kind.
        QCOMPARE(command.error, QString());
        QCOMPARE(int(command.kind), int(DvctlCommand::Kind::SendLine));
        QTEST(command.line, "line");
        QTEST(command.stayMs, "stayMs");
    }

    void refused_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");

        QTest::newRow("nothing") << QStringList{} << "no command";
        QTest::newRow("unknown") << QStringList{"up"} << "unknown command up";
        QTest::newRow("unknown option") << QStringList{"--fast", "ping"} << "unknown option --fast";
        QTest::newRow("stay without number")
            << QStringList{"--stay", "x", "ping"} << "--stay takes a number of seconds";
        // TCP ports end at 65535, so 70000 is a number but not a port.
        QTest::newRow("port out of range")
            << QStringList{"--port", "70000", "ping"} << "--port takes a TCP port";
        QTest::newRow("ping with argument") << QStringList{"ping", "x"} << "ping takes no arguments";
        QTest::newRow("connect without address")
            << QStringList{"connect"} << "connect takes the VPN server address";
        // '/' separates the fields of a protocol line, so this address would read as two fields.
        QTest::newRow("address with separator")
            << QStringList{"connect", "a/b"} << "the address must not be empty or contain '/' or a line end";
        // A line feed would end CONNECT_TO_VPN early and make the rest a PING line of its own.
        QTest::newRow("address with line end")
            << QStringList{"connect", "a\nPING"}
            << "the address must not be empty or contain '/' or a line end";
        QTest::newRow("init, two values")
            << QStringList{"init", "1", "2"} << "init takes USER CLIENT PASSWORD";
        QTest::newRow("init, user not a number")
            << QStringList{"init", "me", "2", "p"} << "USER and CLIENT are decimal numbers";
        // All digits, but too large for 32 bits: the range counts as well as the form.
        QTest::newRow("init, client out of range")
            << QStringList{"init", "1", "99999999999", "p"} << "USER and CLIENT are decimal numbers";
        QTest::newRow("init, negative client")
            << QStringList{"init", "1", "-2", "p"} << "USER and CLIENT are decimal numbers";
        QTest::newRow("init, empty password")
            << QStringList{"init", "1", "2", ""} << "the password must not be empty";
        // Base64 of "???" is "Pz8/".
        QTest::newRow("init, password whose Base64 holds '/'")
            << QStringList{"init", "1", "2", "???"}
            << "this password cannot be sent: its Base64 form contains '/'";
    }

    void refused()
    {
        QFETCH(QStringList, arguments);
        const DvctlCommand command = DvctlCommand::parse(arguments, 1);
        QCOMPARE(int(command.kind), int(DvctlCommand::Kind::Invalid));
        QTEST(command.error, "error");
    }

    void writeCredentialsKeepsThePasswordForTheBlock()
    {
        // The block is not a protocol line: a Base64 form with '/' is fine there.
        const DvctlCommand command = DvctlCommand::parse({"write-credentials", "3", "7", "???"}, 1);
        QCOMPARE(int(command.kind), int(DvctlCommand::Kind::WriteCredentials));
        QCOMPARE(command.userId, QStringLiteral("3"));
        QCOMPARE(command.clientId, QStringLiteral("7"));
        QCOMPARE(command.password, QStringLiteral("???"));
    }

    // An object that another user made world-writable before dvctl ran never receives the password.
    void writeCredentialsReplacesAPlantedObject()
    {
        // Giving the object to another user with fchown() takes root.
        if (::geteuid() != 0)
            QSKIP("planting an object of another user needs root");
        // The process id in the name keeps test runs side by side away from each other's object.
        const QString name = QStringLiteral("DravikTestDvctl-%1").arg(QCoreApplication::applicationPid());
        const QByteArray path = "/" + name.toUtf8();
        ::shm_unlink(path.constData());
        // O_EXCL fails if the name still exists, so the descriptor surely belongs to an object
        // made here.
        const int planted = ::shm_open(path.constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
        QVERIFY(planted >= 0);
        QCOMPARE(::ftruncate(planted, 8058), 0);
        // fchmod() sets the mode exactly, whereas the umask would take bits off a mode given to
        // shm_open().
        QCOMPARE(::fchmod(planted, 0666), 0);
        QCOMPARE(::fchown(planted, 65534, 65534), 0);

        QString error;
        QVERIFY2(CredentialWriter::write(name, "3", "7", "top-secret", error), qPrintable(error));
        QByteArray seen(8058, '\0');
        // The descriptor stays tied to the planted object even when its name is removed or given
        // to a new one, so this reads what the other user would see.
        QCOMPARE(::pread(planted, seen.data(), size_t(seen.size()), 0), ssize_t(seen.size()));
        ::close(planted);
        // ftruncate() fills a new object with zeros, so one differing byte means that something
        // was written into it.
        QCOMPARE(seen, QByteArray(8058, '\0'));

        struct stat info = {};
        QCOMPARE(::stat(QByteArray("/dev/shm" + path).constData(), &info), 0);
        // The mask cuts off the file type bits and leaves the permissions to compare.
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
        QCOMPARE(info.st_uid, ::geteuid());
        // Shared memory objects outlive the process that made them.
        platform::removeNamedMapping(name);
    }
};

QTEST_GUILESS_MAIN(TestDvctlCommand)
#include "tst_dvctlcommand.moc"
