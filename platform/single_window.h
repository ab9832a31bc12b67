// One window of the program per desktop session. A second start of the window would build a second
// elevated core beside the first, over the same folders; instead it hands over to the first window
// and ends. It gives back a crashed run's routes first (app/startup.cpp): nothing another program
// does to the claim may keep that from happening.
// - Windows: a mutex in a private namespace whose boundary is the Administrators SID, so that only
//   an elevated process can create or open it: no program of a standard user can take the claim
//   first. Its existence is the claim, so no thread owns it; the handle closes with the process, a
//   crash included. A system without private namespaces (Wine) gets a mutex in the session's
//   namespace owned by Administrators; one that another account made first is no claim, and the
//   window goes on without one.
// - Linux: a lock file in the account's protected folder (platform/lock_file.h); the first window
//   is not brought forward there.
#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::platform {

class SessionWindowClaim {
 public:
  struct Held;  // the system's handles
  explicit SessionWindowClaim(std::unique_ptr<Held> held) noexcept;
  ~SessionWindowClaim();
  SessionWindowClaim(SessionWindowClaim&&) noexcept;
  SessionWindowClaim& operator=(SessionWindowClaim&&) noexcept;

 private:
  std::unique_ptr<Held> held_;
};

// The claim, or nullopt while another process of the program holds it in this session. An error
// says why the claim could not be made at all (the caller goes on without it).
std::expected<std::optional<SessionWindowClaim>, std::string> claim_session_window(std::string_view identifier);

// Waits up to `wait` for the first window of this label (window_shell.h's WindowSettings::label)
// to be shown by a process that runs this program's own executable (a window of that class from
// any other process is passed over, and gets no right to take the foreground), then asks it to
// restore itself and come to the foreground. The error says why the first window could not be
// brought forward. Linux: nothing to do, never an error.
std::expected<void, std::string> bring_window_forward(std::string_view window_label, std::chrono::milliseconds wait);

}  // namespace nimbra::platform
