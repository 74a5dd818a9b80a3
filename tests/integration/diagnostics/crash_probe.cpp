// Installs the crash handler the way the service does, then dereferences a null pointer from the
// event loop. Prints the dump folder as its first line of standard output.
//
//   dv_crash_probe crash               crash before any session
//   dv_crash_probe crash <log root>    sign a user in (user 42, client 7) and log into
//                                      <log root>/common and <log root>/user first
//   dv_crash_probe exit                end normally instead
#include "diagnostics/BrekpadHandler.h"
#include "log/Logger.h"
#include "net/BackendConfig.h"
#include "state/LocalStateHolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

#include <cstdio>

#include <sys/resource.h>

void dereferenceNull()
{
    volatile int* nowhere = nullptr;
    *nowhere = 42;
}

int main(int argc, char** argv)
{
    const rlimit noCoreFile{0, 0};
    setrlimit(RLIMIT_CORE, &noCoreFile);

    BrekpadHandler::init(QStringLiteral("daemon"));
    QCoreApplication app(argc, argv);
    std::printf("%s\n", qPrintable(BrekpadHandler::instance()->dumpFolder()));
    std::fflush(stdout);
    applyBackendDevelopmentSettings();

    if (argc > 1 && qstrcmp(argv[1], "exit") == 0)
        return 0;
    if (argc > 2) {
        const QDir root(QString::fromLocal8Bit(argv[2]));
        root.mkpath(QStringLiteral("common"));
        root.mkpath(QStringLiteral("user"));
        Logger::instance()->startLogging(QDir(root.filePath(QStringLiteral("common"))),
                                         QStringLiteral("daemon"));
        LocalStateHolder::create(42, 7, QStringLiteral("secret"));
        Logger::instance()->startLogging(QDir(root.filePath(QStringLiteral("user"))),
                                         QStringLiteral("daemon"));
        logInfo(QString::fromUtf8("about to crash: \"null\" ü"));
    }

    QTimer::singleShot(0, [] { dereferenceNull(); });
    return app.exec();
}
