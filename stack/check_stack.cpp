#include "stack/check_stack.h"
#include <utility>

#include "core/log_journal.h"
#include "core/stack_status.h"
#include "netconfig/restore_routes.h"
#include "stack/child_process.h"
#include "stack/leak_guard_switch.h"
#include "stack/stop_mark.h"

namespace nimbra {
namespace {

// Takes the child out of its slot when it has ended, with the journal line; what it started and
// left running goes with it, as after a stop (once the slot lets go, nothing could name it). A
// failed question leaves it where it is: it counts as running.
void take_if_ended(StateRecord& record, std::optional<ChildProcess>& slot, std::string_view label) {
  if (!slot) return;
  auto ended = child_exit_code(*slot);
  if (!ended || !*ended) return;
  (void)slot->process.end_tree();
  slot.reset();
  append_log_line(record, "[system] " + std::string(label) + " exited: " + exit_status_text(**ended));
}

}  // namespace

std::expected<StackStatus, std::string> check_stack(const AppState& state) {
  std::optional<WintunRoutes> routes;
  std::optional<platform::LeakGuard> leak_guard;  // goes with the routes
  std::optional<StopMark> restoring;  // a start waits until these routes are given back
  std::optional<platform::LockFile> tunnel;  // let go after the routes, before the mark
  std::shared_ptr<StackWatchHandle> watch;    // ended outside the lock: its thread may be writing a line
  {
    auto guard = state.lock();
    if (!guard) return std::unexpected(guard.error());
    StateRecord& record = **guard;
    // A reconnect holds the routes and the guard until it succeeds or gives up, and the watch's
    // reconnect takes an ended child out itself.
    if (record.reconnect_on || record.reconnecting) return current_status(record);
    take_if_ended(record, record.engine_child, "tavrel");
    take_if_ended(record, record.tun2socks_child, "tun2socks");
    StackStatus status = current_status(record);
    if (status.running) return status;
    // The window's thread asks too, and must not wait for PowerShell: the follow-up checks again
    // when it is done, and gives everything back then.
    if (record.route_follow_up) return status;
    watch = std::exchange(record.watch, nullptr);
    routes = std::exchange(record.wintun_routes, std::nullopt);
    leak_guard = std::exchange(record.leak_guard, std::nullopt);
    // An engine still in its slot is still this program's: the tunnel stays ours until a stop.
    if (!record.engine_child && !record.tun2socks_child) tunnel = std::exchange(record.tunnel_lock, std::nullopt);
    if (routes || tunnel || leak_guard) restoring.emplace(state, record);
  }
  watch.reset();
  restore_system_routes(state, std::move(routes));
  switch_leak_guard_off(state, std::move(leak_guard));
  auto guard = state.lock();
  if (!guard) return std::unexpected(guard.error());
  return current_status(**guard);
}

}  // namespace nimbra
