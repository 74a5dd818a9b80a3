#include "platform/DescriptorStore.h"

#include <QtTest>

// Only systemd's own units keep descriptors in its store: a notification socket without the unit's
// invocation ID (systemd-nspawn's payload, a process that inherited the socket) keeps nothing, and
// the service says so without an attempt that must fail.
class TestDescriptorStore : public QObject
{
    Q_OBJECT

private slots:
    void onlyAUnitOfSystemdKeepsDescriptors_data()
    {
        QTest::addColumn<QByteArray>("notifySocket");
        QTest::addColumn<QByteArray>("invocationId");
        QTest::addColumn<bool>("available");
        QTest::newRow("a unit of systemd")
            << QByteArray("/run/systemd/notify") << QByteArray("0123456789abcdef0123456789abcdef") << true;
        QTest::newRow("systemd-nspawn's payload") << QByteArray("/run/host/notify") << QByteArray() << false;
        QTest::newRow("no manager") << QByteArray() << QByteArray() << false;
        QTest::newRow("an invocation ID alone")
            << QByteArray() << QByteArray("0123456789abcdef0123456789abcdef") << false;
    }

    void onlyAUnitOfSystemdKeepsDescriptors()
    {
        QFETCH(QByteArray, notifySocket);
        QFETCH(QByteArray, invocationId);
        QFETCH(bool, available);
        const auto set = [](const char* name, const QByteArray& value) {
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value);
        };
        set("NOTIFY_SOCKET", notifySocket);
        set("INVOCATION_ID", invocationId);
        QCOMPARE(platform::DescriptorStore::available(), available);
        if (!available) {
            platform::Error error;
            QVERIFY(!platform::DescriptorStore::put(QStringLiteral("session"), "bytes", error));
            QCOMPARE(error.text, QStringLiteral("no service manager keeps descriptors for this process"));
        }
        qunsetenv("NOTIFY_SOCKET");
        qunsetenv("INVOCATION_ID");
    }
};

QTEST_GUILESS_MAIN(TestDescriptorStore)
#include "tst_descriptorstore.moc"
