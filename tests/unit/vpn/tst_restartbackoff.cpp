/*
 * Calls RestartBackoff with times given as plain numbers and compares the delays it answers.
 * Failures in a row double the delay from the initial value up to the maximum. A release noted
 * beforehand can turn the next delay into 0 if the tunnel then lasted long enough, and it also
 * starts the series over. noteReleased() therefore has to come before the nextDelayMs() it is
 * meant to influence, and reset() drops both the series and the release.
 */
#include "vpn/RestartBackoff.h"

#include <QtTest>

class TestRestartBackoff : public QObject
{
    Q_OBJECT
private slots:
    // Failures without a tunnel that was up: the series, the same again after a reset.
    void backoff_data()
    {
        QTest::addColumn<int>("initial");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<QList<int>>("delays");
        // After 32000 the next doubling would be 64000, which is cut to 60000 and stays there.
        QTest::newRow("service") << 1000 << 60000
                                 << QList<int>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
        // A maximum below the initial delay does not shorten it: 500 holds from the first failure
        // on.
        QTest::newRow("maximum below initial") << 500 << 100 << QList<int>{500, 500};
        QTest::newRow("no delay") << 0 << 0 << QList<int>{0, 0};
        QTest::newRow("large maximum") << 1 << INT_MAX << QList<int>{1, 2, 4};
    }

    void backoff()
    {
        QFETCH(int, initial);
        QFETCH(int, maximum);
        QFETCH(QList<int>, delays);
        RestartBackoff backoff(initial, maximum);
        for (int round = 0; round < 2; ++round) {
            QList<int> got;
            for (int i = 0; i < delays.size(); ++i)
                got.append(backoff.nextDelayMs(1000000));
            QCOMPARE(got, delays);
            backoff.reset();
        }
    }

    void backoffStaysAtMaximum()
    {
        // Starting from 1, the 31st doubling would reach 2147483648, one more than an int can
        // hold. Forty calls go well past that point, so the delay has to stop at the maximum and
        // not wrap around.
        RestartBackoff backoff(1, INT_MAX);
        for (int i = 0; i < 40; ++i)
            backoff.nextDelayMs(0);
        QCOMPARE(backoff.nextDelayMs(0), INT_MAX);
    }

    // Releases and failures on a clock of their own (1 s initial delay, 60 s maximum): each event is
    // "r@T" (hold released at T ms), "f@T" (failed at T ms: the delay is recorded) or "reset".
    void restartsAfterTunnelsThatWereUp_data()
    {
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QList<int>>("delays");
        QTest::newRow("up for a minute, killed: at once") << QStringList{"r@0", "f@60000"} << QList<int>{0};
        QTest::newRow("up exactly the initial delay: at once")
            << QStringList{"r@0", "f@1000"} << QList<int>{0};
        // The tunnel lasted 60000 ms, so its failure gives 0. No release follows, so the next
        // three failures run through the series, and the 0 has not used up its first step.
        QTest::newRow("restart fails before its release: the series from its start")
            << QStringList{"r@0", "f@60000", "f@60100", "f@61200", "f@63300"}
            << QList<int>{0, 1000, 2000, 4000};
        QTest::newRow("long tunnel after failures: the series starts over")
            << QStringList{"f@0", "f@1000", "f@3000", "r@7100", "f@90000", "f@90100"}
            << QList<int>{1000, 2000, 4000, 0, 1000};
        // Each tunnel lives for 100 ms only. Such a short life must not start the series over, or
        // the delay would stay at 1000 forever.
        QTest::newRow("dies soon after each release: no spin")
            << QStringList{"r@0", "f@100", "r@1200", "f@1300", "r@3400", "f@3500"}
            << QList<int>{1000, 2000, 4000};
        QTest::newRow("one release counts for one failure")
            << QStringList{"r@0", "f@5000", "f@5010"} << QList<int>{0, 1000};
        QTest::newRow("asked-for teardown forgets the release")
            << QStringList{"r@0", "reset", "f@9000"} << QList<int>{1000};
        QTest::newRow("first restart waits without a release") << QStringList{"f@50000"} << QList<int>{1000};
    }

    void restartsAfterTunnelsThatWereUp()
    {
        QFETCH(QStringList, events);
        QFETCH(QList<int>, delays);
        RestartBackoff backoff(1000, 60000);
        QList<int> got;
        for (const QString& event : events) {
            const qint64 at = event.section(QLatin1Char('@'), 1).toLongLong();
            // "reset" has to be tested first, since it begins with 'r' too and would otherwise be
            // noted as a release at time 0.
            if (event == QLatin1String("reset"))
                backoff.reset();
            else if (event.startsWith(QLatin1Char('r')))
                backoff.noteReleased(at);
            else
                got.append(backoff.nextDelayMs(at));
        }
        QCOMPARE(got, delays);
    }
};

QTEST_GUILESS_MAIN(TestRestartBackoff)
#include "tst_restartbackoff.moc"
