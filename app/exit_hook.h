// What the program does when it is asked to exit: stop the stack, on the event loop's thread,
// after the window is gone. The result is discarded; the exit is never cancelled.
#pragma once
#include "core/app_state.h"

namespace nimbra {

void run_exit_hook(const AppState& state);

}  // namespace nimbra
