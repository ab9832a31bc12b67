// The "already running" check of a start, made atomic: the check and the mark that a start is
// under way happen in one hold of the state lock, and the mark lasts until the start either
// records its stack or gives up. A second start meanwhile is refused like one against a running stack.
// The claim also takes the machine's tunnel lock: only one program of ours may run a stack at a
// time, since a second one would share the adapter name, the runtime copies and the routes.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "platform/lock_file.h"

namespace nimbra {

inline constexpr std::string_view STACK_ALREADY_RUNNING = "Stack already running. Stop first.";
inline constexpr std::string_view TUNNEL_HELD_ELSEWHERE =
    "Another Nimbra VPN program is running the tunnel. Stop it there first.";
inline constexpr std::string_view TUNNEL_LOCK_FILE_NAME = "tunnel.lock";

// Owns the start-in-progress mark; clears it on destruction unless it was handed over with
// release_into() in the hold that records the stack.
class StartClaim {
 public:
  explicit StartClaim(AppState state) : state_(std::move(state)) {}
  ~StartClaim();
  StartClaim(StartClaim&& other) noexcept
      : state_(other.state_), armed_(other.armed_), tunnel_(std::move(other.tunnel_)) {
    other.armed_ = false;
  }
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;
  StartClaim& operator=(StartClaim&&) = delete;

  // Takes the tunnel lock, a file in the program's protected root (platform/lock_file.h): that
  // root is the machine's on Windows (%ProgramData%), so the lock is the machine's, across
  // accounts and sessions; on Linux it is the account's state folder. Errors: TUNNEL_HELD_ELSEWHERE
  // while another program holds it, else "cannot take the tunnel lock: {reason}".
  std::expected<void, std::string> take_tunnel_lock(const AppHandle& app);

  // Clears the mark in a record the caller already holds locked; the tunnel lock moves into it.
  void release_into(StateRecord& record);

 private:
  AppState state_;
  bool armed_ = true;
  std::optional<platform::LockFile> tunnel_;  // until release_into, else let go with the claim
};

// Waits until no stop is under way (stop_mark.h), then: "state lock poisoned", STACK_ALREADY_RUNNING
// when a process slot is filled or another start is under way, else the claim. The route slot and
// the mode flag do not count.
std::expected<StartClaim, std::string> claim_start(const AppState& state);

}  // namespace nimbra
