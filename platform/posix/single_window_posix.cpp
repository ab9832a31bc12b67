/*
 * Claims the window by locking window.lock in the protected root. claim_session_window finds the
 * root, creates and checks it, and only then opens the lock there; the claim owns the LockFile
 * through Held.
 */
#include "platform/lock_file.h"
#include "platform/protected_folders.h"
#include "platform/single_window.h"

namespace nimbra::platform {

struct SessionWindowClaim::Held {
  LockFile lock;
};

SessionWindowClaim::SessionWindowClaim(std::unique_ptr<Held> held) noexcept : held_(std::move(held)) {}
// Defaulted here, where Held is complete, because unique_ptr needs the full type to delete it.
SessionWindowClaim::~SessionWindowClaim() = default;
SessionWindowClaim::SessionWindowClaim(SessionWindowClaim&&) noexcept = default;
SessionWindowClaim& SessionWindowClaim::operator=(SessionWindowClaim&&) noexcept = default;

std::expected<std::optional<SessionWindowClaim>, std::string> claim_session_window(std::string_view identifier) {
  auto root = protected_app_root(identifier);
  if (!root) return std::unexpected(root.error());
  if (auto safe = ensure_protected_folder(*root, *root); !safe) return std::unexpected(safe.error());
  auto lock = try_lock_file(*root / "window.lock");
  if (!lock) return std::unexpected(lock.error());
  // An empty result without an error means the lock is taken, which is not a failure.
  if (!*lock) return std::nullopt;
  return SessionWindowClaim(std::make_unique<SessionWindowClaim::Held>(SessionWindowClaim::Held{std::move(**lock)}));
}

// GTK offers no way to raise another process's window without a session bus; the second start
// just ends.
std::expected<void, std::string> bring_window_forward(std::string_view, std::chrono::milliseconds) { return {}; }

}  // namespace nimbra::platform
