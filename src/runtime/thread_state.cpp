// What becomes of a thread that the interpreter's end catches away from it (see thread_state.h).
#include "voviride/runtime/thread_state.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace vov::rt {

void hold_for_good() noexcept {
  // Signals sent to the process go to the threads that still run.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

}  // namespace vov::rt
