/*
 * Exports a set of status values on a private bus and reads them back as a client, both through
 * StatusClient and with raw D-Bus calls. The bus is started once, while init() and cleanup() make
 * and destroy the export around each test, so every test begins with the values of sample().
 * Exporter and readers live in the same thread, so calls and signals depend on the event loop
 * running. Covered are value types, refusals, introspection, change signals and a service that
 * goes away.
 */
#include "PrivateSystemBus.h"
#include "platform/StatusClient.h"
#include "platform/StatusExport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

// The status on a bus of the test's own, read by a second connection as another program would: the
// values with their types, what the object answers and refuses, the change signal, and the reasons
// a reader gets when there is nothing to read.
class TestStatusBus : public QObject
{
    Q_OBJECT

    PrivateSystemBus m_bus;
    // Made by init() and destroyed by cleanup(); a test may reset it earlier to take the service
    // off the bus.
    std::unique_ptr<platform::StatusExport> m_export;

    // The C++ type of each value decides its D-Bus type: 2u is sent as u, the ull values as t and
    // -1 as i. Dropping a suffix would change what introspection reports.
    static QVariantMap sample()
    {
        return {{"State", QStringLiteral("CONNECTED")},
                {"Blocked", true},
                {"User", -1},
                {"Restarts", QVariant::fromValue(2u)},
                {"Since", QVariant::fromValue(1748779200000000ull)},
                {"Servers", QStringList{"10.208.0.1", "fd00::1"}},
                {"LastPoll", QVariant::fromValue(0ull)}};
    }

