/*
 * Each case opens a listener, spies on its Qt signals, sends POSIX signals to the test process and
 * lets the event loop run until the spies fill. One listener at a time can hold the process's
 * signals, so the object of one row must be destroyed before the next row calls listen().
 */
#include "platform/ControlRequests.h"

#include <QtTest>

#include <csignal>
#include <unistd.h>

// Real signals to this very process. Out-of-range codes and plain (unqueued) control signals must
// be dropped; each case sends a valid code afterwards, so the wait for that one shows that nothing
// came before it.
class TestControlRequests : public QObject
{
    Q_OBJECT

private slots:
    void controlCodes_data()
    {
        QTest::addColumn<int>("ignored");
        QTest::newRow("above 127") << 128;
        QTest::newRow("negative") << -1;
        // A marker, not a code that is sent: it selects the kill() branch, whose signal carries no
        // value.
        QTest::newRow("not queued") << -2;
    }

    void controlCodes()
    {
        QFETCH(int, ignored);
        platform::ControlRequests requests;
        platform::Error error;
        QVERIFY2(requests.listen(error), qPrintable(error.text));
        QSignalSpy commands(&requests, &platform::ControlRequests::sig_commandReceived);
        QSignalSpy stops(&requests, &platform::ControlRequests::sig_stopRequested);

        if (ignored == -2) {
            QCOMPARE(::kill(::getpid(), SIGRTMIN), 0);
        } else {
            QVERIFY(!platform::sendControlCode(::getpid(), ignored)); // refused by the sender
            // Calling sigqueue() directly bypasses the sender's range check, so the value reaches
            // the receiver's own.
            union sigval value;
            value.sival_int = ignored;
            QCOMPARE(::sigqueue(::getpid(), SIGRTMIN, value), 0); // and by the receiver
        }
        // 0 and 127 are the ends of the accepted range. Queued signals of one number arrive in
        // sending order, so an accepted 128 would be commands.at(0).
        QVERIFY(platform::sendControlCode(::getpid(), 0));
        QVERIFY(platform::sendControlCode(::getpid(), 127));
        QTRY_COMPARE(commands.size(), 2);
        QCOMPARE(commands.at(0).at(0).toInt(), 0);
        QCOMPARE(commands.at(1).at(0).toInt(), 127);
        QCOMPARE(stops.size(), 0);
    }

    void stopSignals_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void stopSignals()
    {
        QFETCH(int, signalNumber);
        platform::ControlRequests requests;
        platform::Error error;
        QVERIFY(requests.listen(error));
        QSignalSpy stops(&requests, &platform::ControlRequests::sig_stopRequested);
        // Raised only once listen() has succeeded, as the default action of either signal would
        // end the test process.
        QCOMPARE(::raise(signalNumber), 0);
        QTRY_COMPARE(stops.size(), 1);
    }

    void oneListenerAtATime()
    {
        platform::ControlRequests first;
        platform::ControlRequests second;
        platform::Error error;
        QVERIFY(first.listen(error));
        QVERIFY(!second.listen(error));
        QVERIFY(!error.text.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestControlRequests)
#include "tst_controlrequests.moc"
