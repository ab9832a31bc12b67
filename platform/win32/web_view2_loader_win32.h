// Finding the WebView2 runtime: in builds with test hooks a WebView2Loader.dll beside the
// executable (loaded from the application folder only: the tests' stand-in), else, and always in
// release builds, the Evergreen runtime installed for the whole machine, as its HKLM registration
// describes it. A release build never loads the loader from its own folder: the package ships
// none, and a program copied into a user's folder would load one put beside it. A per-user registration is never read: the program runs
// elevated, and that registration names a folder its user can write without elevation. The
// runtime's code stays loaded for the rest of the run.
#pragma once
#include <windows.h>

#include <expected>
#include <string>
#include <string_view>

#include "platform/win32/webview2_abi.h"

namespace nimbra::platform {

// Where users get the runtime.
inline constexpr std::string_view WEBVIEW2_DOWNLOAD_LINK = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";

// The text shown when no runtime for the whole machine is installed; installed_for_one_user when a
// runtime is registered for the current user only (which an elevated program never loads).
std::string webview2_missing_text(bool installed_for_one_user = false);
// The text shown when the runtime fails at a step ("create its environment"), with the HRESULT:
// that Explorer must run, or what is wrong with the data folder, when that is the cause; else the
// advice to reinstall.
std::string webview2_failed_text(std::string_view step, HRESULT result, std::wstring_view data_folder);

// Whether a registered runtime folder names a version new enough to host us: its last path
// component is "major.minor.build.patch" and build is at least 622.
bool webview2_runtime_version_accepted(std::wstring_view runtime_folder);

// Starts creating the environment; the handler is called later on this thread's message loop.
// The error is the text to show the user (missing runtime, or the HRESULT of the entry point).
std::expected<void, std::string> start_webview2_environment(
    const std::wstring& user_data_folder, webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace nimbra::platform
