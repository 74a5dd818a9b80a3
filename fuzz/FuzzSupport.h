#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QString>

#include <cstddef>
#include <cstdint>

// What every fuzz target shares, set up once by the LLVMFuzzerInitialize defined with it: one
// application object, the service's folders in a temporary folder of their own, a backend that is
// never reached, and a log that costs little and fills no disk.
namespace fuzz {

// Puts the log back into the machine-wide folder and removes every per-user folder that the run made.
void resetUserData();

// Stops the process with a message when a property does not hold; libFuzzer reports it as a crash.
[[noreturn]] void fail(const char* what, const QString& detail = QString());

// Splits the input at the first occurrence of `separator`: the part before it goes to `head`, the rest
// to `tail`; without a separator everything goes to `head`.
void split(const QByteArray& input, char separator, QByteArray& head, QByteArray& tail);

inline QByteArray bytes(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), int(size));
}

} // namespace fuzz
