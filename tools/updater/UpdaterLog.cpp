/*
 * Info and error lines share one writer, which hands them to the sink if one is set, otherwise to
 * the journal.
 */
#include "UpdaterLog.h"

#include <cstdio>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace UpdaterLog {

namespace {
std::function<void(const QString&)> s_sink;

void write(int priority, const QString& text)
{
    if (s_sink) {
        s_sink((priority == LOG_ERR ? QStringLiteral("ERROR: ") : QStringLiteral("INFO: ")) + text);
        return;
    }
    const QByteArray line = text.toUtf8();
    // The text is an argument, not the format, so a "%" in it stays literal.
    sd_journal_send("MESSAGE=%s", line.constData(), "PRIORITY=%i", priority,
                    "SYSLOG_IDENTIFIER=dravik_updater", nullptr);
    if (::isatty(STDERR_FILENO))
        std::fprintf(stderr, "dravik_updater: %s\n", line.constData());
}
} // namespace

void setSink(std::function<void(const QString&)> sink)
{
    // An empty function tests false in write(), so journal output resumes.
    s_sink = std::move(sink);
}

void info(const QString& text)
{
    write(LOG_INFO, text);
}

void error(const QString& text)
{
    write(LOG_ERR, text);
}

} // namespace UpdaterLog
