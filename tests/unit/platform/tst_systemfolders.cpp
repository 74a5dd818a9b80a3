/*
 * Feeds made-up environments to the folder functions of platform and compares their answers. The
 * functions take the environment as a lookup callback, so each row supplies its own map and the
 * variables of the test process need not be touched. One test body asks for the per-user folder,
 * the common folder and the state folder, all through the same lookup.
 */
#include "platform/SystemFolders.h"

#include <QtTest>

using Env = QMap<QString, QString>;

// Where the service's folders lie, from the environment it finds: a user's session, a system
// service without HOME, and the development settings.
class TestSystemFolders : public QObject
{
    Q_OBJECT

    static platform::EnvironmentLookup lookup(const Env& values)
    {
        // The map is captured by value, so the lookup stays usable after the caller's map is gone.
        // A name that is not in the map gives an empty array, so unset and empty variables look
        // the same.
        return [values](const char* name) { return values.value(QLatin1String(name)).toLocal8Bit(); };
    }

private slots:
    void folders_data()
    {
        QTest::addColumn<Env>("environment");
        QTest::addColumn<QString>("perUser");
        QTest::addColumn<QString>("common");
        QTest::addColumn<QString>("state");

        QTest::newRow("user session") << Env{{"HOME", "/home/ann"}} << "/home/ann/.local/share"
                                      << "/var/lib"
                                      << "";
        QTest::newRow("XDG_DATA_HOME")
            << Env{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/data/ann"}} << "/data/ann"
            << "/var/lib"
            << "";
        // The XDG rules count only absolute paths, so the value is treated as unset and HOME
        // decides.
        QTest::newRow("relative XDG_DATA_HOME is ignored")
            << Env{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "data"}} << "/home/ann/.local/share"
            << "/var/lib"
            << "";
        // systemd gives a unit without User= no HOME: the service's own folder stands in.
        QTest::newRow("system service") << Env{{"STATE_DIRECTORY", "/var/lib/Dravik"}} << "/var/lib"
                                        << "/var/lib"
                                        << "/var/lib/Dravik";
        // systemd joins several state folders with colons; the first one is taken.
        QTest::newRow("system service, several state folders")
            << Env{{"STATE_DIRECTORY", "/var/lib/Dravik:/var/lib/other"}} << "/var/lib"
            << "/var/lib"
            << "/var/lib/Dravik";
        QTest::newRow("nothing set") << Env{} << "/var/lib"
                                     << "/var/lib"
                                     << "";
        // With the relative value ignored there is no HOME to fall back on either, so the common
        // folder is the answer.
        QTest::newRow("only a relative XDG_DATA_HOME") << Env{{"XDG_DATA_HOME", "data"}} << "/var/lib"
                                                       << "/var/lib"
                                                       << "";
        // The setting moves the common folder, and without HOME the per-user folder follows it.
        QTest::newRow("development common folder, no HOME")
            << Env{{"DRAVIK_COMMON_APPDATA", "/srv/dev"}} << "/srv/dev"
            << "/srv/dev"
            << "";
        // HOME still decides the per-user folder, so only the common one moves.
        QTest::newRow("development common folder with HOME")
            << Env{{"DRAVIK_COMMON_APPDATA", "/srv/dev"}, {"HOME", "/root"}} << "/root/.local/share"
            << "/srv/dev"
            << "";
        // An unusable value gives the same empty answer as no value.
        QTest::newRow("relative state folder is ignored") << Env{{"STATE_DIRECTORY", "Dravik"}} << "/var/lib"
                                                          << "/var/lib"
                                                          << "";
    }

    void folders()
    {
        QFETCH(Env, environment);
        QFETCH(QString, perUser);
        QFETCH(QString, common);
        QFETCH(QString, state);
        const platform::EnvironmentLookup env = lookup(environment);
        QString path;
        // Both calls write to the same variable, so the second has to overwrite what the first
        // left there.
        QVERIFY(platform::roamingAppDataFolder(path, env));
        QCOMPARE(path, perUser);
        QVERIFY(platform::commonAppDataFolder(path, env));
        QCOMPARE(path, common);
        QCOMPARE(platform::serviceStateFolder(env), state);
    }
};

QTEST_GUILESS_MAIN(TestSystemFolders)
#include "tst_systemfolders.moc"
