// Waiting, on a thread of the caller's choice, for the end of any of a few running processes, and
// being woken early by another thread. The stack's watch uses it to notice a child's end without
// any command. Windows: the processes' handles (SYNCHRONIZE) and an event, in
// WaitForMultipleObjects. POSIX: a pidfd per process and an eventfd, in poll(); a pidfd turns
// readable once its process has ended, reaped or not.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace nimbra::platform {

class ProcessEndWaiter {
 public:
  virtual ~ProcessEndWaiter() = default;
  // Blocks until one of the processes has ended (true) or cancel() was called (false), whichever
  // comes first; a process that had ended before the call answers true at once.
  virtual std::expected<bool, std::string> wait() = 0;
  // Wakes wait() with false, now or when it is next called. Safe from any thread, any number of times.
  virtual void cancel() noexcept = 0;
};

// Opens a waiter on the processes with these IDs. Only for processes the caller holds, so that each
// ID still names that process and no stranger: a child started with `end_with_program` whose
// Process is not closed (POSIX reaps those only at the close; other children at the exit query).
std::expected<std::unique_ptr<ProcessEndWaiter>, std::string> wait_for_process_ends(
    std::span<const std::uint32_t> pids);

}  // namespace nimbra::platform
