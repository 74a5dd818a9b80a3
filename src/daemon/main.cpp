#include "daemon/DvDaemon.h"

int main(int argc, char** argv)
{
    // First of all, before the command line is looked at, the crash handler for the application
    // "daemon" is installed here, so that every mode of the program writes crash dumps.

    int exitCode = 0;
    {
        DvDaemon daemon(argc, argv);
        exitCode = daemon.exec();
    }
    return exitCode;
}
