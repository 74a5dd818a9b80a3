/*
 * Reads the service's status through a platform::StatusClient and prints it, either once or as a
 * line per change while the event loop runs. The follower keeps the last values it has seen in
 * `known`: change signals are merged into it, and a fresh read is compared with it when the
 * service returns to the bus. A failed first read ends either command with a message on standard
 * error and status 3. The wording of the values is left to StatusText.
 */
#include "StatusCommand.h"

#include "StatusText.h"
#include "platform/StatusClient.h"
#include "state/StatusValues.h"

#include <QCoreApplication>

#include <cstdio>

namespace {
constexpr int kUsageError = 2;
constexpr int kNotAvailable = 3;

const char* const kUsage =
    "\n"
    "The service's status, read from the system bus (by root and the members of the group dravik):\n"
    "  status [--json]             what the service is doing, the tunnel first\n"
    "  watch                       one line per change, until interrupted\n"
    "Exit status: 0 the service answered, 2 wrong arguments, 3 no status (no system bus, no service on\n"
    "it, or the bus refuses this user).\n";
const char* const kNotAvailableText = "dvctl: the status is not available: ";
const char* const kLeft = "the service left the system bus";
const char* const kBack = "the service is back on the system bus";

void print(FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    // Output to a pipe or a file is buffered in blocks; without the flush the lines of a running
    // watch would be held back until a block is full.
    std::fflush(stream);
}

int notAvailable(const platform::Error& error)
{
    print(stderr, QLatin1String(kNotAvailableText) + error.text + QLatin1Char('\n'));
    return kNotAvailable;
}

int status(bool asJson)
{
    platform::StatusClient client;
    QVariantMap values;
    platform::Error error;
    if (!client.readAll(values, error))
        return notAvailable(error);
    print(stdout, asJson ? QString::fromUtf8(StatusText::json(values)) : StatusText::summary(values));
    return 0;
}

// The values of `now` that differ from `known`.
QVariantMap differences(const QVariantMap& known, const QVariantMap& now)
{
    QVariantMap changed;
    for (auto it = now.constBegin(); it != now.constEnd(); ++it) {
        // A name that `known` lacks yields an invalid variant and so counts as changed. A name
        // found only in `known` is not reported: {A:1, B:2} against {A:1, C:3} gives {C:3}.
        if (known.value(it.key()) != it.value())
            changed.insert(it.key(), it.value());
    }
    return changed;
}

// With an empty map change() returns the time alone, so these notices begin with the same stamp as
// the change lines.
QString stamped(const char* text)
{
    return StatusText::change(QDateTime::currentDateTimeUtc(), QVariantMap()) + QLatin1Char(' ') +
           QLatin1String(text) + QLatin1Char('\n');
}

int watch()
{
    platform::StatusClient client;
    platform::Error error;
    QVariantMap known;
    // Followed before the first read, so that no change falls between the two.
    if (!client.follow(error) || !client.readAll(known, error))
        return notAvailable(error);
    // The tunnel as it stands, then every change.
    QVariantMap tunnel;
    for (const StatusProperty& property : statusProperties()) {
        if (QLatin1String(property.group) == QLatin1String("tunnel"))
            tunnel.insert(QLatin1String(property.name), known.value(QLatin1String(property.name)));
    }
    print(stdout, StatusText::change(QDateTime::currentDateTimeUtc(), tunnel) + QLatin1Char('\n'));
    // Both handlers refer to locals of watch(). These stay alive because exec() below returns only
    // when the application quits.
    QObject::connect(&client, &platform::StatusClient::sig_changed, [&known](const QVariantMap& changed) {
        // Merged, not assigned: values absent from `changed` keep their last state for the
        // comparison after a restart of the service.
        for (auto it = changed.constBegin(); it != changed.constEnd(); ++it)
            known.insert(it.key(), it.value());
        print(stdout, StatusText::change(QDateTime::currentDateTimeUtc(), changed) + QLatin1Char('\n'));
    });
    QObject::connect(&client, &platform::StatusClient::sig_present, [&client, &known](bool present) {
        if (!present) {
            print(stdout, stamped(kLeft));
            return;
        }
        print(stdout, stamped(kBack));
        // A new start announces nothing of its first values: what differs is a change.
        QVariantMap now;
        platform::Error ignored;
        // On failure `known` stays as it was, so the next return of the service is still compared
        // with the last values seen.
        if (!client.readAll(now, ignored))
            return;
        const QVariantMap changed = differences(known, now);
        known = now;
        if (!changed.isEmpty())
            print(stdout, StatusText::change(QDateTime::currentDateTimeUtc(), changed) + QLatin1Char('\n'));
    });
    return QCoreApplication::exec();
}
} // namespace

namespace StatusCommand {

// Only the first word decides. "status --xml" is therefore claimed here and answered by run() with
// its own usage text.
bool handles(const QStringList& arguments)
{
    return !arguments.isEmpty() &&
           (arguments.first() == QLatin1String("status") || arguments.first() == QLatin1String("watch"));
}

QString usage()
{
    return QLatin1String(kUsage);
}

int run(const QStringList& arguments)
{
    // Whole lists are compared, so an extra word such as in "status --json x" falls through to the
    // usage error. A size of 2 can only mean that "--json" was given.
    if (arguments == QStringList{"status"} || arguments == QStringList{"status", "--json"})
        return status(arguments.size() == 2);
    if (arguments == QStringList{"watch"})
        return watch();
    // Taking first() relies on a non-empty list, which handles() has established for the caller.
    print(stderr, QStringLiteral("dvctl: %1 takes %2\n")
                      .arg(arguments.first(), arguments.first() == QLatin1String("status")
                                                  ? QStringLiteral("--json at most")
                                                  : QStringLiteral("no arguments")));
    print(stderr, usage());
    return kUsageError;
}

} // namespace StatusCommand
