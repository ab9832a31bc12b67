// Start-up of either program: a protected root that someone else made first is taken back before
// anything in it is read.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

#include "app/leftover_routes.h"
#include "netconfig/route_record_file.h"
#include "platform/file_io.h"
#include "platform/protected_folders.h"
#include "tests/support/test_support.h"

namespace nimbra {
namespace {

namespace fs = std::filesystem;

// A root that anyone may change, as a user without administrator rights who made it first leaves it.
void open_to_everyone(const fs::path& root) {
#ifdef _WIN32
  if (test::under_wine()) {
    auto opened = test::run_unix_under_wine({"/bin/chmod", "0777", test::unix_path_under_wine(root)});
    ASSERT_TRUE(opened) << opened.error();
  } else {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    const bool set = SetFileSecurityW(root.c_str(), DACL_SECURITY_INFORMATION, sd);
    LocalFree(sd);
    ASSERT_TRUE(set);
  }
#else
  ::chmod(root.c_str(), 0777);
#endif
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LeftoverRoutes, ASquattedRootIsMovedAsideBeforeAnythingInItIsRead) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "com.example";
  const std::string account = platform::account_folder_name().value();
  // The squatter's record where this account's would lie: were it read, it would be kept aside as
  // unreadable (renamed), or acted on.
  const fs::path planted = root / "runtime" / account / ROUTE_RECORD_FILE_NAME;
  fs::create_directories(planted.parent_path());
  std::ofstream(planted) << "{\"planted\": true}";
  open_to_everyone(root);

  AppState state;
  AppHandle app;
  app.protected_dir = [root]() -> std::expected<fs::path, std::string> { return root; };
  give_back_leftover_routes(state, app, [] { return true; });

  std::vector<std::string> logs;
  if (auto guard = state.lock()) logs.assign((*guard)->logs.begin(), (*guard)->logs.end());
  ASSERT_EQ(logs.size(), 1u) << (logs.empty() ? "" : logs.back());
  const std::string head = "[system] The folder " + platform::path_text(root) + " was not made by this program (";
  EXPECT_NE(logs[0].find(head), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find("); it was moved aside to " + platform::path_text(root) + ".foreign-"), std::string::npos) << logs[0];

  fs::path aside;
  for (const auto& entry : fs::directory_iterator(tmp.path()))
    if (entry.path().filename().string().starts_with("com.example.foreign-")) aside = entry.path();
  ASSERT_FALSE(aside.empty()) << "nothing was moved aside";
  EXPECT_EQ(read(aside / "runtime" / account / ROUTE_RECORD_FILE_NAME), "{\"planted\": true}") << "the planted record was touched";
  EXPECT_TRUE(platform::check_protected_folder(root)) << "the root was not made anew";
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_EQ((*state.lock())->route_record_file, planted) << "this run keeps its own record in the new root";
}

}  // namespace
}  // namespace nimbra
