/*
 * Re-points the bypass routes after a network change. Under the state lock it claims the follow-up
 * and copies the routes and child pids, then works on the copies without the lock, and last queues
 * a status check on the pool.
 */
#include "stack/network_follow_up.h"

#include <optional>
#include <vector>

#include "core/log_journal.h"
#include "netconfig/bypass_routes.h"
#include "netconfig/route_record_file.h"
#include "netconfig/uplink_follow.h"
#include "stack/check_stack.h"

namespace nimbra {
namespace {

// Clears the mark however the follow-up ends, and wakes the stops waiting for it.
class FollowUpMark {
 public:
  explicit FollowUpMark(const AppState& state) : state_(state) {}
  ~FollowUpMark() {
    if (auto guard = state_.lock()) (**guard).route_follow_up = false;
    state_.notify_changed();
  }
  FollowUpMark(const FollowUpMark&) = delete;
  FollowUpMark& operator=(const FollowUpMark&) = delete;

 private:
  AppState state_;
};

}  // namespace

void follow_network_change(const AppState& state, WorkerPool& pool) {
  WintunRoutes routes;
  std::uint32_t engine_pid = 0;
  std::vector<ChildToRecord> children;
  {
    // The lock covers only the tests and the copies. The callback and the mark's destructor lock
    // the state again later, so it must be released before follow_uplink runs.
    auto guard = state.lock();
    if (!guard) return;
    StateRecord& record = **guard;
    if (!record.engine_child && !record.tun2socks_child) return;
    if (!record.wintun_routes) {
      append_log_line(record, "[system] Network changed: a SOCKS-only stack has no routes to re-point");
      return;
    }
    // One at a time; and a reconnect's try, which may move the adapter, goes first.
    if (record.route_follow_up || record.reconnect_try) return;
    record.route_follow_up = true;
    routes = *record.wintun_routes;
    if (record.tun2socks_child) children.push_back({"tun2socks", child_pid(*record.tun2socks_child), {}});
    if (record.engine_child) {
      engine_pid = child_pid(*record.engine_child);
      children.push_back({"tavrel", engine_pid, {}});
    }
  }
  {
    // The inner scope ends the mark before the status check is submitted; otherwise that check
    // could still find route_follow_up set.
    const FollowUpMark mark(state);
    // An engine_pid of 0 means no engine child was recorded, so no peers are looked up.
    auto followed = follow_uplink(state, routes, engine_pid ? engine_tcp_peers(engine_pid) : std::set<std::string>{},
                                  [&](const WintunRoutes& plan) {
                                    // For each plan handed over, the record on disk is written
                                    // before the slot in the state.
                                    keep_route_record(state, make_route_record(plan, children));
                                    if (auto guard = state.lock()) (**guard).wintun_routes = plan;
                                  });
    if (!followed) push_log(state, "system", "Network follow-up failed: " + followed.error());
  }
  pool.submit([state] { (void)check_stack(state); });
}

}  // namespace nimbra
