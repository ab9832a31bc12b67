// The body of `stop_stack` and of the exit hook: routes back, the leak guard off, then tun2socks,
// then the engine.
#pragma once
#include <expected>
#include <string>

#include "core/app_state.h"
#include "core/records.h"
#include "stack/stop_child.h"

namespace nimbra {

std::expected<StackStatus, std::string> stop_stack_now(const AppState& state, const StopSettings& settings = {});

}  // namespace nimbra
