// One window of the program per desktop session. A second start of the window would build a second
// elevated core beside the first, over the same folders; instead it hands over to the first window
// and ends before it touches anything.
// - Windows: a named mutex in the session's namespace (Local\{identifier}.window). Its existence is
//   the claim, so no thread owns it; the handle closes with the process, a crash included.
// - Linux: a lock file in the account's protected folder (platform/lock_file.h); the first window
//   is not brought forward there.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::platform {

class SessionWindowClaim {
 public:
  struct Held;  // the system's handle
  explicit SessionWindowClaim(std::unique_ptr<Held> held) noexcept;
  ~SessionWindowClaim();
  SessionWindowClaim(SessionWindowClaim&&) noexcept;
  SessionWindowClaim& operator=(SessionWindowClaim&&) noexcept;

 private:
  std::unique_ptr<Held> held_;
};

// The claim, or nullopt while another process of the program holds it in this session. An error
// says why the claim could not be made at all (the caller may go on without it).
std::expected<std::optional<SessionWindowClaim>, std::string> claim_session_window(std::string_view identifier);

// Restores the shown window of this label (window_shell.h's WindowSettings::label) if it is minimised
// and brings it to the foreground; false when none is shown. Linux: always false.
bool bring_window_forward(std::string_view window_label);

}  // namespace nimbra::platform
