#include "FuzzSupport.h"

#include "log/Logger.h"
#include "store/DataStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace fuzz {
namespace {
// A fixed time keeps the daily log file the same for every run.
const QDateTime kLogTime = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
const char* const kLogFileName = "02_01_2026.log";

QTemporaryDir* s_folder = nullptr;

QString commonRoot()
{
    return s_folder->filePath(QStringLiteral("common"));
}

QString appDataRoot()
{
    return s_folder->filePath(QStringLiteral("data"));
}
} // namespace

// One application object, the service's folders in a temporary folder, a backend that is never
// reached and a log file that fills no disk.
static void setUpProcess()
{
    static int argc = 1;
    static char name[] = "dravik_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;

    s_folder = new QTemporaryDir(QDir::temp().filePath(QStringLiteral("dravik-fuzz-XXXXXX")));
    if (!s_folder->isValid())
        fail("no temporary folder", s_folder->errorString());
    std::atexit([] { delete s_folder; });
    QDir(s_folder->path()).mkpath(QStringLiteral("data"));
    QDir(s_folder->path()).mkpath(QStringLiteral("config"));
    qputenv("XDG_DATA_HOME", appDataRoot().toLocal8Bit());
    qputenv("DRAVIK_COMMON_APPDATA", commonRoot().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", s_folder->filePath(QStringLiteral("config")).toLocal8Bit());
    // A scheme that no network code serves: every request fails at once, without a thread or a socket.
    qputenv("DRAVIK_BACKEND_URL", "fuzz://backend.invalid");
    // Temporary files of the service (the tunnel's password file) go below the work folder too.
    qputenv("TMPDIR", s_folder->path().toLocal8Bit());

    // The machine-wide log file is the null device: runs log as much as they like.
    const QString logFolder = QDir(commonRoot()).filePath(QStringLiteral("Dravik/log"));
    QDir().mkpath(logFolder);
    QFile::link(QStringLiteral("/dev/null"), QDir(logFolder).filePath(QLatin1String(kLogFileName)));
    Logger::instance()->setClock([] { return kLogTime; });
    DataStore::instance()->logToCommonFolder(QStringLiteral("daemon"));
}

void resetUserData()
{
    DataStore* store = DataStore::instance();
    store->resetUserFolder();
    if (!Logger::instance()->currentFilePath().startsWith(store->commonFolder().path() + QLatin1Char('/')))
        store->logToCommonFolder(QStringLiteral("daemon"));
    const QDir data(store->applicationDataFolder());
    for (const QString& entry : data.entryList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot))
        QDir(data.filePath(entry)).removeRecursively();
}

void fail(const char* what, const QString& detail)
{
    std::fprintf(stderr, "fuzz property failed: %s\n%s\n", what, detail.toUtf8().constData());
    std::fflush(stderr);
    std::abort();
}

void split(const QByteArray& input, char separator, QByteArray& head, QByteArray& tail)
{
    const int at = input.indexOf(separator);
    head = at < 0 ? input : input.left(at);
    tail = at < 0 ? QByteArray() : input.mid(at + 1);
}

} // namespace fuzz

// libFuzzer calls this once before the first input, for every target.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUpProcess();
    return 0;
}
