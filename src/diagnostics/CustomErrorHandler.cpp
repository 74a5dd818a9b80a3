#include "diagnostics/CustomErrorHandler.h"

#include "diagnostics/DVException.h"
#include "diagnostics/Logger.h"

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
    logError(owned->message());
    emit sig_abortExec(owned.get());
}
