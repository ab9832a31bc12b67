#include "tools/nimbra-invoke/runner_end.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "app/exit_hook.h"
#include "platform/stop_signals.h"

namespace nimbra {

void prepare_runner_end() { platform::block_stop_signals(); }

void end_runner_on_stop_signals(const AppState& state, WorkerPool& pool) {
  auto watching = platform::watch_stop_signals([state, &pool](int signal_number) { end_runner(state, pool, 128 + signal_number); });
  if (!watching) std::cerr << watching.error() << '\n' << std::flush;
}

void end_runner(const AppState& state, WorkerPool& pool, int exit_code) {
  // Taken once and never given back: whoever comes second (input ending while a signal is being
  // handled) waits here until the first one has ended the process.
  static std::mutex ending;
  ending.lock();

  run_exit_request(state, pool);

  std::cout.flush();
  std::fflush(nullptr);
  // The main thread may still sit in a read of standard input; end without unwinding it.
  std::_Exit(exit_code);
}

}  // namespace nimbra
