#include "LogindStandIn.h"
#include "platform/SleepWatch.h"
#include "platform/StayAwake.h"

#include <QSignalSpy>
#include <QtTest>

// What the service asks of systemd-logind, against a stand-in on a private bus: an idle block for as
// long as it runs, a sleep delay lock while it follows suspend and resume (given up once a coming
// suspend has been noted, taken again after the resume), and never a block on sleep or shutdown.
class TestSleepWatch : public QObject
{
    Q_OBJECT

    LogindStandIn m_logind;

    int countOf(const QString& what, const QString& mode) const
    {
        int n = 0;
        for (const LogindStandIn::Inhibitor& inhibitor : m_logind.inhibitors())
            n += inhibitor.what == what && inhibitor.mode == mode;
        return n;
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("needs dbus-daemon");
        QString error;
        QVERIFY2(m_logind.start(error), qPrintable(error));
    }

    void stayAwakeBlocksIdleOnly()
    {
        platform::requestStayAwake();
        QTRY_COMPARE(countOf("idle", "block"), 1);
        QVERIFY(!LogindStandIn::released(m_logind.inhibitors().first()));
        QCOMPARE(m_logind.inhibitors().size(), 1);
    }

    void delayLockFollowsSuspendAndResume()
    {
        platform::SleepWatch watch;
        QSignalSpy suspending(&watch, &platform::SleepWatch::sig_suspending);
        QSignalSpy resumed(&watch, &platform::SleepWatch::sig_resumed);
        watch.start();
        QTRY_VERIFY(watch.holdsLock());
        QCOMPARE(countOf("sleep", "delay"), 1);
        const LogindStandIn::Inhibitor first = m_logind.inhibitors().last();
        QVERIFY(!LogindStandIn::released(first));

        // The suspend is noted, then the lock goes so that it may proceed.
        m_logind.sendPrepareForSleep(true);
        QTRY_COMPARE(suspending.count(), 1);
        QVERIFY(!watch.holdsLock());
        QTRY_VERIFY(LogindStandIn::released(first));

        // After the resume the lock is taken again, for the next suspend.
        m_logind.sendPrepareForSleep(false);
        QTRY_COMPARE(resumed.count(), 1);
        QTRY_VERIFY(watch.holdsLock());
        QCOMPARE(countOf("sleep", "delay"), 2);
        const LogindStandIn::Inhibitor second = m_logind.inhibitors().last();

        // Stopped: the lock goes, and suspends are no longer followed.
        watch.stop();
        QTRY_VERIFY(LogindStandIn::released(second));
        m_logind.sendPrepareForSleep(true);
        QTest::qWait(200);
        QCOMPARE(suspending.count(), 1);
    }

    void stopBeforeTheLockArrivesKeepsNone()
    {
        platform::SleepWatch watch;
        const int before = m_logind.inhibitors().size();
        watch.start();
        watch.stop();
        QTRY_COMPARE(m_logind.inhibitors().size(), before + 1);
        QTRY_VERIFY(LogindStandIn::released(m_logind.inhibitors().last()));
        QVERIFY(!watch.holdsLock());
    }

    void neverRefusesSleepOrShutdown()
    {
        for (const LogindStandIn::Inhibitor& inhibitor : m_logind.inhibitors()) {
            const bool blocks = inhibitor.mode == QLatin1String("block");
            QVERIFY2(!(blocks && (inhibitor.what.contains(QLatin1String("sleep")) ||
                                  inhibitor.what.contains(QLatin1String("shutdown")))),
                     qPrintable(inhibitor.what + " " + inhibitor.mode));
        }
    }
};

QTEST_GUILESS_MAIN(TestSleepWatch)
#include "tst_sleepwatch.moc"
