// The leak guard's place in the start and stop sequences (the service is platform/leak_guard.h):
// on after the tunnel interface is configured and before the bypass routes, off once the routes
// are given back; each switch with its journal line.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "platform/leak_guard.h"

namespace nimbra {

inline constexpr std::string_view LEAK_GUARD_ON = "Leak guard on: IPv6 and DNS outside the tunnel are blocked";
inline constexpr std::string_view LEAK_GUARD_OFF = "Leak guard off";
inline constexpr std::string_view LEAK_GUARD_DISABLED = "Leak guard disabled in settings";

// The open guard, or none when the settings turn it off; the error is the service's own text.
std::expected<std::optional<platform::LeakGuard>, std::string> switch_leak_guard_on(const AppState& state, bool enabled,
                                                                                    const platform::LeakGuardPlan& plan);

// Ends the guard's session, if there is one.
void switch_leak_guard_off(const AppState& state, std::optional<platform::LeakGuard> guard);

}  // namespace nimbra
