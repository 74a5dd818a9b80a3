#include "diagnostics/CustomErrorHandler.h"

#include "diagnostics/DVException.h"
#include "diagnostics/ErrorReport.h"
#include "diagnostics/ReportContext.h"
#include "diagnostics/ReportUploader.h"
#include "log/Logger.h"
#include "platform/Descriptors.h"
#include "state/LocalStateHolder.h"

#include <QCoreApplication>
#include <QTimer>

namespace {
const char* const kDropped = "CustomErrorHandler: %1 error reports not sent (%2 repeated within %3 s, %4 "
                             "over the limit of %5 in %3 s, %6 with the upload queue full)";
const char* const kNoDescriptors =
    "CustomErrorHandler::handle - no file descriptors left, the report is not sent";
const char* const kNoUploadThread =
    "CustomErrorHandler::handle - the upload thread could not be started, the report is not sent";
// The upload thread and the network layer's own threads and wake-up pipes need these; the framework
// ends the process when it cannot create them.
const int kDescriptorsForUpload = 16;
} // namespace

CustomErrorHandler* CustomErrorHandler::instance()
{
    static CustomErrorHandler* handler = [] {
        qRegisterMetaType<DVException*>("DVException*");
        return new CustomErrorHandler();
    }();
    return handler;
}

CustomErrorHandler::CustomErrorHandler()
    : m_uploader(std::make_unique<ReportUploader>(m_gate.limits().waitingReports)),
      m_droppedTimer(new QTimer(this))
{
    m_clock.start();
    m_droppedTimer->setSingleShot(true);
    connect(m_droppedTimer, &QTimer::timeout, this, &CustomErrorHandler::on_droppedWindowEnd);
}

CustomErrorHandler::~CustomErrorHandler() = default;

void CustomErrorHandler::handle(DVException* exception)
{
    std::unique_ptr<DVException> owned(exception);
    if (!owned)
        return;
    const QString message = owned->message();
    logError(message);
    report(message);
    emit sig_abortExec(owned.get());
}

void CustomErrorHandler::setReportLimits(const ReportLimits& limits)
{
    m_gate = ReportGate(limits);
    m_uploader->setWaitingLimit(limits.waitingReports);
    m_droppedTimer->stop();
}

int CustomErrorHandler::pendingReports() const
{
    return m_uploader->pending();
}

void CustomErrorHandler::report(const QString& message)
{
    // Before the application object exists (an error at start-up) nothing runs an event loop that
    // the upload could disturb, and there is none to hand it to: it is sent here and now.
    if (!QCoreApplication::instance()) {
        const ReportContext context(Logger::instance()->appName());
        ErrorReport(QString(), context, message, collectErrorLogs(), -1, -1).send();
        return;
    }

    const ReportGate::Verdict verdict = m_gate.admit(message, m_clock.elapsed(), m_uploader->hasRoom());
    if (verdict != ReportGate::Verdict::Send) {
        countDropped();
        return;
    }
    if (!platform::descriptorsAvailable(kDescriptorsForUpload)) {
        logError(QLatin1String(kNoDescriptors));
        return;
    }

    // Everything of the service that the report needs is read here, on the service's thread.
    const ReportContext context(Logger::instance()->appName());
    int clientId = -1;
    int userId = -1;
    if (LocalStateHolder::exists()) {
        clientId = LocalStateHolder::instance()->clientId();
        userId = LocalStateHolder::instance()->userId();
    }
    const ErrorReport errorReport(QString(), context, message, collectErrorLogs(), clientId, userId);
    if (!m_stopRegistered) {
        // The upload thread ends with the application object, before the process's own teardown.
        qAddPostRoutine(&CustomErrorHandler::stopUploads);
        m_stopRegistered = true;
    }
    if (!m_uploader->enqueue(ErrorReport::uploadRequest(), errorReport.body(),
                             m_gate.limits().uploadTimeoutMs))
        logError(QLatin1String(kNoUploadThread));
}

void CustomErrorHandler::countDropped()
{
    if (!m_droppedTimer->isActive())
        m_droppedTimer->start(m_gate.limits().windowMs);
}

void CustomErrorHandler::on_droppedWindowEnd()
{
    const ReportGate::Dropped dropped = m_gate.takeDropped();
    if (dropped.total() == 0)
        return;
    const int windowSeconds = m_gate.limits().windowMs / 1000;
    logInfo(QString::fromLatin1(kDropped)
                .arg(dropped.total())
                .arg(dropped.repeated)
                .arg(windowSeconds)
                .arg(dropped.overLimit)
                .arg(m_gate.limits().reportsPerWindow)
                .arg(dropped.queueFull));
}

void CustomErrorHandler::stopUploads()
{
    CustomErrorHandler* handler = instance();
    handler->m_stopRegistered = false;
    handler->m_uploader->stop();
    handler->m_droppedTimer->stop();
    handler->on_droppedWindowEnd();
}
