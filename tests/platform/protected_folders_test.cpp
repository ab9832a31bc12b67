// The folders the elevated program keeps its runtime copies and route record in: made so that only
// administrators (Linux: this user) can change them, and refused when anyone else could.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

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
#ifdef _WIN32
#include "platform/win32/protected_folders_win32.h"
#endif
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

// Makes `root` a folder that anyone may change, as a user without administrator rights who made it
// first would leave it, with a file planted in it.
void squat(const fs::path& root) {
  fs::create_directories(root.parent_path());
#ifdef _WIN32
  if (test::under_wine()) {
    // Wine shows the Unix mode as the access list: 0777 is Everyone with write rights.
    fs::create_directory(root);
    auto opened = test::run_unix_under_wine({"/bin/chmod", "0777", test::unix_path_under_wine(root)});
    ASSERT_TRUE(opened) << opened.error();
  } else {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), &sa));
    LocalFree(sd);
  }
#else
  fs::create_directory(root);
  ::chmod(root.c_str(), 0777);
#endif
  std::ofstream(root / "planted.json") << "a record the program must not act on";
}

// A root that someone else made first is moved aside whole, and the program makes its own anew.
TEST(ProtectedFolders, ASquattedRootIsMovedAsideAndMadeAnew) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "com.example";
  EXPECT_EQ(platform::take_back_protected_root(root).value(), std::nullopt) << "no root: nothing to take back";

  squat(root);
  ASSERT_FALSE(platform::ensure_protected_folder(root, root / "runtime")) << "the squatted root passed the check";
  auto taken = platform::take_back_protected_root(root);
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_TRUE(taken->has_value());
  const fs::path aside = (*taken)->aside;
  EXPECT_EQ(aside.parent_path(), root.parent_path());
  EXPECT_TRUE(aside.filename().string().starts_with("com.example.foreign-")) << aside;
  EXPECT_FALSE((*taken)->reason.empty());
  EXPECT_TRUE(fs::exists(aside / "planted.json")) << "what it held went aside with it";
  EXPECT_FALSE(fs::exists(root));

  auto made = platform::ensure_protected_folder(root, root / "runtime");
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(fs::exists(root / "planted.json"));
  // The program's own root passes and stays where it is.
  EXPECT_EQ(platform::take_back_protected_root(root).value(), std::nullopt);
  EXPECT_TRUE(fs::exists(root / "runtime"));

  // A second squat in the same second gets a name of its own beside the first.
  fs::remove_all(root);
  squat(root);
  auto again = platform::take_back_protected_root(root);
  ASSERT_TRUE(again && again->has_value()) << (again ? "" : again.error());
  EXPECT_NE((*again)->aside, aside);
  EXPECT_TRUE(fs::exists((*again)->aside / "planted.json"));
  EXPECT_TRUE(fs::exists(aside / "planted.json"));
}

#ifdef _WIN32
// Runs `work` while this thread impersonates the desktop's unelevated token (the linked token of
// this elevated one; Wine models both).
void as_unelevated(const std::function<void()>& work) {
  HANDLE own = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own));
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  const bool got = GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &size);
  CloseHandle(own);
  ASSERT_TRUE(got) << "no linked token: " << GetLastError();
  // The linked token comes as an impersonation token already.
  const bool impersonating = SetThreadToken(nullptr, linked.LinkedToken);
  CloseHandle(linked.LinkedToken);
  ASSERT_TRUE(impersonating) << GetLastError();
  work();
  RevertToSelf();
}

// Without elevation ProgramData would let the folder be made, but as the user's: the program would
// refuse it at every later start. So nothing is made or moved without administrator rights.
TEST(ProtectedFolders, NothingIsMadeOrTakenBackWithoutElevation) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "com.example";
  ASSERT_TRUE(platform::protected_folder_rights()) << "the tests run elevated";
  as_unelevated([&] {
    EXPECT_EQ(platform::protected_folder_rights().error(), "administrator rights are needed");
    auto made = platform::ensure_protected_folder(root, root / "runtime");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "cannot create " + platform::path_text(root) + ": administrator rights are needed");
  });
  EXPECT_FALSE(fs::exists(root));

  squat(root);
  as_unelevated([&] {
    auto taken = platform::take_back_protected_root(root);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().starts_with("the folder " + platform::path_text(root) + " is not one this program made ("))
        << taken.error();
    EXPECT_TRUE(taken.error().ends_with("), and it cannot be moved aside: administrator rights are needed")) << taken.error();
  });
  EXPECT_TRUE(fs::exists(root / "planted.json")) << "moved without administrator rights";
}

