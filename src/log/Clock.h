#pragma once

#include <QDateTime>

#include <functional>

// The source of the current wall-clock time, a seam for tests and tools. An empty one means the
// system clock (UTC).
using Clock = std::function<QDateTime()>;
