// The watch over a running stack: notices, without any command, that the engine or tun2socks has
// ended, and hands the reaction to the worker pool, where it runs as a status check does (the
// journal line, routes back, leak guard off, tunnel lock freed). The page's poll may be throttled
// for a minute while the window is minimised, and the headless runner polls not at all.
//
// It also follows the network: once a change of the default route or an interface has settled,
// a Wintun stack's bypass routes are re-pointed at the uplink found then (stack/network_follow_up.h).
//
// The waiting runs on threads of the watch's own, never the window's and never a pool thread, so
// a program that drains its pool at exit is not held by it. A stop, or the status check that finds
// the stack no longer whole, takes the watch out of the record, which ends it; what a reaction
// and a stop each take out of the record under its lock, the other never sees, so they cannot
// give the same thing back twice.
#pragma once
#include <expected>
#include <functional>
#include <string>

#include "core/app_state.h"
#include "core/worker_pool.h"

namespace nimbra {

// What runs on the pool once a child has ended: a status check (the stack comes down), unless a
// reconnect takes over (stack/reconnect.h).
using ChildEndReaction = std::function<void(const AppState&)>;

// Starts the watch over the children now in the slots and records it (replacing, and so ending,
// an older one). Nothing when no child runs. Called once a start has recorded its stack. The
// error says why the children cannot be watched; the stack runs on, noticed by status checks.
std::expected<void, std::string> watch_stack(const AppState& state, WorkerPool& pool,
                                             ChildEndReaction on_child_end = {});

}  // namespace nimbra
