/*
 * Converts text between the system's UTF-16 and the program's UTF-8, and turns error codes into
 * readable messages. os_error_text takes the system's wide message, trims it and passes it through
 * narrow.
 */
#include "platform/win32/os_error.h"

namespace nimbra::platform {

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  // With no output buffer the call only measures: it returns the bytes needed, and the second call
  // fills exactly that many.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string os_error_text(DWORD code) {
  wchar_t* raw = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  std::wstring message = n && raw ? std::wstring(raw, n) : std::wstring(L"unknown error");
  if (raw) LocalFree(raw);
  // System messages usually end in a line break: "Access is denied.\r\n" for code 5 becomes
  // "Access is denied. (os error 5)".
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
    message.pop_back();
  return narrow(message) + " (os error " + std::to_string(code) + ")";
}

}  // namespace nimbra::platform
