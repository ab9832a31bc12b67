// How the runner ends. At the end of its input, and on SIGINT or SIGTERM (Windows: Ctrl-C,
// Ctrl-Break, the console closing), it does what closing the window does: the exit hook stops
// the stack, so neither the engine nor tun2socks outlives the runner, and then the process ends.
#pragma once
#include "core/app_state.h"
#include "core/worker_pool.h"

namespace nimbra {

// Call first in main, before any thread starts (the pool's threads must inherit the block).
void prepare_runner_end();

// Starts watching the stop signals; on one, the runner ends with 128 + the signal number.
// A failure to watch is reported on standard error and the runner carries on without it.
void end_runner_on_stop_signals(const AppState& state, WorkerPool& pool);

// The exit request (app/exit_hook.h: the exit hook, the work still on the pool, the exit hook
// again), then the process ends with `exit_code`.
// Runs once: a second caller waits while the first ends the process.
[[noreturn]] void end_runner(const AppState& state, WorkerPool& pool, int exit_code);

}  // namespace nimbra
