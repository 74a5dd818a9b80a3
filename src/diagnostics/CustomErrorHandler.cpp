#include "diagnostics/CustomErrorHandler.h"

#include "diagnostics/DVException.h"
#include "diagnostics/ErrorReport.h"
#include "diagnostics/Logger.h"
#include "diagnostics/ReportContext.h"
#include "state/LocalStateHolder.h"

#include <memory>

CustomErrorHandler* CustomErrorHandler::instance()
{
    static CustomErrorHandler* handler = [] {
        qRegisterMetaType<DVException*>("DVException*");
        return new CustomErrorHandler();
    }();
    return handler;
}

void CustomErrorHandler::handle(DVException* exception)
{
    std::unique_ptr<DVException> owned(exception);
    if (!owned)
        return;
    const QString message = owned->message();
    logError(message);

    const ReportContext context(Logger::instance()->appName());
    int clientId = -1;
    int userId = -1;
    if (LocalStateHolder::exists()) {
        clientId = LocalStateHolder::instance()->clientId();
        userId = LocalStateHolder::instance()->userId();
    }
    // Waits for the upload; its outcome changes nothing for the reporting component.
    ErrorReport(QString(), context, message, collectErrorLogs(), clientId, userId).send();

    emit sig_abortExec(owned.get());
}
