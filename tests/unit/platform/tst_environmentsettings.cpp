/*
 * Runs every listed environment setting through three states (unset, set to the empty string, set
 * to a value) and checks its name, its value and its start-up log line. The table-driven test
 * passes in a lookup function instead of touching the process environment, and the completeness
 * test reads only the static list. The last test works on the real environment, because the
 * logging call takes no lookup. A new setting needs a row in the table and a higher count in the
 * completeness test.
 */
#include "LogCapture.h"
#include "platform/EnvironmentSettings.h"

#include <QtTest>

using platform::Setting;

// Lets Setting be stored in a QVariant, which addColumn and QFETCH rely on.
Q_DECLARE_METATYPE(Setting)

// Every environment variable that the program reads, as the one reader of them sees it: unset, set
// to "" and set to a value, and which of them start-up logs.
class TestEnvironmentSettings : public QObject
{
    Q_OBJECT

    static platform::EnvironmentLookup lookup(const char* name, const QByteArray& value)
    {
        // The name is copied and captured by value, so the returned function does not depend on
        // the caller's pointer. The comparison with it is then by characters, not by address.
        const QByteArray wanted(name);
        return [wanted, value](const char* asked) { return wanted == asked ? value : QByteArray(); };
    }

private slots:
    void everySetting_data()
    {
        QTest::addColumn<Setting>("setting");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("logged");

        // The variable's name doubles as the row's tag, so a failure report says which variable is
        // wrong.
        const auto row = [](Setting setting, const char* name, bool logged) {
            QTest::newRow(name) << setting << QString::fromLatin1(name) << logged;
        };
        row(Setting::BackendUrl, "DRAVIK_BACKEND_URL", true);
        row(Setting::BackendCa, "DRAVIK_BACKEND_CA", true);
        row(Setting::CommonAppData, "DRAVIK_COMMON_APPDATA", true);
        row(Setting::TestCredentialMapping, "DRAVIK_TEST_CREDENTIAL_MAPPING", true);
        row(Setting::TestSystemdUnitDir, "DRAVIK_TEST_SYSTEMD_UNIT_DIR", true);
        row(Setting::TestSystemctl, "DRAVIK_TEST_SYSTEMCTL", true);
        row(Setting::TestGroupadd, "DRAVIK_TEST_GROUPADD", true);
        row(Setting::TestPackageUnitDirs, "DRAVIK_TEST_PACKAGE_UNIT_DIRS", true);
        row(Setting::XdgDataHome, "XDG_DATA_HOME", true);
        row(Setting::XdgConfigHome, "XDG_CONFIG_HOME", true);
        // With false the setting is still read like the others, but startupSettingLines must give
        // no line for it even when it holds a value.
        row(Setting::Home, "HOME", false);
        row(Setting::Path, "PATH", true);
        row(Setting::StateDirectory, "STATE_DIRECTORY", false);
        row(Setting::JournalStream, "JOURNAL_STREAM", false);
        row(Setting::InvocationId, "INVOCATION_ID", false);
        row(Setting::NotifySocket, "NOTIFY_SOCKET", false);
        row(Setting::QtExcludeGenericBearer, "QT_EXCLUDE_GENERIC_BEARER", false);
    }

