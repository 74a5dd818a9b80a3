#include "daemon/DvDaemon.h"
#include "platform/posix/SystemdServiceManager.h"
#include "platform/posix/SystemdUnit.h"

#include <QString>

#include <cstdio>

// dravik_unitfile PROGRAM: the unit "DvDaemon -i" would write for the service installed as PROGRAM.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ABSOLUTE_PROGRAM_PATH\n", argv[0]);
        return 2;
    }
    QString text;
    platform::Error error;
    if (!SystemdUnit::text({QString::fromLocal8Bit(argv[1]), QLatin1String(DvDaemon::kServiceDescription),
                            QString(), QLatin1String(SystemdServiceManager::kDocumentation)},
                           text, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.text.toLocal8Bit().constData());
        return 1;
    }
    std::fputs(text.toUtf8().constData(), stdout);
    return 0;
}
