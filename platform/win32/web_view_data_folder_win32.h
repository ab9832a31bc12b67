// Where the web view keeps its data. The WebView2 runtime runs its processes de-elevated, as the
// user of the desktop. When the elevated account is another account (a standard user typed an
// administrator's password; always under Administrator Protection), a folder in the elevated
// account's profile is out of the runtime's reach and the view cannot be created. So the folder
// lies in the desktop user's local application data, and is created as that user.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::platform {

// What the choice asks of the system; tests give their own answers.
struct DesktopUserLookups {
  // The SID of the desktop shell's user as text; nothing when there is no shell or it cannot be read.
  std::function<std::optional<std::string>()> shell_user;
  // The SID of this process's user as text; nothing when it cannot be read.
  std::function<std::optional<std::string>()> own_user;
  std::function<std::expected<std::filesystem::path, std::string>()> own_local_app_data;
  std::function<std::expected<std::filesystem::path, std::string>()> desktop_local_app_data;
  // Create a folder and its parents, as this process's user or as the desktop's user.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> create_as_own_user;
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> create_as_desktop_user;
};

// This system's answers: the shell is the process behind GetShellWindow, read through its token.
DesktopUserLookups system_desktop_user_lookups();

struct WebViewDataFolder {
  std::filesystem::path path;
  bool desktop_users = false;  // in the desktop user's profile, not the elevated account's
};

// `<local application data>\<identifier>\WebView2`, created: the desktop user's when the shell runs
// as another user than this process, else this process's user's (no shell, or the same user).
std::expected<WebViewDataFolder, std::string> prepare_web_view_data_folder(const DesktopUserLookups& lookups,
                                                                           std::string_view identifier);

}  // namespace nimbra::platform