    void everySetting()
    {
        QFETCH(Setting, setting);
        QFETCH(QString, name);
        QFETCH(bool, logged);
        QCOMPARE(QString::fromLatin1(platform::settingName(setting)), name);
        const QByteArray key = name.toLatin1();

        // This lookup answers only to the name "", so a real name gets a null QByteArray, which
        // stands for unset.
        const platform::EnvironmentLookup unset = lookup("", QByteArray());
        QCOMPARE(platform::settingValue(setting, unset), QString());
        QVERIFY(!platform::settingIsSet(setting, unset));
        QVERIFY(!platform::settingIsPresent(setting, unset));
        QCOMPARE(platform::startupSettingLines(unset), QStringList());

        // QByteArray("") is empty but not null. Only settingIsPresent tells the two apart; the
        // value, settingIsSet and the log lines must come out the same as for an unset variable.
        const platform::EnvironmentLookup empty = lookup(key.constData(), QByteArray(""));
        QCOMPARE(platform::settingValue(setting, empty), QString());
        QVERIFY(!platform::settingIsSet(setting, empty));
        QVERIFY(platform::settingIsPresent(setting, empty));
        QCOMPARE(platform::startupSettingLines(empty), QStringList());

        // The space and the ü show that the value is decoded whole, neither cut at the blank nor
        // garbled.
        const platform::EnvironmentLookup set = lookup(key.constData(), "/srv/dev ü");
        QCOMPARE(platform::settingValue(setting, set), QStringLiteral("/srv/dev ü"));
        QVERIFY(platform::settingIsSet(setting, set));
        QVERIFY(platform::settingIsPresent(setting, set));
        QCOMPARE(platform::startupSettingLines(set),
                 logged ? QStringList{QStringLiteral("Development setting ") + name + " = /srv/dev ü"}
                        : QStringList());
    }

    // The table above covers the whole list, and the list names each setting once.
    void listIsComplete()
    {
        QSet<QString> names;
        QSet<int> settings;
        for (const platform::SettingDescription& description : platform::allSettings()) {
            names.insert(QString::fromLatin1(description.name));
            settings.insert(int(description.setting));
        }
        // A set drops duplicates, so a name or an enum value listed twice makes it smaller than
        // the list.
        QCOMPARE(names.size(), platform::allSettings().size());
        QCOMPARE(settings.size(), platform::allSettings().size());
        // Equals the number of rows in everySetting_data(), so a setting added to the list without
        // a row there is noticed.
        QCOMPARE(platform::allSettings().size(), 17);
    }

    // Start-up logs each set setting once at INFO, in the list's order, from the real environment.
    void startUpLogsTheSetOnesOnce()
    {
        // PATH stays as it is and is read only to build the expected line. The XDG variables are
        // removed because they would add lines of their own when set.
        const QByteArray path = qgetenv("PATH");
        const QByteArray xdgData = qgetenv("XDG_DATA_HOME");
        const QByteArray xdgConfig = qgetenv("XDG_CONFIG_HOME");
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
        for (const platform::SettingDescription& description : platform::allSettings()) {
            if (QByteArray(description.name).startsWith("DRAVIK_"))
                qunsetenv(description.name);
        }
        // Set in the opposite order to the expected lines, so the log must follow the list and not
        // the order of setting. The empty third variable must give no line.
        qputenv("DRAVIK_TEST_SYSTEMCTL", "/tmp/fake systemctl");
        qputenv("DRAVIK_BACKEND_URL", "https://127.0.0.1:8443");
        qputenv("DRAVIK_COMMON_APPDATA", "");

        LogCapture log;
        platform::logStartupSettings();
        QCOMPARE(log.entries(),
                 (QStringList{"INFO: Development setting DRAVIK_BACKEND_URL = https://127.0.0.1:8443",
                              "INFO: Development setting DRAVIK_TEST_SYSTEMCTL = /tmp/fake systemctl",
                              "INFO: Development setting PATH = " + QString::fromLocal8Bit(path)}));

        qunsetenv("DRAVIK_TEST_SYSTEMCTL");
        qunsetenv("DRAVIK_BACKEND_URL");
        qunsetenv("DRAVIK_COMMON_APPDATA");
        // isNull() and not isEmpty(): a variable that was set to "" is put back as empty, and one
        // that was unset stays unset.
        if (!xdgData.isNull())
            qputenv("XDG_DATA_HOME", xdgData);
        if (!xdgConfig.isNull())
            qputenv("XDG_CONFIG_HOME", xdgConfig);
    }
};

QTEST_GUILESS_MAIN(TestEnvironmentSettings)
#include "tst_environmentsettings.moc"
