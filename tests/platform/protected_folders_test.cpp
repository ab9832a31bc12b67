// The folders the elevated program keeps its runtime copies and route record in: made so that only
// administrators (Linux: this user) can change them, and refused when anyone else could.
#include <gtest/gtest.h>

#include <fstream>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/file_io.h"
#include "platform/protected_folders.h"
#include "tests/support/test_support.h"

namespace nimbra {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] std::string refusal(const fs::path& folder, const std::string& reason) {
  return "refusing folder " + platform::path_text(folder) + ": " + reason +
         "; remove it so that the program can create it anew";
}

#ifdef _WIN32
// The folder's owner and access list as SDDL, read back from the system.
std::string security_of(const fs::path& folder) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return "unreadable";
  LPWSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
                                                       nullptr);
  std::wstring out = text ? text : L"";
  LocalFree(text);
  LocalFree(sd);
  return std::string(out.begin(), out.end());
}

TEST(ProtectedFolders, EveryFolderIsMadeForAdministratorsOnly) {
  if (test::under_wine()) GTEST_SKIP() << "Wine stores no access list: it shows the Unix owner and mode instead";
  test::TempDir tmp;
  const fs::path root = tmp.path() / "com.example";
  const fs::path deep = root / "runtime" / "S-1-5-21-1" / "payload";
  auto made = platform::ensure_protected_folder(root, deep);
  ASSERT_TRUE(made) << made.error();
  for (const auto& folder : {root, root / "runtime", deep}) {
    const std::string sddl = security_of(folder);
    EXPECT_EQ(sddl.substr(0, 5), "O:BAD") << sddl;
    EXPECT_NE(sddl.find(":P"), std::string::npos) << "not protected from what ProgramData lets users do: " << sddl;
    for (const char* ace : {"(A;OICI;FA;;;SY)", "(A;OICI;FA;;;BA)", "(A;OICI;0x1200a9;;;BU)"})
      EXPECT_NE(sddl.find(ace), std::string::npos) << ace << " missing in " << sddl;
    EXPECT_TRUE(platform::check_protected_folder(folder)) << folder;
  }
  EXPECT_TRUE(platform::account_folder_name().value().starts_with("S-1-5-")) << platform::account_folder_name().value();
}

// A user pre-creates the folder the program will use (ProgramData lets every user make folders):
// it carries that user's rights, so the program refuses it rather than run what it holds.
TEST(ProtectedFolders, AFolderSomeoneElseMadeIsRefused) {
  if (test::under_wine()) GTEST_SKIP() << "Wine stores no access list: the one a test writes is not read back";
  test::TempDir tmp;
  const fs::path root = tmp.path() / "com.example";
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  ASSERT_TRUE(CreateDirectoryW(root.c_str(), &sa));
  LocalFree(sd);
  auto made = platform::ensure_protected_folder(root, root / "runtime");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("refusing folder " + platform::path_text(root) + ": ")) << made.error();
  EXPECT_FALSE(fs::exists(root / "runtime")) << "a folder was made inside a refused one";
}
#else
TEST(ProtectedFolders, EveryFolderIsMadeForThisUserOnly) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "state" / "com.example";
  const fs::path deep = root / "runtime" / "1000" / "payload";
  auto made = platform::ensure_protected_folder(root, deep);
  ASSERT_TRUE(made) << made.error();
  for (const auto& folder : {root, root / "runtime", deep}) {
    struct stat st{};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    EXPECT_EQ(st.st_uid, ::geteuid()) << folder;
  }
  EXPECT_EQ(platform::account_folder_name().value(), std::to_string(::geteuid()));
}

