#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace platform {

// The identity of the stream behind a descriptor as the service manager writes it into
// JOURNAL_STREAM ("device:inode", both decimal); false when the descriptor is not open.
bool streamIdentity(int descriptor, QByteArray& identity);

// Whether standard output is the system journal's stream, as JOURNAL_STREAM names it.
bool standardOutputIsJournal();

// A field of a structured journal entry: an upper-case name of letters, digits and "_" that does
// not start with "_" ("DRAVIK_TUNNEL_STATE"), and its value.
struct JournalField
{
    QByteArray name;
    QString value;
};

// Writes one entry to the system journal with MESSAGE, PRIORITY (syslog's: 6 info, 7 debug, ...)
// and the fields, so that `journalctl FIELD=value` finds it. False with `error` when the journal
// does not take it (no journal, a field name it refuses).
bool sendJournalEntry(int priority, const QString& message, const QList<JournalField>& fields, Error& error);

} // namespace platform