// The access list judged on its own: which entries let someone else change a folder. Wine cannot
// keep such lists on a folder, so they are built in memory.
TEST(ProtectedFolders, AccessEntriesOfKindsNotJudgedAreRefused) {
  struct Entry {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    WELL_KNOWN_SID_TYPE who;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases{
      {"administrators and SYSTEM, users read",
       {{ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, WinBuiltinAdministratorsSid},
        {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, WinLocalSystemSid},
        {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, WinBuiltinUsersSid}},
       ""},
      {"everyone may write", {{ACCESS_ALLOWED_ACE_TYPE, 0, FILE_WRITE_DATA, WinWorldSid}}, "it lets S-1-1-0 change it"},
      {"a callback grant", {{ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0, DELETE, WinWorldSid}}, "it lets S-1-1-0 change it"},
      {"a denial", {{ACCESS_DENIED_ACE_TYPE, 0, FILE_ALL_ACCESS, WinWorldSid}}, ""},
      {"an object denial", {{ACCESS_DENIED_OBJECT_ACE_TYPE, 0, FILE_ALL_ACCESS, WinWorldSid}}, ""},
      {"a grant only for what is made below", {{ACCESS_ALLOWED_ACE_TYPE, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE, FILE_ALL_ACCESS, WinWorldSid}}, ""},
      {"an object grant, even of reading",
       {{ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, FILE_GENERIC_READ, WinWorldSid}},
       "it holds an access entry of a kind this program does not judge (type 5)"},
      {"a compound grant", {{ACCESS_ALLOWED_COMPOUND_ACE_TYPE, 0, FILE_GENERIC_READ, WinWorldSid}},
       "it holds an access entry of a kind this program does not judge (type 4)"},
      {"a callback object grant", {{ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE, 0, FILE_GENERIC_READ, WinWorldSid}},
       "it holds an access entry of a kind this program does not judge (type 11)"},
      {"a kind newer than the program, after good entries",
       {{ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, WinBuiltinAdministratorsSid}, {0x20, 0, FILE_GENERIC_READ, WinWorldSid}},
       "it holds an access entry of a kind this program does not judge (type 32)"},
  };
  auto administrators_only = [](PSID who) {
    return IsWellKnownSid(who, WinBuiltinAdministratorsSid) || IsWellKnownSid(who, WinLocalSystemSid);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alignas(DWORD) BYTE acl_bytes[1024];
    auto* acl = reinterpret_cast<ACL*>(acl_bytes);
    ASSERT_TRUE(InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION_DS));
    for (const auto& e : c.entries) {
      BYTE sid[SECURITY_MAX_SID_SIZE];
      DWORD sid_size = sizeof sid;
      ASSERT_TRUE(CreateWellKnownSid(e.who, nullptr, sid, &sid_size));
      // Header, mask, then for the object kinds a flags word with no GUIDs after it, then the SID.
      const bool object_kind = e.type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || e.type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
                               e.type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
      std::vector<BYTE> ace(sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + (object_kind ? sizeof(DWORD) : 0) + sid_size);
      auto* header = reinterpret_cast<ACE_HEADER*>(ace.data());
      header->AceType = e.type;
      header->AceFlags = e.flags;
      header->AceSize = static_cast<WORD>(ace.size());
      std::memcpy(ace.data() + sizeof(ACE_HEADER), &e.mask, sizeof e.mask);
      std::memcpy(ace.data() + ace.size() - sid_size, sid, sid_size);
      ASSERT_TRUE(AddAce(acl, ACL_REVISION_DS, MAXDWORD, ace.data(), static_cast<DWORD>(ace.size()))) << GetLastError();
    }
    auto judged = platform::check_folder_access_list(acl, administrators_only);
    if (c.refusal.empty())
      EXPECT_TRUE(judged) << judged.error();
    else
      EXPECT_EQ(judged ? std::string("accepted") : judged.error(), c.refusal);
  }
  EXPECT_EQ(platform::check_folder_access_list(nullptr, administrators_only).error(),
            "it has no access list, so everyone may change it");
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
