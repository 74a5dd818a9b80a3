#pragma once

#include <QHash>
#include <QString>
#include <QtGlobal>

#include <deque>

// How many error reports the service sends. A broken file or a failing backend can make the same
// error many times a second; one report of it per minute tells the backend as much.
struct ReportLimits
{
    // A message already sent within this long is not sent again; no more than `reportsPerWindow`
    // reports are sent within it.
    int windowMs = 60000;
    int reportsPerWindow = 5;
    // Reports that may wait for their upload besides the one on its way.
    int waitingReports = 5;
    // An upload that has not finished this long after its start is given up.
    int uploadTimeoutMs = 30000;
};

// Decides, on the reporting thread, whether an error report is sent, and counts those that are not.
class ReportGate
{
public:
    enum class Verdict
    {
        Send,
        Repeated,  // the same message was sent within the window
        OverLimit, // the window's reports have all been sent
        QueueFull, // too many reports wait for their upload
    };

    struct Dropped
    {
        int repeated = 0;
        int overLimit = 0;
        int queueFull = 0;
        int total() const { return repeated + overLimit + queueFull; }
    };

    explicit ReportGate(const ReportLimits& limits = ReportLimits());

    // The verdict for a report of `message` at `nowMs` (a monotonic clock). A report that is to be
    // sent counts against the limits from now on; the others are counted as dropped.
    Verdict admit(const QString& message, qint64 nowMs, bool queueHasRoom);

    const ReportLimits& limits() const { return m_limits; }
    // The counts of dropped reports since the last call.
    Dropped takeDropped();

private:
    void forgetBefore(qint64 nowMs);

    ReportLimits m_limits;
    QHash<QString, qint64> m_lastSent; // message -> when it was last sent
    std::deque<qint64> m_sentAt;       // send times within the window, oldest first
    Dropped m_dropped;
};
