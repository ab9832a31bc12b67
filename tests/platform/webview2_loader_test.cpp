// The runtime lookup's version gate: a registered folder's last component is the version, and
// runtimes older than build 622 cannot host the window.
#ifdef _WIN32
#include <gtest/gtest.h>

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
  EXPECT_NE(webview2_failed_text("create its view", static_cast<HRESULT>(0x80070005)).find("(HRESULT 0x80070005)"),
            std::string::npos);
}

}  // namespace
}  // namespace nimbra::platform
#endif  // _WIN32
