// The client channel: bytes as a client sends them, cut into reads, through the server's own line
// handling and command dispatch. The tunnel controller's program cannot start (every attempt fails
// at once, without a child process), requests go to a backend that is never reached, folders are
// temporary.
#include "FuzzSupport.h"

#include "channel/ServerSocket.h"
#include "state/LocalStateHolder.h"

#include <QBuffer>
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

namespace {
// Longer than any run: the watchdog never fires while the input is handled.
const int kWatchdogMs = 3600 * 1000;
} // namespace

// The first byte gives the size of the reads (1 to 256 bytes); the rest is what the client sends.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int readSize = int(data[0]) + 1;
    const QByteArray sent = fuzz::bytes(data + 1, size - 1);

    VpnConnectorSettings settings;
    settings.program = QString();
    settings.tickIntervalMs = kWatchdogMs;
    settings.findFreePort = [] { return 1; };
    {
        ServerSocket server(0, kWatchdogMs, settings);
        for (int offset = 0; offset < sent.size(); offset += readSize) {
            QBuffer read;
            read.setData(sent.mid(offset, readSize));
            read.open(QIODevice::ReadOnly);
            server.handleClientInput(&read);
        }
    }
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    LocalStateHolder::destroy();
    fuzz::resetUserData();
    return 0;
}