// What another user could do to make the program run or write through a folder it did not make.
TEST(ProtectedFolders, FoldersOthersCouldChangeAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& elsewhere)> arrange;
    std::string bad;  // the folder refused, relative to root
    std::string reason;
  };
  const std::vector<Case> cases{
      {"a symbolic link on the way",
       [](const fs::path& root, const fs::path& elsewhere) {
         fs::create_directories(root);
         ::chmod(root.c_str(), 0700);
         fs::create_directory_symlink(elsewhere, root / "runtime");
       },
       "runtime", "it is a symbolic link"},
      {"the root itself a link",
       [](const fs::path& root, const fs::path& elsewhere) {
         fs::create_directories(root.parent_path());
         fs::create_directory_symlink(elsewhere, root);
       },
       "", "it is a symbolic link"},
      {"a group-writable folder",
       [](const fs::path& root, const fs::path&) {
         fs::create_directories(root / "runtime");
         ::chmod(root.c_str(), 0700);
         ::chmod((root / "runtime").c_str(), 0770);
       },
       "runtime", "group or others can write it"},
      {"a folder others can write",
       [](const fs::path& root, const fs::path&) {
         fs::create_directories(root);
         ::chmod(root.c_str(), 0703);
       },
       "", "group or others can write it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path root = tmp.path() / "state" / "com.example";
    const fs::path elsewhere = tmp.path() / "attacker";
    fs::create_directories(elsewhere);
    c.arrange(root, elsewhere);
    auto made = platform::ensure_protected_folder(root, root / "runtime" / "payload");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), refusal(c.bad.empty() ? root : root / c.bad, c.reason));
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "something was made through the link";
  }
}

TEST(ProtectedFolders, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user here";
  test::TempDir tmp;
  const fs::path root = tmp.path() / "com.example";
  fs::create_directories(root);
  ::chmod(root.c_str(), 0700);
  ASSERT_EQ(::chown(root.c_str(), 4242, 4242), 0);
  auto made = platform::ensure_protected_folder(root, root / "runtime");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), refusal(root, "it belongs to another user (uid 4242)"));
}

TEST(ProtectedFolders, TheInstallFolderMayNotBeWritableByOthers) {
  test::TempDir tmp;
  const fs::path install = tmp.path() / "install";
  fs::create_directories(install);
  ::chmod(install.c_str(), 0755);
  EXPECT_TRUE(platform::check_install_folder(install));
  ::chmod(install.c_str(), 0775);
  EXPECT_EQ(platform::check_install_folder(install).error(), "group or others can write it");
}
#endif

#ifdef _WIN32
// Under Wine the folders carry the Unix owner and mode, which is what Wine enforces: the program's
// own folders (this account's, 0700) pass, one that others may write (0777 shows as Everyone with
// write rights) is refused.
TEST(ProtectedFolders, UnderWineTheUnixOwnerAndModeDecide) {
  if (!test::under_wine()) GTEST_SKIP() << "Wine only";
  test::TempDir tmp;
  const fs::path root = tmp.path() / "com.example";
  ASSERT_TRUE(platform::ensure_protected_folder(root, root / "runtime"));
  const std::string unix_path = test::unix_path_under_wine(root / "runtime");
  ASSERT_FALSE(unix_path.empty());
  auto opened = test::run_unix_under_wine({"/bin/chmod", "0777", unix_path});
  ASSERT_TRUE(opened) << opened.error();
  auto made = platform::ensure_protected_folder(root, root / "runtime" / "payload");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("refusing folder " + platform::path_text(root / "runtime") + ": it lets S-1-1-0 change it"))
      << made.error();
}
#endif

TEST(ProtectedFolders, AFolderOutsideTheRootIsRefused) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const fs::path outside = tmp.path() / "root" / ".." / "elsewhere";
  auto made = platform::ensure_protected_folder(root, outside);
  ASSERT_FALSE(made);
  // Refused for where it lies, before anything is made: not for a check that a made folder failed.
  EXPECT_TRUE(made.error().starts_with("refusing folder " + platform::path_text(outside) + ": it is not inside " +
                                       platform::path_text(root)))
      << made.error();
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace nimbra
