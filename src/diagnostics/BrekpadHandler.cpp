#include "diagnostics/BrekpadHandler.h"

#include "diagnostics/CustomErrorHandler.h"
#include "diagnostics/DVException.h"
#include "diagnostics/ErrorReport.h"
#include "diagnostics/Logger.h"
#include "platform/CrashHandlerAdaptor.h"
#include "state/LocalStateHolder.h"

#include <QDir>
#include <QFile>

#include <cstdlib>

namespace {
const char* const kSource = "BrekpadHandler";
const char* const kAlreadyInitialized = "already initiliazed";
const char* const kCrashMessage = "Uncaught exception.";
const char* const kNoDumpFolder =
    "BrekpadHandler::init - cannot create the dump folder, dumps go to the temporary folder ";

BrekpadHandler* s_instance = nullptr;

// Dumps stay on disk; a folder that never received one is not left behind by an orderly exit.
void removeEmptyDumpFolder()
{
    if (s_instance && !s_instance->dumpFolder().isEmpty())
        QDir().rmdir(s_instance->dumpFolder());
}
} // namespace

void BrekpadHandler::init(const QString& appName)
{
    if (s_instance) {
        CustomErrorHandler::instance()->handle(new DVCustomException(kSource, kAlreadyInitialized));
        return;
    }
    s_instance = new BrekpadHandler(appName);
    std::atexit(&removeEmptyDumpFolder);
}

BrekpadHandler* BrekpadHandler::instance()
{
    return s_instance;
}

BrekpadHandler::BrekpadHandler(const QString& appName) : m_context(appName)
{
    m_dumpFolder.setAutoRemove(false);
    QString folder = dumpFolder();
    if (folder.isEmpty()) {
        // The crash library needs a folder to name its dumps in.
        folder = QDir::tempPath();
        logError(QLatin1String(kNoDumpFolder) + folder);
    }
    platform::CrashHandlerAdaptor::install(folder, &BrekpadHandler::reportCrash, &m_context);
}

QString BrekpadHandler::dumpFolder() const
{
    return m_dumpFolder.isValid() ? m_dumpFolder.path() : QString();
}

// Runs on the crash library's reporting thread while the crashed thread waits.
bool BrekpadHandler::reportCrash(QFile& dumpFile, void* context)
{
    const ReportContext& reportContext = *static_cast<const ReportContext*>(context);
    dumpFile.open(QIODevice::ReadOnly);
    const QString minidump = QString::fromLatin1(dumpFile.readAll().toBase64());
    dumpFile.close();

    int clientId = -1;
    int userId = -1;
    if (LocalStateHolder::exists()) {
        clientId = LocalStateHolder::instance()->clientId();
        userId = LocalStateHolder::instance()->userId();
    }
    const ErrorReport report(minidump, reportContext, QLatin1String(kCrashMessage), collectErrorLogs(),
                             clientId, userId);
    return report.send();
}
