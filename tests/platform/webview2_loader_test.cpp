// The runtime lookup's version gate: a registered folder's last component is the version, and
// runtimes older than build 622 cannot host the window.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/win32/os_error.h"
#include "platform/win32/web_view2_loader_win32.h"

namespace nimbra::platform {
namespace {

TEST(WebView2Loader, AcceptsOnlyFourFieldVersionsFromBuild622) {
  const struct {
    const wchar_t* folder;
    bool accepted;
  } cases[] = {
      {L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\131.0.2903.70", true},
      {L"C:\\x\\Application\\86.0.622.0\\", true},
      {L"C:\\x\\Application\\86.0.621.99", false},
      {L"C:\\x\\Application\\131.0.2903", false},
      {L"C:\\x\\Application\\131.0.2903.70.1", false},
      {L"C:\\x\\Application\\131.0.29a3.70", false},
      {L"C:\\x\\Application\\131..2903.70", false},
      {L"C:\\x\\Application", false},
      {L"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(webview2_runtime_version_accepted(c.folder), c.accepted) << c.folder;
}

TEST(WebView2Loader, MessagesNameWhatIsMissingAndWhereToGetIt) {
  EXPECT_NE(webview2_missing_text().find("WebView2 Runtime is not installed"), std::string::npos);
  EXPECT_NE(webview2_missing_text().find("https://go.microsoft.com/fwlink/p/?LinkId=2124703"), std::string::npos);
  EXPECT_EQ(webview2_missing_text().find("for all users"), std::string::npos);
  // A runtime only the user has: what to do differently, not "not installed".
  const std::string one_user = webview2_missing_text(/*installed_for_one_user=*/true);
  EXPECT_NE(one_user.find("install it for all users, as administrator"), std::string::npos) << one_user;
  EXPECT_EQ(one_user.find("not installed"), std::string::npos) << one_user;
}

// A failure names its cause; reinstalling the runtime is advised only where the runtime itself
// may be broken, never for a data folder the desktop's user cannot write or another program holds.
TEST(WebView2Loader, FailureTextsSayWhatIsWrong) {
  const std::wstring folder = L"C:\\ProgramData\\com.orvane.tavrelclient\\webview2\\S-1-5-21-1-2-3-1001";
  const std::string folder_text = narrow(folder);
  const struct {
    HRESULT result;
    const char* names;
    bool names_folder;
    bool advises_reinstall;
  } cases[] = {
      {E_ACCESSDENIED, "cannot be written", true, false},
      // No Explorer to start the runtime's processes as the desktop's user.
      {HRESULT_FROM_WIN32(ERROR_NOT_FOUND), "Explorer must be running when Nimbra VPN runs as administrator", false, false},
      {RPC_E_DISCONNECTED, "Explorer must be running when Nimbra VPN runs as administrator", false, false},
      {HRESULT_FROM_WIN32(ERROR_INVALID_STATE), "another program holds the data folder", true, false},
      {E_FAIL, "Installing the Evergreen WebView2 Runtime again", false, true},
      {HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), "Installing the Evergreen WebView2 Runtime again", false, true},
  };
  for (const auto& c : cases) {
    const std::string text = webview2_failed_text("create its view", c.result, folder);
    SCOPED_TRACE(text);
    char code[32];
    std::snprintf(code, sizeof code, "(HRESULT 0x%08lX)", static_cast<unsigned long>(c.result));
    EXPECT_NE(text.find("could not create its view"), std::string::npos);
    EXPECT_NE(text.find(code), std::string::npos);
    EXPECT_NE(text.find(c.names), std::string::npos);
    EXPECT_EQ(text.find(folder_text) != std::string::npos, c.names_folder);
    EXPECT_EQ(text.find("https://go.microsoft.com/fwlink/p/?LinkId=2124703") != std::string::npos, c.advises_reinstall);
  }
}

}  // namespace
}  // namespace nimbra::platform
#endif  // _WIN32
