#include <signal.h>

#include <cstring>
#include <thread>

#include "platform/stop_signals.h"

namespace nimbra::platform {
namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::expected<void, std::string> watch_stop_signals(std::function<void(int)> on_stop) {
  // The signals stay blocked, so they wait as pending until sigwait takes them here: no handler
  // runs in a signal context, and the reaction may do anything an ordinary thread may.
  try {
    std::thread([on_stop = std::move(on_stop)] {
      const sigset_t set = stop_signal_set();
      for (;;) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) == 0) on_stop(signal_number);
      }
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot watch stop signals: ") + e.what());
  }
  return {};
}

}  // namespace nimbra::platform
