// The web view's data folder: found for the desktop's user without opening another account's
// token, and made under the protected root with that user in its access list. The choice of user
// runs against recorded lookups; the system's own lookups and the folder are checked where Wine
// can answer them (one user, who is the session's and this process's).
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/os_error.h"
#include "platform/win32/web_view_data_folder_win32.h"
#include "tests/support/test_support.h"

namespace nimbra::platform {
namespace {

using Sid = std::expected<std::string, std::string>;
using ShellSid = std::expected<std::optional<std::string>, std::string>;

constexpr const char* ELEVATED = "S-1-5-21-1-2-3-500";
constexpr const char* DESKTOP = "S-1-5-21-1-2-3-1001";

// Lookups that answer from a table and count which were asked.
struct RecordedLookups {
  Sid session;
  ShellSid shell;
  Sid own = ELEVATED;
  std::vector<std::string> asked;

  DesktopUserLookups lookups() {
    return {[this] { asked.push_back("session"); return session; },
            [this] { asked.push_back("shell"); return shell; },
            [this] { asked.push_back("own"); return own; }};
  }
};

TEST(DesktopUser, IsTheSessionsUserElseTheShellsAndAnUnreadableShellIsAnError) {
  const auto unknown = std::unexpected(std::string("WTSQuerySessionInformationW failed"));
  const auto unreadable =
      std::unexpected(std::string("a desktop shell runs (process 4242), but its user cannot be read: Access is denied."));
  const struct {
    const char* name;
    Sid session;
    ShellSid shell;
    std::optional<std::string> user;  // nullopt: an error
    std::vector<std::string> asked;
  } cases[] = {
      // Over-the-shoulder elevation and Administrator Protection: the session still names the
      // desktop's user; no token is opened.
      {"the session names its user", DESKTOP, ShellSid(DESKTOP), DESKTOP, {"session"}},
      {"the session cannot say, the shell can", unknown, ShellSid(DESKTOP), DESKTOP, {"session", "shell"}},
      {"no session user and no shell", unknown, ShellSid(std::nullopt), ELEVATED, {"session", "shell", "own"}},
      {"a shell runs but cannot be read", unknown, ShellSid(unreadable), std::nullopt, {"session", "shell"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedLookups recorded{c.session, c.shell};
    const auto user = find_desktop_user(recorded.lookups());
    EXPECT_EQ(recorded.asked, c.asked);
    if (c.user) {
      ASSERT_TRUE(user) << user.error();
      EXPECT_EQ(*user, *c.user);
    } else {
      ASSERT_FALSE(user) << "an unreadable shell taken for " << *user;
      EXPECT_NE(user.error().find("its user cannot be read"), std::string::npos) << user.error();
      EXPECT_NE(user.error().find("WTSQuerySessionInformationW failed"), std::string::npos) << user.error();
    }
  }
}

TEST(DesktopUser, WithNothingToAskItIsAnError) {
  RecordedLookups nothing{std::unexpected(std::string("no session")), ShellSid(std::nullopt),
                          std::unexpected(std::string("no token"))};
  const auto user = find_desktop_user(nothing.lookups());
  ASSERT_FALSE(user);
  EXPECT_NE(user.error().find("no token"), std::string::npos) << user.error();
}

// Wine: the session's user is this process's own, found by name without any token.
TEST(DesktopUser, TheSystemsSessionLookupNamesTheSessionsUser) {
  const auto lookups = system_desktop_user_lookups();
  const auto own = lookups.own_user();
  ASSERT_TRUE(own) << own.error();
  const auto session = lookups.session_user();
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(*session, *own);
  const auto found = find_desktop_user(lookups);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, *own);
}

// The folder's access list, as the system reads it back: three full-control entries, inherited
// below, none from above, owned by Administrators.
TEST(WebViewDataFolder, AccessListHoldsSystemAdministratorsAndTheDesktopUserOnly) {
  const auto sddl = user_data_folder_sddl(DESKTOP);
  ASSERT_TRUE(sddl) << sddl.error();
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &sd, nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "rights of the folder above would flow in";
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
  EXPECT_TRUE(owner && IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  PACL dacl = nullptr;
  BOOL present = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  std::vector<std::string> entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    LPWSTR who = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(&ace->SidStart, &who));
    char line[160];
    std::snprintf(line, sizeof line, "%d %s %08lX %02X", ace->Header.AceType, narrow(who).c_str(), ace->Mask,
                  ace->Header.AceFlags);
    LocalFree(who);
    entries.push_back(line);
  }
  LocalFree(sd);
  const std::string inherit = "03";  // OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE
  EXPECT_EQ(entries, (std::vector<std::string>{"0 S-1-5-18 001F01FF " + inherit, "0 S-1-5-32-544 001F01FF " + inherit,
                                               std::string("0 ") + DESKTOP + " 001F01FF " + inherit}));
}

TEST(WebViewDataFolder, RefusesTextThatIsNoSid) {
  for (const char* bad : {"", "S-1-", "S-1-5-21-1;(A;;FA;;;WD)", "..\\..\\Windows", "S-1-5-21-1-"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(user_data_folder_sddl(bad));
    test::TempDir dir;
    EXPECT_FALSE(prepare_web_view_data_folder(dir.path() / "root", bad));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "root")) << "made something for a bad SID";
  }
}

// A real folder under a temporary root: made once, found again on the next start.
TEST(WebViewDataFolder, LiesUnderTheRootInTheUsersFolderAndIsMadeOnce) {
  test::TempDir dir;
  const auto root = dir.path() / "com.orvane.tavrelclient";
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    const auto folder = prepare_web_view_data_folder(root, DESKTOP);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, root / "webview2" / DESKTOP);
    EXPECT_TRUE(std::filesystem::is_directory(*folder));
  }
  // A file where the folder should be is not taken for it.
  std::filesystem::remove(root / "webview2" / DESKTOP);
  std::ofstream(root / "webview2" / DESKTOP) << "planted";
  const auto planted = prepare_web_view_data_folder(root, DESKTOP);
  ASSERT_FALSE(planted);
  EXPECT_NE(planted.error().find(DESKTOP), std::string::npos) << planted.error();
}

}  // namespace
}  // namespace nimbra::platform
#endif  // _WIN32
