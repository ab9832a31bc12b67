// The body of `stack_traffic`: the byte counters of the running Wintun stack's adapter. The page
// turns two successive answers into its speed figures.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/records.h"

namespace nimbra {

// Nothing when no Wintun stack runs: stopped, or SOCKS-only, where no adapter of ours carries
// the traffic. The state lock is held only to read the adapter's index, never across the query.
std::expected<std::optional<StackTraffic>, std::string> stack_traffic(const AppState& state);

}  // namespace nimbra