    // One call to the status object over a connection of the reader's.
    QDBusMessage call(const QString& interface, const QString& member, const QVariantList& arguments)
    {
        // Connecting again under the same name gives back the open connection, so "reader" is
        // opened only once and stays separate from the exporter's.
        QDBusConnection reader = QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("reader"));
        QDBusMessage message =
            QDBusMessage::createMethodCall(QLatin1String(platform::kStatusBusName),
                                           QLatin1String(platform::kStatusObjectPath), interface, member);
        message.setArguments(arguments);
        // With the event loop running: the object answers from this very thread.
        return reader.call(message, QDBus::BlockWithGui, 5000);
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("needs dbus-daemon");
        QString error;
        QVERIFY2(m_bus.start(error), qPrintable(error));
    }

    void init()
    {
        // LastPoll is passed as a quiet value, one that can be read but whose changes are not
        // announced. The test for a returning service also calls this function directly.
        m_export = std::make_unique<platform::StatusExport>();
        platform::Error error;
        QVERIFY2(m_export->start(sample(), {"LastPoll"}, error), qPrintable(error.text));
        QVERIFY(m_export->isExported());
    }

    void cleanup() { m_export.reset(); }

    void valuesReadBackWithTheirTypes()
    {
        platform::StatusClient client(m_bus.address());
        QVariantMap values;
        platform::Error error;
        QVERIFY2(client.readAll(values, error), qPrintable(error.text));
        QCOMPARE(values, sample());
        // QVariant's comparison may convert between number types, so an int 2 could equal an
        // unsigned 2. The type of each value is therefore compared on its own.
        for (const QString& name : values.keys())
            QCOMPARE(values.value(name).userType(), sample().value(name).userType());
    }

    void answersAndRefusals_data()
    {
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QString>("member");
        QTest::addColumn<QVariantList>("arguments");
        // The error's name, or empty for a reply.
        QTest::addColumn<QString>("errorName");
        const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
        const QString ours = QLatin1String(platform::kStatusInterface);
        QTest::newRow("Get") << properties << "Get" << QVariantList{ours, "State"} << "";
        QTest::newRow("Get, no such value") << properties << "Get" << QVariantList{ours, "Nothing"}
                                            << "org.freedesktop.DBus.Error.UnknownProperty";
        // An interface the object does not have gives UnknownProperty on Get, but UnknownInterface
        // on GetAll in the row further down.
        QTest::newRow("Get, another interface") << properties << "Get" << QVariantList{"org.example", "State"}
                                                << "org.freedesktop.DBus.Error.UnknownProperty";
        // QDBusVariant makes the last argument a D-Bus variant, giving Set its proper signature
        // ssv. A bare string would be sent as sss.
        QTest::newRow("Set is refused")
            << properties << "Set"
            << QVariantList{ours, "State", QVariant::fromValue(QDBusVariant("STOPPED"))}
            << "org.freedesktop.DBus.Error.PropertyReadOnly";
        QTest::newRow("GetAll, another interface") << properties << "GetAll" << QVariantList{"org.example"}
                                                   << "org.freedesktop.DBus.Error.UnknownInterface";
        // The object's own interface offers values only, so a method call on it must be refused.
        QTest::newRow("a method of its own")
            << ours << "Disconnect" << QVariantList{} << "org.freedesktop.DBus.Error.UnknownMethod";
    }

    void answersAndRefusals()
    {
        QFETCH(QString, interface);
        QFETCH(QString, member);
        QFETCH(QVariantList, arguments);
        QFETCH(QString, errorName);
        const QDBusMessage reply = call(interface, member, arguments);
        // errorName() is empty for an ordinary reply, so this one comparison serves both the
        // answered and the refused rows.
        QCOMPARE(reply.errorName(), errorName);
        // Get returns its value wrapped in a variant. If the reply had no argument, value(0) would
        // give an invalid QVariant and the comparison would fail without a crash.
        if (errorName.isEmpty())
            QCOMPARE(reply.arguments().value(0).value<QDBusVariant>().variant().toString(),
                     QStringLiteral("CONNECTED"));
        // Nothing was changed by any of it.
        platform::StatusClient client(m_bus.address());
        QVariantMap values;
        platform::Error error;
        QVERIFY(client.readAll(values, error));
        QCOMPARE(values, sample());
    }

    void introspectionNamesTypesAndTheQuietValue()
    {
        const QDBusMessage reply =
            call(QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"), {});
        const QString xml = reply.arguments().value(0).toString();
        QVERIFY2(xml.contains(QStringLiteral("<interface name=\"%1\">").arg(platform::kStatusInterface)),
                 qPrintable(xml));
        // Each entry is searched for separately, so the order of the properties does not matter.
        // The LastPoll entry spans a line break and its indentation, so a change in the layout of
        // the XML breaks it.
        for (const char* line :
             {"<property name=\"State\" type=\"s\" access=\"read\"/>",
              "<property name=\"Blocked\" type=\"b\" access=\"read\"/>",
              "<property name=\"User\" type=\"i\" access=\"read\"/>",
              "<property name=\"Restarts\" type=\"u\" access=\"read\"/>",
              "<property name=\"Since\" type=\"t\" access=\"read\"/>",
              "<property name=\"Servers\" type=\"as\" access=\"read\"/>",
              "<property name=\"LastPoll\" type=\"t\" access=\"read\">\n      <annotation "
              "name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\"/>"})
            QVERIFY2(xml.contains(QLatin1String(line)), line);
    }

    // One signal per update with the announced values that changed, at once; the quiet one and
    // unchanged ones are read, not announced.
    void changesAreAnnounced()
    {
        platform::StatusClient client(m_bus.address());
        QSignalSpy changed(&client, &platform::StatusClient::sig_changed);
        platform::Error error;
        // Following has to succeed before the first update, or the signal would be sent with
        // nobody listening.
        QVERIFY2(client.follow(error), qPrintable(error.text));

        // Of these four only State may be announced: Blocked keeps its value, LastPoll is quiet
        // and Unknown was not among the values given to start().
        m_export->update({{"State", QStringLiteral("RECONNECTING")},
                          {"Blocked", true},
                          {"LastPoll", QVariant::fromValue(5ull)},
                          {"Unknown", 1}});
        QVERIFY(changed.wait(5000));
        // takeFirst() also empties the spy, so the later checks count from zero.
        QCOMPARE(changed.takeFirst().at(0).toMap(), (QVariantMap{{"State", QStringLiteral("RECONNECTING")}}));

        // This update must send nothing. If it did, its signal would come before the one for
        // Servers and fail the next comparison.
        m_export->update({{"LastPoll", QVariant::fromValue(6ull)}});
        m_export->update({{"Servers", QStringList{"10.208.0.1"}}});
        QVERIFY(changed.wait(5000));
        QCOMPARE(changed.takeFirst().at(0).toMap(), (QVariantMap{{"Servers", QStringList{"10.208.0.1"}}}));
        // The absence of a signal can only be shown by waiting, so a stray one gets 200 ms to
        // arrive.
        QTest::qWait(200);
        QCOMPARE(changed.count(), 0);

        QVariantMap values;
        QVERIFY(client.readAll(values, error));
        // The quiet value was changed to 5 and then to 6 without a signal, yet a read must give
        // the latest one.
        QCOMPARE(values.value("LastPoll").toULongLong(), 6ull);
    }

    void aReaderIsToldWhenTheServiceGoesAndComes()
    {
        platform::StatusClient client(m_bus.address());
        QSignalSpy present(&client, &platform::StatusClient::sig_present);
        platform::Error error;
        QVERIFY(client.follow(error));
        // Destroying the export makes its bus name disappear, which the follower must report as
        // false without being asked.
        m_export.reset();
        QVERIFY(present.wait(5000));
        QCOMPARE(present.takeFirst().at(0).toBool(), false);
        QVariantMap values;
        // Reading must now fail with a reason that names the missing service, not with an empty
        // set of values that looks like success.
        QVERIFY(!client.readAll(values, error));
        QCOMPARE(error.text, QStringLiteral("the service is not on the system bus (nothing owns %1)")
                                 .arg(platform::kStatusBusName));
        // Puts a new export under the same name. The client is not told to follow again, so its
        // first follow() must last through the absence.
        init();
        QVERIFY(present.wait(5000));
        QCOMPARE(present.takeFirst().at(0).toBool(), true);
    }

    void noBusToRead()
    {
        // Nothing listens at this path. Constructing the client reports no error; it is readAll()
        // and follow() that must fail, the former with a text that starts with the reason.
        platform::StatusClient client(QStringLiteral("unix:path=/nonexistent/system_bus_socket"));
        QVariantMap values;
        platform::Error error;
        QVERIFY(!client.readAll(values, error));
        QVERIFY2(error.text.startsWith(QLatin1String("no system bus (")), qPrintable(error.text));
        QVERIFY(!client.follow(error));
    }
};

// Runs the tests under a QCoreApplication, which provides the event loop that D-Bus needs without
// requiring a display.
QTEST_GUILESS_MAIN(TestStatusBus)
#include "tst_statusbus.moc"
