#pragma once

#include <QString>

namespace platform {

// How every call of the platform layer reports a failure, so that a second platform implements
// the same headers the same way:
// - A call that can fail returns bool: true when it did what it says.
// - What it produces comes through reference parameters (a handle, a port, a value); no return
//   value doubles as a failure mark (-1, an invalid handle, an empty text).
// - Where a caller reports why a call failed, the call takes `Error& error` as its last parameter
//   and fills it on failure. Callers never read the system's global error state (errno).
// - A call whose false is an answer rather than a failure (no such group, not a member, nothing
//   listens there) takes no Error; its header says what false means.
// - A call that also logs a line of its own on failure says so in its header.
struct Error
{
    // The system's error code (errno here, GetLastError() on Windows); 0 for a failure that has
    // none, such as a tool that answered with a message.
    int code = 0;
    // What went wrong, for a person: the system's text for `code`, or the tool's message.
    QString text;

    // The error of system error code `code`, with the system's text for it.
    static Error fromCode(int code);
    // The error that the system call that just failed left behind (errno here).
    static Error last();
    // A failure without a system error code.
    static Error message(const QString& text);
};

} // namespace platform
