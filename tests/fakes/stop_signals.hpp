// For the programs that serve the fake world until they are told to stop:
// SIGINT and SIGTERM are blocked for the whole process, so that only wait()
// receives them. Make it before any thread starts (threads inherit the mask).
#pragma once

#include <pthread.h>
#include <signal.h>

namespace pellarin::fakes {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }

  // Returns when one of them arrives.
  void wait() const {
    int signal_number = 0;
    sigwait(&signals_, &signal_number);
  }

 private:
  sigset_t signals_;
};

}  // namespace pellarin::fakes
