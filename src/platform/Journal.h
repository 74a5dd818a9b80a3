#pragma once

#include <QByteArray>

namespace platform {

// The identity of the stream behind a descriptor as the service manager writes it into
// JOURNAL_STREAM ("device:inode", both decimal); false when the descriptor is not open.
bool streamIdentity(int descriptor, QByteArray& identity);

// Whether standard output is the system journal's stream, as JOURNAL_STREAM names it.
bool standardOutputIsJournal();

} // namespace platform
