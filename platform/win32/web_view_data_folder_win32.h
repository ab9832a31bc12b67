// Where the web view keeps its data. The WebView2 runtime runs its processes de-elevated, as the
// user of the desktop, while this program runs elevated: as the same account after a consent
// prompt, as another account after a standard user typed an administrator's password, and always
// as another (shadow) account under Administrator Protection. A folder in the elevated account's
// profile is then out of the runtime's reach.
//
// So the folder lies under the protected root, where both accounts can work and neither needs the
// other's profile: %ProgramData%\{identifier}\webview2\{desktop user's SID}, its access list
// SYSTEM, Administrators and that SID, full control, nothing inherited. Finding the desktop's user
// takes no other account's token: the session's user name, looked up to its SID; only when the
// session cannot say, the shell's process, opened with the debug privilege for that one call.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::platform {

// What finding the desktop's user asks of the system; tests give their own answers.
struct DesktopUserLookups {
  // The SID (text) of the user logged on to this process's session, or why it is unknown.
  std::function<std::expected<std::string, std::string>()> session_user;
  // The SID of the desktop shell's user; nullopt when no shell runs; an error when a shell runs but
  // its user cannot be read.
  std::function<std::expected<std::optional<std::string>, std::string>()> shell_user;
  // The SID of this process's user, or why it is unknown.
  std::function<std::expected<std::string, std::string>()> own_user;
};

// This system's answers: WTSQuerySessionInformation and LookupAccountName; the process behind
// GetShellWindow; this process's token.
DesktopUserLookups system_desktop_user_lookups();

// The SID of the desktop's user: the session's user; else the shell's user; else, with no shell at
// all, this process's user (the runtime then fails and says that Explorer must run). A shell that
// runs but cannot be read is an error, never taken for "no shell".
std::expected<std::string, std::string> find_desktop_user(const DesktopUserLookups& lookups);

// The access list of a user's data folder: owner Administrators; SYSTEM, Administrators and the
// user full control, inherited below, nothing inherited from above. An error for text that is no SID.
std::expected<std::wstring, std::string> user_data_folder_sddl(std::string_view user_sid);

// `{root}\webview2\{user_sid}`: `{root}\webview2` is made and checked as a protected folder, the
// user's folder below it is made with user_data_folder_sddl, or taken as it is when it exists (an
// earlier run made it: only administrators can create in the folder above), unless it is a link
// or no folder at all.
std::expected<std::filesystem::path, std::string> prepare_web_view_data_folder(const std::filesystem::path& root,
                                                                               std::string_view user_sid);

}  // namespace nimbra::platform
