#pragma once

#include <QString>
#include <QStringList>

// "dvctl status [--json]" and "dvctl watch": the service's status from the system bus, read-only.
namespace StatusCommand {

// Whether `arguments` (without the program name) are one of these commands.
bool handles(const QStringList& arguments);
// Their lines of the usage text.
QString usage();
// Runs the command (watch runs the event loop until the process is interrupted) and returns the
// exit status: 0 the service answered, 2 wrong arguments, 3 the status is not available (why on
// standard error).
int run(const QStringList& arguments);

} // namespace StatusCommand
