#include "vpn/ManagementConnectRetry.h"

#include <QtTest>

class TestManagementConnectRetry : public QObject
{
    Q_OBJECT
private slots:
    // Refusals of the management channel ("x", the delay is recorded) and openvpn's report that the
    // port listens ("L"), with 5 ms first and 100 ms longest delay; "new" is the next child.
    void managementConnectRetry_data()
    {
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QList<int>>("delays");
        QTest::newRow("no report: doubling to the longest")
            << QStringList{"x", "x", "x", "x", "x", "x", "x"} << QList<int>{5, 10, 20, 40, 80, 100, 100};
        QTest::newRow("report: the next try at once, later ones go on with the series")
            << QStringList{"x", "x", "L", "x", "x"} << QList<int>{5, 10, 0, 20};
        QTest::newRow("a report counts once") << QStringList{"L", "x", "x", "x"} << QList<int>{0, 5, 10};
        QTest::newRow("next child starts over")
            << QStringList{"x", "x", "x", "L", "new", "x"} << QList<int>{5, 10, 20, 5};
    }

    void managementConnectRetry()
    {
        QFETCH(QStringList, events);
        QFETCH(QList<int>, delays);
        ManagementConnectRetry retry(5, 100);
        QList<int> got;
        for (const QString& event : events) {
            if (event == QLatin1String("x"))
                got.append(retry.nextDelayMs());
            else if (event == QLatin1String("L"))
                retry.noteListening();
            else
                retry.restart();
        }
        QCOMPARE(got, delays);
    }
};

QTEST_GUILESS_MAIN(TestManagementConnectRetry)
#include "tst_managementconnectretry.moc"
