/*
 * Opens and closes the leak guard around a run of the stack and journals each switch. The optional
 * returned by the start is what the stop later takes back.
 */
#include "stack/leak_guard_switch.h"

#include "core/log_journal.h"

namespace nimbra {

std::expected<std::optional<platform::LeakGuard>, std::string> switch_leak_guard_on(const AppState& state, bool enabled,
                                                                                    const platform::LeakGuardPlan& plan) {
  if (!enabled) {
    push_log(state, "system", LEAK_GUARD_DISABLED);
    return std::nullopt;
  }
  auto guard = platform::open_leak_guard(plan);
  if (!guard) return std::unexpected(guard.error());
  push_log(state, "system", LEAK_GUARD_ON);
  return std::optional<platform::LeakGuard>(std::move(*guard));
}

void switch_leak_guard_off(const AppState& state, std::optional<platform::LeakGuard> guard) {
  // A guard disabled in settings arrives here as none, so no "off" line follows the "disabled"
  // one.
  if (!guard) return;
  guard->close();
  push_log(state, "system", LEAK_GUARD_OFF);
}

}  // namespace nimbra
