#include "UpdaterLog.h"

#include <cstdio>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace UpdaterLog {

namespace {
void write(int priority, const QString& text)
{
    const QByteArray line = text.toUtf8();
    sd_journal_send("MESSAGE=%s", line.constData(), "PRIORITY=%i", priority,
                    "SYSLOG_IDENTIFIER=dravik_updater", nullptr);
    if (::isatty(STDERR_FILENO))
        std::fprintf(stderr, "dravik_updater: %s\n", line.constData());
}
} // namespace

void info(const QString& text)
{
    write(LOG_INFO, text);
}

void error(const QString& text)
{
    write(LOG_ERR, text);
}

} // namespace UpdaterLog
