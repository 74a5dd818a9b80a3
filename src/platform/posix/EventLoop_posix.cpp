/*
 * Keeps Qt off GLib's event loop, unless QT_NO_GLIB is already set.
 */
#include "platform/EventLoop.h"

#include <QByteArray>
#include <QtGlobal>

namespace platform {

void chooseEventLoop()
{
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", QByteArrayLiteral("1"));
}

} // namespace platform
