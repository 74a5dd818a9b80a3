#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

// The suffix that executable file names carry on this system ("" here, ".exe" on Windows).
QString executableSuffix();

// Sets a variable of this process's environment, which every process started afterwards inherits.
// Returns 0, or the system error code of the failure.
int setEnvironmentVariable(const char* name, const QByteArray& value);

// Starts `program` without arguments as a process of its own that this process does not wait for:
// in a new session, with this process's environment, working directory and inheritable
// descriptors. Returns 0 once the program runs, or the system error code of the step that failed
// (for a program that cannot be executed: the code of that failure).
int startDetachedProcess(const QString& program);

} // namespace platform
