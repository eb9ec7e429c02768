// SIGTERM and SIGINT as requests to stop a program of the device (the daemon,
// a held window of the tool). They are never handled in a signal handler:
// they are blocked in every thread and waited for by a thread of their own,
// which runs the program's stop action, so the action may use any call.
#pragma once

#include <functional>

namespace platform {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it
// starts later, then runs `onStop` on a thread of this layer each time one of
// them arrives. Call it once, before the program starts any other thread; a
// signal that arrives before `onStop` can act waits for it.
void HandleStopSignals(std::function<void()> onStop);

}  // namespace platform
