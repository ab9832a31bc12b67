#include "platform/win32/web_view2_loader_win32.h"

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/folders.h"
#include "platform/win32/os_error.h"

namespace nimbra::platform {
namespace {

using namespace webview2;

constexpr int MINIMUM_RUNTIME_BUILD = 622;
constexpr HRESULT RUNTIME_NOT_FOUND = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

std::string hresult_text(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

// The runtime folder registered under one root and view, or nothing.
std::optional<std::wstring> registered_runtime_folder(HKEY root, REGSAM view) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, EVERGREEN_CLIENT_STATE_KEY, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring folder;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, EVERGREEN_FOLDER_VALUE, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(wchar_t)) {
    folder.resize(size / sizeof(wchar_t));
    if (RegQueryValueExW(key, EVERGREEN_FOLDER_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(folder.data()),
                         &size) != ERROR_SUCCESS)
      folder.clear();
    folder.resize(std::wcslen(folder.c_str()));  // the stored value may or may not end in NUL
  }
  RegCloseKey(key);
  if (folder.empty()) return std::nullopt;
  return folder;
}

// The runtime's entry point in an installed runtime folder, if the folder is usable.
CreateEnvironmentInternalFn installed_runtime_entry(const std::wstring& folder) {
  if (!webview2_runtime_version_accepted(folder)) return nullptr;
  const std::wstring dll = folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  if (GetFileAttributesW(dll.c_str()) == INVALID_FILE_ATTRIBUTES) return nullptr;
  // A full path; its own folder and System32 serve its dependencies, never the search path.
  HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  auto entry = reinterpret_cast<CreateEnvironmentInternalFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateWebViewEnvironmentWithOptionsInternal")));
  if (!entry) FreeLibrary(module);
  return entry;
}

// WebView2Loader.dll beside the executable, loaded from the application folder only; a test
// build's seam alone.
CreateEnvironmentWithOptionsFn shipped_loader_entry() {
#if !NIMBRA_TEST_HOOKS
  return nullptr;
#else
  const auto exe = executable_path();
  if (!exe) return nullptr;
  const auto beside = exe->parent_path() / L"WebView2Loader.dll";
  if (GetFileAttributesW(beside.c_str()) == INVALID_FILE_ATTRIBUTES) return nullptr;
  HMODULE module = LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  if (!module) return nullptr;
  auto entry = reinterpret_cast<CreateEnvironmentWithOptionsFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!entry) FreeLibrary(module);
  return entry;
#endif
}

}  // namespace

std::string webview2_missing_text(bool installed_for_one_user) {
  if (installed_for_one_user)
    return "the Microsoft Edge WebView2 Runtime on this computer is installed for one user only, and Nimbra VPN, "
           "which runs as administrator, does not use such a copy: install it for all users, as administrator, "
           "with the Evergreen WebView2 Runtime from " +
           std::string(WEBVIEW2_DOWNLOAD_LINK) + ", and start Nimbra VPN again.";
  return "the Microsoft Edge WebView2 Runtime is not installed. Nimbra VPN shows its window with it: install the "
         "Evergreen WebView2 Runtime from " +
         std::string(WEBVIEW2_DOWNLOAD_LINK) + " and start Nimbra VPN again.";
}

std::string webview2_failed_text(std::string_view step, HRESULT result, std::wstring_view data_folder) {
  const std::string failed = "the WebView2 runtime could not " + std::string(step);
  const std::string code = " (HRESULT " + hresult_text(result) + ").";
  const std::string folder = narrow(data_folder);
  // The runtime starts its processes as the desktop's user through Explorer: without Explorer it
  // answers "element not found" or loses its connection.
  if (result == HRESULT_FROM_WIN32(ERROR_NOT_FOUND) || result == RPC_E_DISCONNECTED)
    return failed + code + " Explorer must be running when Nimbra VPN runs as administrator: sign in to the "
           "desktop, or start explorer.exe, and start Nimbra VPN again.";
  // Only a runtime that is missing or broken is mended by installing it again; a data folder the
  // desktop's user cannot write, or one another program holds, is not.
  if (result == E_ACCESSDENIED)
    return failed + ": the data folder " + folder + " cannot be written by the desktop's user, as whom the runtime runs" +
           code;
  if (result == HRESULT_FROM_WIN32(ERROR_INVALID_STATE))
    return failed + ": another program holds the data folder " + folder +
           code + " Close the other program that uses it and start Nimbra VPN again.";
  return failed + code + " Installing the Evergreen WebView2 Runtime again from " +
         std::string(WEBVIEW2_DOWNLOAD_LINK) + " may help.";
}

bool webview2_runtime_version_accepted(std::wstring_view runtime_folder) {
  while (!runtime_folder.empty() && (runtime_folder.back() == L'\\' || runtime_folder.back() == L'/'))
    runtime_folder.remove_suffix(1);
  const auto cut = runtime_folder.find_last_of(L"\\/");
  const std::wstring_view version = cut == std::wstring_view::npos ? runtime_folder : runtime_folder.substr(cut + 1);
  std::vector<long> fields;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = std::min(version.find(L'.', at), version.size());
    const std::wstring_view field = version.substr(at, end - at);
    if (field.empty() || field.size() > 9 || fields.size() == 4) return false;
    long value = 0;
    for (const wchar_t c : field) {
      if (c < L'0' || c > L'9') return false;
      value = value * 10 + (c - L'0');
    }
    fields.push_back(value);
    if (end == version.size()) break;
    at = end + 1;
  }
  return fields.size() == 4 && fields[2] >= MINIMUM_RUNTIME_BUILD;
}

std::expected<void, std::string> start_webview2_environment(
    const std::wstring& user_data_folder, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  HRESULT result = RUNTIME_NOT_FOUND;
  if (auto loader = shipped_loader_entry()) {
    result = loader(nullptr, user_data_folder.c_str(), nullptr, handler);
  } else {
    // Only the machine-wide registration (the 32-bit view), never HKCU: the program runs elevated,
    // and a per-user registration names a folder that the user, without elevation, can write.
    CreateEnvironmentInternalFn entry = nullptr;
    if (const auto folder = registered_runtime_folder(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY))
      entry = installed_runtime_entry(*folder);
    if (entry) result = entry(true, 0, user_data_folder.c_str(), nullptr, handler);
  }
  if (result == RUNTIME_NOT_FOUND) {
    // Read only to say so: a per-user runtime lies in a folder its user can write unelevated.
    const bool for_one_user = registered_runtime_folder(HKEY_CURRENT_USER, 0).has_value();
    return std::unexpected(webview2_missing_text(for_one_user));
  }
  if (FAILED(result)) return std::unexpected(webview2_failed_text("create its environment", result, user_data_folder));
  return {};
}

}  // namespace nimbra::platform
