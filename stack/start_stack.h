// The start sequence of `start_stack`: checks the launch settings, puts the programs in place,
// starts the engine and waits for its SOCKS5 endpoint, and in Wintun mode starts tun2socks and
// points the system's routes at its adapter. On success the stack is recorded in the state; on
// any failure what was started is stopped again and one message is the answer.
#pragma once
#include <expected>
#include <string>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/records.h"

namespace nimbra {

inline constexpr std::string_view ADMIN_REQUIRED =
    "System-wide Wintun mode requires Administrator privileges. Start app as Administrator.";

std::expected<StackStatus, std::string> start_stack(const AppState& state, const AppHandle& app, LaunchConfig config);

}  // namespace nimbra
