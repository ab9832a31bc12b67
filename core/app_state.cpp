/*
 * Hands out the shared record under its mutex, and poisons it when a guard is destroyed by an
 * exception that began during its life.
 */
#include "core/app_state.h"

#include <exception>

namespace nimbra {

StateGuard::StateGuard(detail::SharedState& shared)
    : shared_(&shared), lock_(shared.mutex), uncaught_at_entry_(std::uncaught_exceptions()) {}

StateGuard::StateGuard(StateGuard&& other) noexcept
    : shared_(other.shared_), lock_(std::move(other.lock_)), uncaught_at_entry_(other.uncaught_at_entry_) {}

StateGuard::~StateGuard() {
  // A moved-from guard owns no lock and poisons nothing. A guard made during unwinding counts 1 at
  // entry and 1 at exit, so its normal end leaves the flag clear.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_entry_) {
    shared_->poisoned.store(true);
    shared_->changed.notify_all();  // nobody waiting in lock_when waits for a record no one trusts
  }
}

AppState::AppState() : shared_(std::make_shared<detail::SharedState>()) {}

std::expected<StateGuard, std::string> AppState::lock() const {
  StateGuard guard(*shared_);
  if (shared_->poisoned.load()) return std::unexpected(std::string(STATE_LOCK_POISONED));
  return guard;
}

}  // namespace nimbra
