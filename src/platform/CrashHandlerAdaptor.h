#pragma once

#include <QString>

#include <memory>

class QFile;

namespace platform {

// Owns the crash library's in-process handler. When the process crashes, the library writes a
// minidump into the dump folder; the adaptor then hands an unopened file object for that dump and
// the program's context to the program callback, which runs on a reporting thread started at
// installation while the crashed thread waits for its answer.
class CrashHandlerAdaptor
{
public:
    // Returns true when the crash has been reported.
    using ProgramCallback = bool (*)(QFile& dumpFile, void* context);

    // Installs a new handler that writes into `dumpFolder` and replaces (deletes) the one installed
    // before, if any.
    static void install(const QString& dumpFolder, ProgramCallback callback, void* context);

    // Writes a dump of the running process through the installed handler and reports it exactly as
    // a crash would be reported. False when nothing is installed, no dump was written or the program
    // callback answered false.
    static bool writeDumpNow();

    ~CrashHandlerAdaptor();

    struct Private;

private:
    CrashHandlerAdaptor(const QString& dumpFolder, ProgramCallback callback, void* context);

    std::unique_ptr<Private> d;
};

} // namespace platform
