#pragma once

#include "diagnostics/ReportGate.h"

#include <QElapsedTimer>
#include <QObject>

#include <memory>

class DVException;
class QTimer;
class ReportUploader;

// Receives the reportable error conditions of every component: logs them and reports them. The
// report is built at once and uploaded on a thread of its own, so that handling an error never
// waits for the network nor runs the event loop under its caller. Reports are limited (ReportGate);
// those not sent are counted in one INFO line per window.
class CustomErrorHandler : public QObject
{
    Q_OBJECT
public:
    static CustomErrorHandler* instance();

    // Takes ownership of the exception; it is released after the signal has been delivered.
    void handle(DVException* exception);

    // Replaces the limits and forgets what was sent so far (for tests and tools).
    void setReportLimits(const ReportLimits& limits);
    // Reports handed to the upload thread whose upload has not finished.
    int pendingReports() const;

signals:
    void sig_abortExec(DVException* exception);

private:
    CustomErrorHandler();
    ~CustomErrorHandler() override;

    void report(const QString& message);
    void countDropped();
    void on_droppedWindowEnd();
    static void stopUploads();

    ReportGate m_gate;
    std::unique_ptr<ReportUploader> m_uploader;
    QElapsedTimer m_clock;
    QTimer* m_droppedTimer;
    bool m_stopRegistered = false;
};
