// What the stack does once the network has changed and settled: a Wintun stack re-points its bypass
// routes at the uplink found now (netconfig/uplink_follow.h); a SOCKS-only stack has nothing to
// re-point and only notes the change. Runs on the watch's network thread, one at a time.
#pragma once
#include "core/app_state.h"
#include "core/worker_pool.h"

namespace nimbra {

// Nothing when no stack is recorded. While it runs, the state's `route_follow_up` mark keeps stops
// and status checks from taking the routes; the slot and the route record on disk are kept true to
// what is applied at every step. A failure is written to the journal ("Network follow-up failed:
// ...") and leaves the routes as they were, for the next change to try again. Afterwards a status
// check goes to `pool`, so a child that ended meanwhile is dealt with.
void follow_network_change(const AppState& state, WorkerPool& pool);

}  // namespace nimbra
