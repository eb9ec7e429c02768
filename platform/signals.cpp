// Stop signals waited for on a thread of their own.
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace platform {

void HandleStopSignals(std::function<void()> onStop) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, onStop = std::move(onStop)] {
    for (;;) {
      int nSignal = 0;
      if (sigwait(&signals, &nSignal) == 0) onStop();
    }
  }).detach();
}

}  // namespace platform
