#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QString>

namespace platform {

// Bytes that the service manager keeps for the service across its restarts (a crash, systemctl
// restart, a package upgrade), in a sealed memory file in systemd's file descriptor store: never on a
// disk, gone when the service is stopped for good. Without a service manager that keeps descriptors
// for the service, nothing is kept.
namespace DescriptorStore {

// Whether a service manager keeps descriptors for this process (systemd started it as a unit,
// Type=notify).
bool available();
// Keeps `bytes` under `name`, in place of what was kept under it; false with `error`.
bool put(const QString& name, const QByteArray& bytes, Error& error);
// Forgets what is kept under `name`.
void remove(const QString& name);
// What an earlier run kept under `name` (handed over at this run's start); false when nothing is.
bool take(const QString& name, QByteArray& bytes);

} // namespace DescriptorStore
} // namespace platform
