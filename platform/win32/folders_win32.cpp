/*
 * Asks Windows for the account's application data folders, the running program's path and the
 * working folder, and returns each as a path or as the system's error text.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <memory>

#include "platform/folders.h"
#include "platform/win32/known_folder_win32.h"
#include "platform/win32/os_error.h"

namespace nimbra::platform {

std::expected<std::filesystem::path, std::string> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  // Takes ownership before the check, because the buffer must be freed even when the call fails.
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(raw, &CoTaskMemFree);
  if (FAILED(hr)) return std::unexpected(os_error_text(static_cast<DWORD>(hr)));
  return std::filesystem::path(raw);
}

std::expected<std::filesystem::path, std::string> local_app_data_dir() {
  return known_folder(FOLDERID_LocalAppData);
}

std::expected<std::filesystem::path, std::string> roaming_app_data_dir() {
  return known_folder(FOLDERID_RoamingAppData);
}

std::expected<std::filesystem::path, std::string> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(os_error_text(GetLastError()));
    // A cut-off path fills the whole buffer, so only a smaller count proves it complete; otherwise
    // the size doubles, 260 to 520 to 1040.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<std::filesystem::path, std::string> current_dir() {
  // This count includes the closing null, the second does not: C:\work gives 8, then 7.
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return std::unexpected(os_error_text(GetLastError()));
  std::wstring buffer(n, L'\0');
  const DWORD written = GetCurrentDirectoryW(n, buffer.data());
  if (written == 0 || written >= n) return std::unexpected(os_error_text(GetLastError()));
  buffer.resize(written);
  return std::filesystem::path(buffer);
}

}  // namespace nimbra::platform
