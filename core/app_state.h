// All mutable state of the core, behind one lock that poisons like a careful mutex should: a
// thread that leaves a locked scope by an exception may have left the record half-changed, so
// from then on nobody trusts it again.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/state_records.h"
#include "platform/leak_guard.h"
#include "platform/lock_file.h"

namespace nimbra {

inline constexpr std::size_t LOG_JOURNAL_LIMIT = 500;
inline constexpr std::string_view STATE_LOCK_POISONED = "state lock poisoned";

struct StateRecord {
  std::optional<ChildProcess> engine_child;
  std::optional<ChildProcess> tun2socks_child;
  std::deque<std::string> logs;
  std::optional<WintunRoutes> wintun_routes;
  // The leak guard of a Wintun stack, while its routes are in place.
  std::optional<platform::LeakGuard> leak_guard;
  bool wintun_mode = false;
  // A start sequence has passed its "already running" check and not yet recorded or given up.
  // Set and tested in the same lock hold, so two overlapping starts cannot both go ahead.
  bool start_in_progress = false;
  // Stops (and status calls giving back routes) that have taken things out of the slots and are
  // still acting on them. A start waits for this to reach zero, so an old restoration never
  // removes routes that a new start has just made.
  int stops_in_progress = 0;
  // The machine's tunnel lock (stack/start_claim.h), held from the start's record until the stop
  // that empties the slots has given everything back.
  std::optional<platform::LockFile> tunnel_lock;
  // Where the route slot's crash-safe copy is kept (netconfig/route_record_file.h); empty: none is.
  // It lies in a protected folder; every folder from `route_record_root` down to it is checked
  // before each write.
  std::filesystem::path route_record_file;
  std::filesystem::path route_record_root;
  // The watch over the running stack's children, from the start's last step until a stop or the
  // status check that finds the stack no longer whole takes it out (and so ends it).
  std::shared_ptr<StackWatchHandle> watch;
  // A follow-up of a network change is re-pointing the bypass routes (stack/network_follow_up.h).
  // Whoever takes the routes out of their slot waits until it is clear, so the routes given back
  // are the ones applied and no follow-up runs once they are gone.
  bool route_follow_up = false;
  // A child ended on its own and is being started again (stack/reconnect.h): the routes and the
  // leak guard stay. A stop clears it, which cancels the reconnect between its tries, and waits
  // while `reconnect_try` says a try is starting children.
  bool reconnecting = false;
  bool reconnect_try = false;
  // The watch hands a child's end to a reconnect: status checks then leave an ended child in its
  // slot for it, rather than bring the stack down first.
  bool reconnect_on = false;
  // When the recent tries began: at most five in five minutes.
  std::deque<std::chrono::steady_clock::time_point> reconnect_tries;
};

namespace detail {
struct SharedState {
  std::mutex mutex;
  std::atomic<bool> poisoned{false};
  std::condition_variable changed;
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
  friend class AppState;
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
  // Like lock(), but first waits, with the lock released, until `ready` holds for the record.
  // A lock poisoned meanwhile ends the wait with "state lock poisoned".
  template <typename Ready>
  std::expected<StateGuard, std::string> lock_when(Ready ready) const;
  // Like lock_when(), but gives up waiting at `deadline`; the caller asks `ready` again.
  template <typename Ready>
  std::expected<StateGuard, std::string> lock_when_until(Ready ready, std::chrono::steady_clock::time_point deadline) const;
  // Wakes the lock_when waiters; call after changing what they wait for.
  void notify_changed() const { shared_->changed.notify_all(); }
  bool poisoned() const { return shared_->poisoned.load(); }

 private:
  friend class WeakAppState;
  explicit AppState(std::shared_ptr<detail::SharedState> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::SharedState> shared_;
};

// A handle that does not keep the record alive: for a thread that the record itself owns (the
// stack's watch), so that the two never keep each other alive.
class WeakAppState {
 public:
  explicit WeakAppState(const AppState& state) : shared_(state.shared_) {}
  // The state while someone else still holds it.
  std::optional<AppState> lock() const {
    if (auto shared = shared_.lock()) return AppState(std::move(shared));
    return std::nullopt;
  }

 private:
  std::weak_ptr<detail::SharedState> shared_;
};

template <typename Ready>
std::expected<StateGuard, std::string> AppState::lock_when(Ready ready) const {
  StateGuard guard(*shared_);
  // The poisoning holder sets the flag while it still holds the mutex, so it is seen here.
  shared_->changed.wait(guard.lock_, [&] { return shared_->poisoned.load() || ready(std::as_const(shared_->record)); });
  if (shared_->poisoned.load()) return std::unexpected(std::string(STATE_LOCK_POISONED));
  return guard;
}

template <typename Ready>
std::expected<StateGuard, std::string> AppState::lock_when_until(Ready ready,
                                                                 std::chrono::steady_clock::time_point deadline) const {
  StateGuard guard(*shared_);
  shared_->changed.wait_until(guard.lock_, deadline,
                              [&] { return shared_->poisoned.load() || ready(std::as_const(shared_->record)); });
  if (shared_->poisoned.load()) return std::unexpected(std::string(STATE_LOCK_POISONED));
  return guard;
}

}  // namespace nimbra
