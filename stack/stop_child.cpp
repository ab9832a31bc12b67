#include "stack/stop_child.h"

#include <thread>

#include "platform/system_tools.h"

namespace nimbra {
namespace {

enum class Waited { ended, timed_out };

// Polls until the child has ended or the deadline has passed; the deadline is checked after each
// question, so an end just before it is still seen.
std::expected<Waited, std::string> wait_for_end(ChildProcess& child, const StopSettings& settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.wait;
  for (;;) {
    auto ended = child_exit_code(child);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return Waited::ended;
    if (std::chrono::steady_clock::now() >= deadline) return Waited::timed_out;
    std::this_thread::sleep_for(settings.poll);
  }
}

// taskkill /PID n /T /F ends the child and every process it started. Its output is read and
// dropped; whether it could run or what it reported does not matter to the caller.
void kill_process_tree(std::uint32_t pid, const StopSettings& settings) {
  std::filesystem::path program;
  if (settings.taskkill) {
    program = *settings.taskkill;
  } else {
    auto found = platform::system_tool_path("taskkill");
    if (!found) return;
    program = *found;
  }
  platform::LaunchRequest launch{program, {"/PID", std::to_string(pid), "/T", "/F"}, std::nullopt,
                             platform::ChildStdin::empty};
  (void)platform::run_to_end(launch);
}

// The child has ended: whatever it started and left running (its process group on POSIX, its job
// on Windows) goes with it, so that no stop leaves the engine's own helpers behind. A failure
// changes nothing in the answer: the child itself has ended.
std::optional<std::uint32_t> ended_with_its_tree(ChildProcess& child, std::uint32_t pid) {
  (void)child.process.end_tree();
  return pid;
}

}  // namespace

std::expected<std::optional<std::uint32_t>, std::string> stop_child(std::optional<ChildProcess> child,
                                                                    std::string_view label,
                                                                    const StopSettings& settings) {
  if (!child) return std::optional<std::uint32_t>{};
  const std::uint32_t pid = child_pid(*child);
  const std::string name(label);

  // The child is closed on return whatever the outcome (it goes out of scope with `child`).
  if (auto ended = child_exit_code(*child); ended && *ended) return ended_with_its_tree(*child, pid);

  (void)child->process.terminate();

  auto first = wait_for_end(*child, settings);
  if (!first) return std::unexpected("failed to poll " + name + " state: " + first.error());
  if (*first == Waited::ended) return ended_with_its_tree(*child, pid);

  kill_process_tree(pid, settings);

  auto second = wait_for_end(*child, settings);
  if (!second) return std::unexpected("failed to stop " + name + ": " + second.error());
  if (*second == Waited::ended) return ended_with_its_tree(*child, pid);
  return std::unexpected("failed to stop " + name + " (pid=" + std::to_string(pid) + ") within timeout");
}

}  // namespace nimbra
