#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QString>

namespace platform {

// The suffix that executable file names carry on this system ("" here, ".exe" on Windows).
QString executableSuffix();

// Sets a variable of this process's environment, which every process started afterwards inherits.
bool setEnvironmentVariable(const char* name, const QByteArray& value, Error& error);

// Starts `program` without arguments as a process of its own that this process does not wait for:
// in a new session, with this process's environment, working directory and inheritable
// descriptors. True once the program runs; on failure `error` holds the system error code of the
// step that failed (for a program that cannot be executed: the code of that failure).
bool startDetachedProcess(const QString& program, Error& error);

// For a service run by the system's service manager: programs started by startDetachedProcess
// from then on leave the service's own group of processes, so that stopping the service (which ends
// every process of that group) does not end them. Under systemd they run in a transient scope
// unit of their own (systemd-run --scope), still with this process's descriptors, environment and
// sandbox, and with the service's device policy (pseudo devices only). Off by default (a program in the
// console).
void setDetachFromService(bool detach);

} // namespace platform
