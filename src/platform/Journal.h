#pragma once

#include <QByteArray>

namespace platform {

// The identity of the stream behind a descriptor as the service manager writes it into
// JOURNAL_STREAM ("device:inode", both decimal); empty when the descriptor is not open.
QByteArray streamIdentity(int descriptor);

// Whether standard output is the system journal's stream, as JOURNAL_STREAM names it.
bool standardOutputIsJournal();

} // namespace platform
