#include "platform/win32/web_view_data_folder_win32.h"

#include <windows.h>
#include <sddl.h>
#include <shlobj.h>

#include <memory>
#include <vector>

#include "platform/folders.h"
#include "platform/win32/os_error.h"

namespace nimbra::platform {
namespace {

struct TokenCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Token = std::unique_ptr<void, TokenCloser>;

// The token of the process that owns the desktop's shell window; none without a shell.
Token open_shell_token() {
  const HWND shell_window = GetShellWindow();
  if (!shell_window) return nullptr;
  DWORD process_id = 0;
  GetWindowThreadProcessId(shell_window, &process_id);
  if (!process_id) return nullptr;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (!process) return nullptr;
  HANDLE token = nullptr;
  // Query for the user and the folder, duplicate and impersonate to create the folder as that user.
  const BOOL opened = OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, &token);
  CloseHandle(process);
  return opened ? Token(token) : nullptr;
}

std::optional<std::string> token_user(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return std::nullopt;
  std::string sid = narrow(text);
  LocalFree(text);
  return sid;
}

std::expected<void, std::string> create_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected("cannot create " + narrow(folder.wstring()) + ": " + error.message());
  return {};
}

// This thread acts as the token's user until dropped.
class Impersonation {
 public:
  explicit Impersonation(HANDLE token) : active_(ImpersonateLoggedOnUser(token) != FALSE) {}
  Impersonation(const Impersonation&) = delete;
  ~Impersonation() {
    if (active_) RevertToSelf();
  }
  bool active() const { return active_; }

 private:
  bool active_;
};

}  // namespace

DesktopUserLookups system_desktop_user_lookups() {
  std::shared_ptr<void> shell_token = open_shell_token();
  DesktopUserLookups lookups;
  lookups.shell_user = [shell_token]() -> std::optional<std::string> {
    return shell_token ? token_user(shell_token.get()) : std::nullopt;
  };
  lookups.own_user = []() -> std::optional<std::string> {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
    const Token held(token);
    return token_user(token);
  };
  lookups.own_local_app_data = [] { return local_app_data_dir(); };
  lookups.desktop_local_app_data = [shell_token]() -> std::expected<std::filesystem::path, std::string> {
    PWSTR path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, shell_token.get(), &path);
    if (FAILED(result)) {
      CoTaskMemFree(path);
      return std::unexpected("the desktop user's local application data is unknown: " +
                             os_error_text(static_cast<DWORD>(result)));
    }
    std::filesystem::path folder(path);
    CoTaskMemFree(path);
    return folder;
  };
  lookups.create_as_own_user = create_folder;
  lookups.create_as_desktop_user = [shell_token](const std::filesystem::path& folder) -> std::expected<void, std::string> {
    // Created by the desktop's user, the folders are that user's own: the runtime may write them,
    // and a link planted in that user's profile gains nothing from our elevation.
    const Impersonation as_desktop_user(shell_token.get());
    if (!as_desktop_user.active())
      return std::unexpected("cannot act as the desktop's user: " + os_error_text(GetLastError()));
    return create_folder(folder);
  };
  return lookups;
}

std::expected<WebViewDataFolder, std::string> prepare_web_view_data_folder(const DesktopUserLookups& lookups,
                                                                           std::string_view identifier) {
  if (identifier.empty()) return std::unexpected("the application has no identifier for its data folder");
  const auto below = [&](const std::filesystem::path& local) { return local / widen(identifier) / L"WebView2"; };

  const std::optional<std::string> shell_user = lookups.shell_user();
  const std::optional<std::string> own_user = lookups.own_user();
  if (shell_user && own_user && *shell_user != *own_user) {
    auto local = lookups.desktop_local_app_data();
    if (!local) return std::unexpected(local.error());
    WebViewDataFolder folder{below(*local), true};
    if (auto created = lookups.create_as_desktop_user(folder.path); !created) return std::unexpected(created.error());
    return folder;
  }
  // No shell, or the shell's user is ours: the folder lies in our own profile, where it always did.
  auto local = lookups.own_local_app_data();
  if (!local) return std::unexpected(local.error());
  WebViewDataFolder folder{below(*local), false};
  if (auto created = lookups.create_as_own_user(folder.path); !created) return std::unexpected(created.error());
  return folder;
}

}  // namespace nimbra::platform
