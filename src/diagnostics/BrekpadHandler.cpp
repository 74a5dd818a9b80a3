#include "diagnostics/BrekpadHandler.h"

#include "diagnostics/CustomErrorHandler.h"
#include "diagnostics/DVException.h"
#include "diagnostics/ErrorReport.h"
#include "log/Logger.h"
#include "platform/CrashHandlerAdaptor.h"
#include "platform/SystemFolders.h"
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

const char* const kServiceDumpFolder = "dumps";
const char* const kNoServiceDumpFolder = "BrekpadHandler::init - cannot create the dump folder ";

BrekpadHandler* s_instance = nullptr;

// The service's own dump folder, owner only; empty when the service manager gave no state folder or
// it cannot be made.
QString serviceDumpFolder()
{
    const QString state = platform::serviceStateFolder();
    if (state.isEmpty())
        return QString();
    const QString folder = QDir(state).filePath(QLatin1String(kServiceDumpFolder));
    if (!QDir().mkpath(folder) ||
        !QFile::setPermissions(folder,
                               QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        logError(QLatin1String(kNoServiceDumpFolder) + folder);
        return QString();
    }
    return folder;
}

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
    m_temporaryFolder.setAutoRemove(false);
    m_dumpFolder = serviceDumpFolder();
    m_keepsDumps = !m_dumpFolder.isEmpty();
    if (m_keepsDumps) {
        m_temporaryFolder.remove();
        pruneDumps(m_dumpFolder, kKeptDumps);
    } else if (m_temporaryFolder.isValid()) {
        m_dumpFolder = m_temporaryFolder.path();
    }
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
    return m_dumpFolder;
}

void BrekpadHandler::pruneDumps(const QString& folder, int keep)
{
    const QFileInfoList dumps =
        QDir(folder).entryInfoList({QStringLiteral("*.dmp")}, QDir::Files, QDir::Time); // newest first
    for (int i = keep; i < dumps.size(); ++i)
        QFile::remove(dumps.at(i).filePath());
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
    // The dump just written is the newest and stays.
    if (s_instance && s_instance->m_keepsDumps)
        pruneDumps(s_instance->dumpFolder(), kKeptDumps);
    const ErrorReport report(minidump, reportContext, QLatin1String(kCrashMessage), collectErrorLogs(),
                             clientId, userId);
    return report.send();
}
