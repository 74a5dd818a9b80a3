#pragma once

#include "diagnostics/ReportContext.h"

#include <QString>
#include <QTemporaryDir>

class QFile;

// Installs the crash library for the whole process. A crash writes a minidump into a private
// temporary folder; the dump is then uploaded, Base64-encoded, in an error report together with
// the recent log lines and the user's identifiers. A service that the service manager gives a state
// folder keeps its dumps in the folder "dumps" there instead, the newest kKeptDumps of them, so that
// a crash loop cannot fill the disk.
class BrekpadHandler
{
public:
    // Sets the handler up once; a second call reports the misuse and keeps the first installation.
    static void init(const QString& appName);
    // The handler, or null before init.
    static BrekpadHandler* instance();

    static constexpr int kKeptDumps = 5;

    QString dumpFolder() const;

    // Removes all but the `keep` newest dumps (".dmp") of `folder`.
    static void pruneDumps(const QString& folder, int keep);
    const ReportContext& reportContext() const { return m_context; }

private:
    explicit BrekpadHandler(const QString& appName);
    static bool reportCrash(QFile& dumpFile, void* context);

    QTemporaryDir m_temporaryFolder;
    // The folder in use: the temporary one, or the service's, empty when neither could be made.
    QString m_dumpFolder;
    // Whether the folder is the service's own, where old dumps are pruned.
    bool m_keepsDumps = false;
    ReportContext m_context;
};
