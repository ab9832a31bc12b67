#include "app/exit_hook.h"

#include "stack/stop_stack.h"

namespace nimbra {

void run_exit_hook(const AppState& state) {
  // Whatever the stop answers (a status or an error text), the program ends: a child that could
  // not be stopped outlives it, as does everything when the state lock is poisoned.
  (void)stop_stack_now(state);
}

void run_exit_request(const AppState& state, WorkerPool& pool) {
  run_exit_hook(state);
  pool.drain();
  run_exit_hook(state);
}

}  // namespace nimbra
