// The "already running" check of a start, made atomic: the check and the mark that a start is
// under way happen in one hold of the state lock, and the mark lasts until the start either
// records its stack or gives up. A second start meanwhile is refused like one against a running stack.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "core/app_state.h"

namespace nimbra {

inline constexpr std::string_view STACK_ALREADY_RUNNING = "Stack already running. Stop first.";

// Owns the start-in-progress mark; clears it on destruction unless it was handed over with
// release_into() in the hold that records the stack.
class StartClaim {
 public:
  explicit StartClaim(AppState state) : state_(std::move(state)) {}
  ~StartClaim();
  StartClaim(StartClaim&& other) noexcept : state_(other.state_), armed_(other.armed_) { other.armed_ = false; }
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;
  StartClaim& operator=(StartClaim&&) = delete;

  // Clears the mark in a record the caller already holds locked.
  void release_into(StateRecord& record);

 private:
  AppState state_;
  bool armed_ = true;
};

// Waits until no stop is under way (stop_mark.h), then: "state lock poisoned", STACK_ALREADY_RUNNING
// when a process slot is filled or another start is under way, else the claim. The route slot and
// the mode flag do not count.
std::expected<StartClaim, std::string> claim_start(const AppState& state);

}  // namespace nimbra
