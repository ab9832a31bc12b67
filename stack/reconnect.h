// Reconnecting: when the engine or tun2socks ends on its own while the stack runs, the dead parts
// are started again with the start's own settings, after 1, 2, 4, 8 and 16 s, at most five tries
// in five minutes. Meanwhile the routes and the leak guard stay in place, so nothing leaks in the
// gap, and the status says `reconnecting`. A stop cancels it between tries (and waits for a try
// under way); when the tries run out, the stack comes down as a status check brings it down.
#pragma once
#include <chrono>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/records.h"
#include "core/worker_pool.h"
#include "stack/stack_watch.h"

namespace nimbra {

// The pause before each try, by the number of tries already made in the window.
inline constexpr std::chrono::seconds RECONNECT_DELAYS[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                            std::chrono::seconds(4), std::chrono::seconds(8),
                                                            std::chrono::seconds(16)};
inline constexpr std::chrono::minutes RECONNECT_WINDOW{5};

// What the watch runs when a child ends: with `config.reconnect` the reconnect below, else a
// status check. Holds no share of the state: the watch that keeps it is held by the state.
ChildEndReaction child_end_reaction(const AppHandle& app, const LaunchConfig& config, WorkerPool& pool);

// Takes ended children out of their slots ("{label} exited: {status}; reconnecting in {n} s"),
// then tries to start them again until one try succeeds ("Reconnected", a new watch), a stop
// cancels it, or the tries run out ("Reconnect gave up after {n} tries: {last error}", then the
// status check's handling). Runs on the worker pool.
void reconnect_stack(const AppState& state, const AppHandle& app, const LaunchConfig& config, WorkerPool& pool);

}  // namespace nimbra
