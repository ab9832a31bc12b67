#include "stack/start_claim.h"

#include "platform/protected_folders.h"

namespace nimbra {

StartClaim::~StartClaim() {
  // First: a start of this program that follows the mark must find the lock free.
  tunnel_.reset();
  if (!armed_) return;
  // With the lock poisoned nothing can start again anyway; the mark may stay.
  if (auto guard = state_.lock()) (*guard)->start_in_progress = false;
}

std::expected<void, std::string> StartClaim::take_tunnel_lock(const AppHandle& app) {
  auto place = protected_place(app);
  if (!place) return std::unexpected("cannot take the tunnel lock: " + place.error());
  if (auto safe = platform::ensure_protected_folder(place->root, place->root); !safe)
    return std::unexpected("cannot take the tunnel lock: " + safe.error());
  auto lock = platform::try_lock_file(place->root / TUNNEL_LOCK_FILE_NAME);
  if (!lock) return std::unexpected("cannot take the tunnel lock: " + lock.error());
  if (!*lock) return std::unexpected(std::string(TUNNEL_HELD_ELSEWHERE));
  tunnel_ = std::move(*lock);
  return {};
}

void StartClaim::release_into(StateRecord& record) {
  record.start_in_progress = false;
  record.tunnel_lock = std::move(tunnel_);
  tunnel_.reset();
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
