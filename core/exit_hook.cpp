#include "core/exit_hook.h"

#include <cstdio>

namespace nimbra {

// Interim body until the stack's stop sequence is part of the core: it cannot stop children
// yet, so it says so on stderr instead of letting them outlive the program unnoticed.
void run_exit_hook(const AppState& state) {
  auto guard = state.lock();
  if (!guard) return;  // poisoned: nothing can be stopped, as with the full stop
  const bool holds_something = (*guard)->engine_child || (*guard)->tun2socks_child || (*guard)->wintun_routes;
  if (holds_something)
    std::fputs("exit: the stack's stop sequence is not built into this version; children and routes remain\n",
               stderr);
}

}  // namespace nimbra
