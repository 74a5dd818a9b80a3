#include "daemon/DvDaemon.h"
#include "diagnostics/BrekpadHandler.h"
#include "log/Logger.h"
#include "net/CurlMulti.h"
#include "platform/Journal.h"

int main(int argc, char** argv)
{
    // Lines on the journal's stream carry their priority, from the first line on.
    Logger::instance()->setJournalOutput(platform::standardOutputIsJournal());
    // Then, before the command line is looked at, so that every mode of the program writes crash
    // dumps and reports them.
    BrekpadHandler::init(QStringLiteral("daemon"));
    // Qt's own warnings (TLS, processes, sockets) belong in the service's log like its own lines.
    Logger::installQtMessageHandler();
    // The HTTP library's process-wide set-up, before any thread exists.
    CurlMulti::initGlobally();

    int exitCode = 0;
    {
        DvDaemon daemon(argc, argv);
        exitCode = daemon.exec();
    }
    return exitCode;
}
