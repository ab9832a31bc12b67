// Stops one child reliably: a plain kill first, then a forced kill of its whole process tree.
// Once the child has ended, what it started goes with it (Process::end_tree).
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "stack/child_process.h"

namespace nimbra {

inline constexpr std::chrono::milliseconds STOP_WAIT{2000};
inline constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{90};

// The timings of the escalation and the tree-kill program (none: `taskkill` from the system's
// folder). The product always uses the defaults; tests shorten the waits.
struct StopSettings {
  std::chrono::milliseconds wait = STOP_WAIT;
  std::chrono::milliseconds poll = STOP_POLL_INTERVAL;
  std::optional<std::filesystem::path> taskkill;
};

// None given: none back (nothing to stop, nothing logged). Otherwise the child's process ID once
// it has ended, or "failed to poll {label} state: {error}", "failed to stop {label}: {error}",
// "failed to stop {label} (pid={pid}) within timeout". The child is closed in every case.
std::expected<std::optional<std::uint32_t>, std::string> stop_child(std::optional<ChildProcess> child,
                                                                    std::string_view label,
                                                                    const StopSettings& settings = {});

}  // namespace nimbra
