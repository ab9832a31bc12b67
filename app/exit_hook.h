// What the program does when it is asked to exit: stop the stack, on the event loop's thread,
// after the window is gone. The result is discarded; the exit is never cancelled.
#pragma once
#include "core/app_state.h"
#include "core/worker_pool.h"

namespace nimbra {

void run_exit_hook(const AppState& state);

// The exit request of a program whose commands run on `pool`: the exit hook at once, then the
// work still on the pool (a start under way records its children only when it ends), then the
// exit hook again for what that work left. The pool takes no work afterwards: the program ends.
void run_exit_request(const AppState& state, WorkerPool& pool);

}  // namespace nimbra
