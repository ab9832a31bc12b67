// All mutable state of the core, behind one lock that poisons like a careful mutex should: a
// thread that leaves a locked scope by an exception may have left the record half-changed, so
// from then on nobody trusts it again.
#pragma once
#include <atomic>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/state_records.h"

namespace nimbra {

inline constexpr std::size_t LOG_JOURNAL_LIMIT = 500;
inline constexpr std::string_view STATE_LOCK_POISONED = "state lock poisoned";

struct StateRecord {
  std::optional<ChildProcess> engine_child;
  std::optional<ChildProcess> tun2socks_child;
  std::deque<std::string> logs;
  std::optional<WintunRoutes> wintun_routes;
  bool wintun_mode = false;
  // A start sequence has passed its "already running" check and not yet recorded or given up.
  // Set and tested in the same lock hold, so two overlapping starts cannot both go ahead.
  bool start_in_progress = false;
  // Where the route slot's crash-safe copy is kept (netconfig/route_record_file.h); empty: none is.
  std::filesystem::path route_record_file;
};

namespace detail {
struct SharedState {
  std::mutex mutex;
  std::atomic<bool> poisoned{false};
  StateRecord record;
};
}  // namespace detail

// Exclusive access to the record while it lives. If it is destroyed during stack unwinding
// (the holder is ending abnormally), the lock is poisoned for the rest of the run.
class StateGuard {
 public:
  explicit StateGuard(detail::SharedState& shared);
  ~StateGuard();
  StateGuard(StateGuard&& other) noexcept;
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;
  StateGuard& operator=(StateGuard&&) = delete;

  StateRecord& operator*() const { return shared_->record; }
  StateRecord* operator->() const { return &shared_->record; }

 private:
  detail::SharedState* shared_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_at_entry_;
};

// A shared handle: every copy refers to the same record; the record lives until the last copy is gone.
class AppState {
 public:
  AppState();  // a fresh state: slots empty, flag false, journal empty

  // The record behind the lock, or "state lock poisoned".
  std::expected<StateGuard, std::string> lock() const;
  bool poisoned() const { return shared_->poisoned.load(); }

 private:
  std::shared_ptr<detail::SharedState> shared_;
};

}  // namespace nimbra
