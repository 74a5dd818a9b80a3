#pragma once

#include "diagnostics/ReportContext.h"

#include <QString>
#include <QTemporaryDir>

class QFile;

// Installs the crash library for the whole process. A crash writes a minidump into a private
// temporary folder; the dump is then uploaded, Base64-encoded, in an error report together with
// the recent log lines and the user's identifiers.
class BrekpadHandler
{
public:
    // Sets the handler up once; a second call reports the misuse and keeps the first installation.
    static void init(const QString& appName);
    // The handler, or null before init.
    static BrekpadHandler* instance();

    QString dumpFolder() const;
    const ReportContext& reportContext() const { return m_context; }

private:
    explicit BrekpadHandler(const QString& appName);
    static bool reportCrash(QFile& dumpFile, void* context);

    QTemporaryDir m_dumpFolder;
    ReportContext m_context;
};
