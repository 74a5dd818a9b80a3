#include "daemon/DvDaemon.h"
#include "diagnostics/BrekpadHandler.h"
#include "net/CurlMulti.h"

int main(int argc, char** argv)
{
    // First of all, before the command line is looked at, so that every mode of the program
    // writes crash dumps and reports them.
    BrekpadHandler::init(QStringLiteral("daemon"));
    // The HTTP library's process-wide set-up, before any thread exists.
    CurlMulti::initGlobally();

    int exitCode = 0;
    {
        DvDaemon daemon(argc, argv);
        exitCode = daemon.exec();
    }
    return exitCode;
}
