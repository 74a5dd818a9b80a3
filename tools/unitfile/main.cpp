#include "daemon/DvDaemon.h"
#include "platform/posix/BusPolicy.h"
#include "platform/posix/SystemdServiceManager.h"
#include "platform/posix/SystemdUnit.h"

#include <QString>

#include <cstdio>
#include <cstring>

// dravik_unitfile PROGRAM: the unit "DvDaemon -i" would write for the service installed as PROGRAM.
// dravik_unitfile --bus-policy: the system bus's policy for the service's status that "-i" writes.
int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--bus-policy") == 0) {
        std::fputs(BusPolicy::text(QString()).toUtf8().constData(), stdout);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ABSOLUTE_PROGRAM_PATH | --bus-policy\n", argv[0]);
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
