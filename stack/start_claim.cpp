#include "stack/start_claim.h"

namespace nimbra {

StartClaim::~StartClaim() {
  if (!armed_) return;
  // With the lock poisoned nothing can start again anyway; the mark may stay.
  if (auto guard = state_.lock()) (*guard)->start_in_progress = false;
}

void StartClaim::release_into(StateRecord& record) {
  record.start_in_progress = false;
  armed_ = false;
}

std::expected<StartClaim, std::string> claim_start(const AppState& state) {
  // A stop under way has already emptied the slots but may still be giving back routes that
  // this start would make again; wait until it is done rather than refuse: the state already
  // says stopped, so "already running" would contradict the status the caller was just given.
  auto guard = state.lock_when([](const StateRecord& r) { return r.stops_in_progress == 0; });
  if (!guard) return std::unexpected(guard.error());
  StateRecord& record = **guard;
  if (record.engine_child || record.tun2socks_child || record.start_in_progress)
    return std::unexpected(std::string(STACK_ALREADY_RUNNING));
  record.start_in_progress = true;
  return StartClaim(state);
}

}  // namespace nimbra
