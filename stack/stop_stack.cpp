#include "stack/stop_stack.h"
#include <utility>

#include "core/log_journal.h"
#include "core/stack_status.h"
#include "netconfig/restore_routes.h"
#include "stack/leak_guard_switch.h"
#include "stack/stop_mark.h"

namespace nimbra {

std::expected<StackStatus, std::string> stop_stack_now(const AppState& state, const StopSettings& settings) {
  std::optional<WintunRoutes> routes;
  std::optional<platform::LeakGuard> leak_guard;
  std::optional<ChildProcess> tun2socks, engine;
  std::optional<StopMark> stopping;  // outlives every later guard: a start waits until the end
  // Let go once routes and children are dealt with (an early return included: the state says
  // stopped by then, and this program could start again, so another may too), and before the
  // mark: a start of this program that waits for it must find the lock free.
  std::optional<platform::LockFile> tunnel;
  std::shared_ptr<StackWatchHandle> watch;  // ended below, outside the lock, before anything is given back
  {
    // A follow-up in flight, or a reconnect's try, finishes first: they run PowerShell and start
    // children, so this waits seconds at most. A reconnect between its tries is cancelled here.
    auto guard = state.lock_when([](const StateRecord& r) { return !r.route_follow_up && !r.reconnect_try; });
    if (!guard) return std::unexpected(guard.error());
    StateRecord& record = **guard;
    record.reconnecting = false;
    record.reconnect_on = false;
    record.reconnect_tries.clear();
    watch = std::exchange(record.watch, nullptr);
    routes = std::exchange(record.wintun_routes, std::nullopt);
    leak_guard = std::exchange(record.leak_guard, std::nullopt);
    tun2socks = std::exchange(record.tun2socks_child, std::nullopt);
    engine = std::exchange(record.engine_child, std::nullopt);
    tunnel = std::exchange(record.tunnel_lock, std::nullopt);
    record.wintun_mode = false;
    stopping.emplace(state, record);
  }
  // From here the state says stopped, whatever follows. The children's ends that this stop
  // causes are its own, not a watch's to react to. A reconnect waiting for its next try wakes.
  state.notify_changed();
  watch.reset();
  restore_system_routes(state, std::move(routes));
  switch_leak_guard_off(state, std::move(leak_guard));

  auto tun2socks_pid = stop_child(std::move(tun2socks), "tun2socks", settings);
  if (!tun2socks_pid) return std::unexpected(tun2socks_pid.error());  // the engine is dropped untracked
  auto engine_pid = stop_child(std::move(engine), "tavrel", settings);
  if (!engine_pid) return std::unexpected(engine_pid.error());

  auto guard = state.lock();
  if (!guard) return std::unexpected(guard.error());
  if (*tun2socks_pid) append_log_line(**guard, "[system] Stopped tun2socks (pid=" + std::to_string(**tun2socks_pid) + ")");
  if (*engine_pid) append_log_line(**guard, "[system] Stopped tavrel (pid=" + std::to_string(**engine_pid) + ")");
  return current_status(**guard);
}

}  // namespace nimbra
