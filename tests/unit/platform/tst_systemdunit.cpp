/*
 * Checks the unit text that SystemdUnit::text builds from an executable, a description, an account
 * and a documentation address. One table gives input that must yield certain lines, another gives
 * input that must be refused with an error. The text and the error come back through the last two
 * arguments, and the return value tells success. The last test reads the text with its comments
 * kept, because there the comments themselves are checked.
 */
#include "platform/posix/SystemdUnit.h"

#include <QtTest>

// The unit text that "-i" writes: what systemd is told about starting, supervising and confining
// the service. That systemd accepts it is checked against systemd's own tools elsewhere.
class TestSystemdUnit : public QObject
{
    Q_OBJECT

    static QStringList settingLines(const QString& text)
    {
        // Drops comments and blank lines but keeps section headers, so a header's position among
        // the settings can be compared.
        QStringList lines;
        for (const QString& line : text.split(QLatin1Char('\n')))
            if (!line.startsWith(QLatin1Char('#')) && !line.isEmpty())
                lines << line;
        return lines;
    }

private slots:
    void lines_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("user");
        // An entry of present must equal a whole line, while an entry of absent is a prefix that
        // no line may start with.
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");

        // Only the first row asks for this whole list; the other rows name just the lines they are
        // about.
        const QStringList always{"Description=Dravik Daemon",
                                 "Documentation=https://docs.invalid/daemon",
                                 "Wants=network-online.target",
                                 "After=network-online.target",
                                 "Type=notify",
                                 "Restart=on-failure",
                                 "RestartSec=5s",
                                 "ProtectSystem=strict",
                                 "ProtectHome=yes",
                                 "StateDirectory=Dravik",
                                 "CapabilityBoundingSet=CAP_NET_ADMIN",
                                 "DeviceAllow=/dev/net/tun rw",
                                 "[Install]",
                                 "WantedBy=multi-user.target"};
        // An empty account must leave out User= altogether, not write it with an empty value.
        QTest::newRow("product folder")
            << "/opt/dravik/DvDaemon"
            << ""
            << always + QStringList{"ExecStart=\"/opt/dravik/DvDaemon\"", "ReadWritePaths=\"/opt/dravik\""}
            << QStringList{"User="};
        // systemd expands % specifiers in these values, so a literal percent sign is doubled: 100%
        // becomes 100%% in both lines. The quotes keep the space from splitting the path in two.
        QTest::newRow("percent and space are quoted")
            << "/opt/my 100%/DvDaemon"
            << "" << QStringList{"ExecStart=\"/opt/my 100%%/DvDaemon\"", "ReadWritePaths=\"/opt/my 100%%\""}
            << QStringList();
        QTest::newRow("account") << "/opt/dravik/DvDaemon"
                                 << "dravik"
                                 << QStringList{"User=dravik", "ExecStart=\"/opt/dravik/DvDaemon\""}
                                 << QStringList();
        // Installed by the package manager: no folder of the system becomes writable.
        for (const char* path : {"/usr/bin/DvDaemon", "/usr/local/bin/DvDaemon", "/usr/DvDaemon",
                                 "/bin/DvDaemon", "/sbin/DvDaemon", "/DvDaemon"})
            QTest::newRow(path) << path << "" << QStringList{QStringLiteral("ExecStart=\"%1\"").arg(path)}
                                << QStringList{"ReadWritePaths="};
        // /usrlocal begins with the letters of /usr but does not lie below it, so the system
        // folders have to be matched by whole folder names.
        QTest::newRow("a folder merely named like one")
            << "/usrlocal/DvDaemon"
            << "" << QStringList{"ReadWritePaths=\"/usrlocal\""} << QStringList();
    }

    void lines()
    {
        QFETCH(QString, executable);
        QFETCH(QString, user);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);
        QString text;
        platform::Error error;
        QVERIFY(SystemdUnit::text({executable, "Dravik Daemon", user, "https://docs.invalid/daemon"}, text,
                                  error));
        const QStringList lines = settingLines(text);
        for (const QString& line : present)
            QVERIFY2(lines.contains(line), qPrintable(line + "\n" + text));
        for (const QString& prefix : absent)
            for (const QString& line : lines)
                QVERIFY2(!line.startsWith(prefix), qPrintable(line));
        // Sections in order, each setting once.
        QCOMPARE(lines.indexOf("[Unit]"), 0);
        QVERIFY(lines.indexOf("[Service]") < lines.indexOf("[Install]"));
        // The equals sign in the pattern keeps settings such as ExecStartPre= out of the count.
        QCOMPARE(lines.filter(QRegularExpression("^ExecStart=")).size(), 1);
    }

    void refused_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("description");
        QTest::newRow("relative path") << "DvDaemon"
                                       << "Dravik Daemon";
        // The path is written between double quotes, so a quote inside it would end it early.
        QTest::newRow("quote in path") << "/opt/a\"b/DvDaemon"
                                       << "Dravik Daemon";
        // Inside quotes systemd reads a backslash as the start of an escape.
        QTest::newRow("backslash in path") << "/opt/a\\b/DvDaemon"
                                           << "Dravik Daemon";
        // If this were accepted, the part after the break would become a setting of its own, here
        // ExecStartPre=.
        QTest::newRow("line break in path") << "/opt/a\nExecStartPre=/bin/sh/DvDaemon"
                                            << "Dravik Daemon";
        // The description has no quotes around it, and its second line would set the account.
        QTest::newRow("line break in description") << "/opt/dravik/DvDaemon"
                                                   << "Dravik\nUser=nobody";
    }

    void refused()
    {
        QFETCH(QString, executable);
        QFETCH(QString, description);
        QString text;
        platform::Error error;
        QVERIFY(!SystemdUnit::text({executable, description, QString(), QString()}, text, error));
        QVERIFY(!error.text.isEmpty());
    }

    // Every confining line is explained by a comment right above it.
    void everySettingOfTheSandboxHasItsReason()
    {
        QString text;
        platform::Error error;
        QVERIFY(SystemdUnit::text({"/opt/dravik/DvDaemon", "Dravik Daemon", "", ""}, text, error));
        const QStringList lines = text.split('\n');
        // indexOf() gives -1 for a missing line, which the added 1 turns into 0, so from > 0 below
        // also proves that RestartSec=5s is there.
        const int from = lines.indexOf("RestartSec=5s") + 1;
        const int to = lines.indexOf("[Install]");
        QVERIFY(from > 0 && to > from);
        // This comment line also bounds the search below: going back from a later setting, j meets
        // it at the latest and cannot run off the front of the list.
        QVERIFY(lines.at(from).startsWith("# "));
        for (int i = from; i < to; ++i) {
            if (lines.at(i).isEmpty() || lines.at(i).startsWith('#'))
                continue;
            // Back over the settings of the same group to the group's comment.
            int j = i - 1;
            // With a comment at 10 and settings at 11 and 12, the check of 12 passes over 11 and
            // stops at 10. Blank lines are passed over too.
            while (!lines.at(j).startsWith('#'))
                --j;
            // The comment needs at least 21 characters, the # included, so a bare marker is not
            // enough.
            QVERIFY2(j >= from && lines.at(j).size() > 20, qPrintable(lines.at(i)));
        }
    }
};

// Runs the slots under QCoreApplication, so no display is needed. The moc output is included after
// the class because Q_OBJECT is used in a .cpp, and the generated code needs the full class
// definition.
QTEST_GUILESS_MAIN(TestSystemdUnit)
#include "tst_systemdunit.moc"
