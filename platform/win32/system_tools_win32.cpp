/*
 * Builds a tool's full path from the system directory that Windows reports, so PATH plays no part
 * in it.
 */
#include <windows.h>

#include "platform/system_tools.h"
#include "platform/win32/os_error.h"

namespace nimbra::platform {

std::expected<std::filesystem::path, std::string> system_tool_path(std::string_view name) {
  wchar_t buffer[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::unexpected(os_error_text(GetLastError()));
  const std::filesystem::path system32(std::wstring(buffer, n));
  // Windows PowerShell lives in its own folder under System32.
  if (name == "powershell") return system32 / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
  // The name must come without its extension: "netsh" gives netsh.exe, and whether that file
  // exists is not checked here.
  return system32 / (widen(name) + L".exe");
}

}  // namespace nimbra::platform
