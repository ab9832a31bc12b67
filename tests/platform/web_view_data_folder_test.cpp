// The web view's data folder: the desktop user's when the elevated account is another account,
// else our own, as it always was. The choice runs against recorded lookups; the system's own
// lookups are checked where Wine can answer them (one user: today's folder).
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/win32/web_view_data_folder_win32.h"

namespace nimbra::platform {
namespace {

const std::filesystem::path OWN_LOCAL = L"C:\\Users\\admin\\AppData\\Local";
const std::filesystem::path DESKTOP_LOCAL = L"C:\\Users\\ann\\AppData\\Local";
constexpr const char* IDENTIFIER = "com.orvane.tavrelclient";

// Lookups that answer from a table and record which folders they created, as whom.
struct RecordedLookups {
  RecordedLookups(std::optional<std::string> shell, std::optional<std::string> own)
      : shell_user(std::move(shell)), own_user(std::move(own)) {}
  std::optional<std::string> shell_user, own_user;
  bool desktop_folder_known = true, creation_works = true;
  std::vector<std::string> created;

  DesktopUserLookups lookups() {
    DesktopUserLookups l;
    l.shell_user = [this] { return shell_user; };
    l.own_user = [this] { return own_user; };
    l.own_local_app_data = [] { return std::expected<std::filesystem::path, std::string>(OWN_LOCAL); };
    l.desktop_local_app_data = [this]() -> std::expected<std::filesystem::path, std::string> {
      if (!desktop_folder_known) return std::unexpected("the desktop user's local application data is unknown");
      return DESKTOP_LOCAL;
    };
    const auto create = [this](std::string as) {
      return [this, as](const std::filesystem::path& folder) -> std::expected<void, std::string> {
        if (!creation_works) return std::unexpected("cannot create " + folder.string());
        created.push_back(as + " " + folder.string());
        return {};
      };
    };
    l.create_as_own_user = create("own");
    l.create_as_desktop_user = create("desktop");
    return l;
  }
};

TEST(WebViewDataFolder, LiesWithTheDesktopUserOnlyWhenTheShellRunsAsAnotherUser) {
  const std::string own_folder = (OWN_LOCAL / IDENTIFIER / "WebView2").string();
  const std::string desktop_folder = (DESKTOP_LOCAL / IDENTIFIER / "WebView2").string();
  const struct {
    const char* name;
    std::optional<std::string> shell_user, own_user;
    std::string folder;
    bool desktop_users;
    std::string created;
  } cases[] = {
      {"no shell", std::nullopt, "S-1-5-21-1-500", own_folder, false, "own " + own_folder},
      {"the shell runs as this process's user", "S-1-5-21-1-500", "S-1-5-21-1-500", own_folder, false,
       "own " + own_folder},
      {"over-the-shoulder elevation", "S-1-5-21-1-1001", "S-1-5-21-1-500", desktop_folder, true,
       "desktop " + desktop_folder},
      {"own user unreadable", "S-1-5-21-1-1001", std::nullopt, own_folder, false, "own " + own_folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedLookups recorded{c.shell_user, c.own_user};
    const auto folder = prepare_web_view_data_folder(recorded.lookups(), IDENTIFIER);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->path.string(), c.folder);
    EXPECT_EQ(folder->desktop_users, c.desktop_users);
    EXPECT_EQ(recorded.created, std::vector<std::string>{c.created});
  }
}

TEST(WebViewDataFolder, AnotherUsersFolderThatCannotBeFoundOrMadeIsAnError) {
  RecordedLookups unknown{"S-1-5-21-1-1001", "S-1-5-21-1-500"};
  unknown.desktop_folder_known = false;
  auto folder = prepare_web_view_data_folder(unknown.lookups(), IDENTIFIER);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("desktop user's local application data is unknown"), std::string::npos);
  EXPECT_TRUE(unknown.created.empty()) << "no folder in the elevated account's profile instead";

  RecordedLookups refused{"S-1-5-21-1-1001", "S-1-5-21-1-500"};
  refused.creation_works = false;
  folder = prepare_web_view_data_folder(refused.lookups(), IDENTIFIER);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("cannot create"), std::string::npos);

  RecordedLookups any{std::nullopt, "S-1-5-21-1-500"};
  EXPECT_FALSE(prepare_web_view_data_folder(any.lookups(), ""));
}

// Wine has one user for every process: the system's lookups give today's folder, made as ourselves.
TEST(WebViewDataFolder, TheSystemsLookupsUnderOneUserGiveTheOwnFolder) {
  const std::string identifier = "com.orvane.tavrelclient.test-" + std::to_string(GetCurrentProcessId());
  const auto folder = prepare_web_view_data_folder(system_desktop_user_lookups(), identifier);
  ASSERT_TRUE(folder) << folder.error();
  const auto local = local_app_data_dir();
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(folder->path, *local / identifier / L"WebView2");
  EXPECT_FALSE(folder->desktop_users);
  EXPECT_TRUE(std::filesystem::is_directory(folder->path));
  std::error_code ignored;
  std::filesystem::remove_all(*local / identifier, ignored);
}

}  // namespace
}  // namespace nimbra::platform
#endif  // _WIN32
