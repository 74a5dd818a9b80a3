#pragma once

namespace platform {

// Chooses the event loop that the service's threads run; called before the application object
// exists. Where Qt could run its loops on GLib's, Qt's own is taken: GLib's does more on every turn
// of the loop and for every socket watch switched on or off, which the polls pay for every second.
// A choice already made in the environment (QT_NO_GLIB) stays.
void chooseEventLoop();

} // namespace platform
