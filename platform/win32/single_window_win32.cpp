#include <windows.h>

#include "platform/single_window.h"
#include "platform/win32/os_error.h"
#include "platform/win32/window_class_win32.h"

namespace nimbra::platform {

struct SessionWindowClaim::Held {
  HANDLE mutex;
  ~Held() { CloseHandle(mutex); }
};

SessionWindowClaim::SessionWindowClaim(std::unique_ptr<Held> held) noexcept : held_(std::move(held)) {}
SessionWindowClaim::~SessionWindowClaim() = default;
SessionWindowClaim::SessionWindowClaim(SessionWindowClaim&&) noexcept = default;
SessionWindowClaim& SessionWindowClaim::operator=(SessionWindowClaim&&) noexcept = default;

std::expected<std::optional<SessionWindowClaim>, std::string> claim_session_window(std::string_view identifier) {
  // Never waited on or owned: a mutex owned by a thread is abandoned when that thread ends, while
  // this claim must last as long as the process.
  const std::wstring name = L"Local\\" + widen(identifier) + L".window";
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (!mutex) return std::unexpected(os_error_text(GetLastError()));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return std::nullopt;
  }
  return SessionWindowClaim(std::make_unique<SessionWindowClaim::Held>(mutex));
}

bool bring_window_forward(std::string_view window_label) {
  HWND window = FindWindowW(window_class_name(window_label).c_str(), nullptr);
  // A window still hidden is being built; it comes to the foreground by itself once shown.
  if (!window || !IsWindowVisible(window)) return false;
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  // This process was just started by the user, so it may hand the foreground on.
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  AllowSetForegroundWindow(owner);
  return SetForegroundWindow(window) != FALSE;
}

}  // namespace nimbra::platform
