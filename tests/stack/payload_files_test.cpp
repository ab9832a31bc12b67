#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/file_io.h"
#include "platform/folders.h"
#include "stack/payload_files.h"
#include "tests/support/children.h"
#include "tests/support/test_support.h"
#include "platform/process.h"
#include "platform/protected_folders.h"

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#endif

namespace nimbra {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string shown(const fs::path& path) { return platform::path_text(path); }

FolderQuery answer(fs::path path) {
  return [path] { return std::expected<fs::path, std::string>(path); };
}
FolderQuery refuse(std::string why) {
  return [why] { return std::expected<fs::path, std::string>(std::unexpected(why)); };
}

// A machine of its own in a temporary folder: protected folder, resource folder, executable folder,
// working folder and project folder, none of them holding a payload until a test puts one there.
class PayloadFixture : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path state = tmp.path() / "state";
  fs::path resource = tmp.path() / "res";
  fs::path exe_dir = tmp.path() / "install" / "bin";
  fs::path cwd = tmp.path() / "cwd";
  fs::path project = tmp.path() / "project";
  fs::path runtime = state / "runtime" / platform::account_folder_name().value() / "payload";
  AppHandle app{.protected_dir = answer(state), .app_config_dir = refuse("unused"), .resource_dir = answer(resource)};
  PayloadPlaces places{.executable_path = answer(exe_dir / "nimbra-vpn.exe"),
                       .current_dir = answer(cwd),
                       .project_dir = project};

  void SetUp() override {
    for (const auto& d : {resource, exe_dir, cwd, project}) fs::create_directories(d);
  }
  // A runtime subfolder made the way the program makes it, for a copy "left by an earlier start".
  void make_runtime_folder(const fs::path& folder) const {
    auto made = platform::ensure_protected_folder(state, folder);
    ASSERT_TRUE(made) << made.error();
  }
  fs::path engine_in(const fs::path& payload) const { return payload / "tavrel" / "tavrel.exe"; }
};

TEST_F(PayloadFixture, CandidatesComeInSearchOrderAndUnknownPlacesAreLeftOut) {
  const std::vector<fs::path> all{
      resource / "payload",
      resource / "resources" / "payload",
      resource / "src-shell" / "resources" / "payload",
      exe_dir / "payload",
      exe_dir / "resources" / "payload",
      exe_dir / ".." / "resources" / "payload",
      exe_dir / ".." / ".." / "resources" / "payload",
      cwd / "src-shell" / "resources" / "payload",
      cwd / "resources" / "payload",
      cwd / "payload",
  };
  EXPECT_EQ(payload_candidates(resource, places), all);

  PayloadPlaces unknown{.executable_path = refuse("no exe"), .current_dir = refuse("no cwd"), .project_dir = {}};
  EXPECT_EQ(payload_candidates(resource, unknown), std::vector<fs::path>(all.begin(), all.begin() + 3));
  PayloadPlaces no_exe{.executable_path = refuse("no exe"), .current_dir = answer(cwd), .project_dir = {}};
  auto without_exe = std::vector<fs::path>(all.begin(), all.begin() + 3);
  without_exe.insert(without_exe.end(), all.begin() + 7, all.end());
  EXPECT_EQ(payload_candidates(resource, no_exe), without_exe);
}

// A release build (developer places off) searches beside its executable only: a payload planted in
// the working folder, above the executable's folder or in the project folder is never taken.
TEST_F(PayloadFixture, WithoutDeveloperPlacesOnlyTheExecutablesFolderIsSearched) {
  PayloadPlaces release = places;
  release.developer_places = false;
  EXPECT_EQ(payload_candidates(resource, release),
            (std::vector<fs::path>{resource / "payload", resource / "resources" / "payload",
                                   resource / "src-shell" / "resources" / "payload", exe_dir / "payload",
                                   exe_dir / "resources" / "payload"}));
  for (const auto& planted : {cwd / "payload", cwd / "resources" / "payload", exe_dir / ".." / ".." / "resources" / "payload",
                              project / "resources" / "payload"}) {
    write(engine_in(planted), "planted");
    auto found = payload_dir(app, release);
    ASSERT_FALSE(found) << "took " << shown(*found);
    EXPECT_EQ(found.error(), PAYLOAD_MISSING);
    EXPECT_TRUE(payload_dir(app, places)) << "a developer build does look there: " << shown(planted);
    fs::remove_all(planted);
  }
}

// The program's own places follow the build setting: a release-configured build has no working
// folder and no project folder to look in at all, and runs only an installed payload. Both settings
// are checked in every build; the program takes the one it was built with.
TEST(PayloadBuildSetting, TheProgramsPlacesFollowTheBuildSetting) {
  EXPECT_EQ(system_payload_places().developer_places, NIMBRA_DEVELOPER_PAYLOAD_PLACES != 0);
  EXPECT_EQ(system_payload_places().installed_only, NIMBRA_DEVELOPER_PAYLOAD_PLACES == 0);
  {
    const PayloadPlaces developer = program_payload_places(true);
    EXPECT_TRUE(developer.developer_places);
    EXPECT_FALSE(developer.installed_only);
    EXPECT_TRUE(developer.current_dir);
  }
  {
    const PayloadPlaces places = program_payload_places(false);
    EXPECT_FALSE(places.developer_places);
    EXPECT_TRUE(places.installed_only);
    EXPECT_TRUE(places.executable_path);
    EXPECT_FALSE(places.current_dir);
    EXPECT_TRUE(places.project_dir.empty());
    auto cwd = platform::current_dir();
    ASSERT_TRUE(cwd);
    const auto candidates = payload_candidates("nowhere", places);
    for (const auto& in_cwd : {*cwd / "payload", *cwd / "resources" / "payload", *cwd / "src-shell" / "resources" / "payload"})
      EXPECT_EQ(std::count(candidates.begin(), candidates.end(), in_cwd), 0) << shown(in_cwd);
  }
#ifdef _WIN32
  // A Windows program never carries the Linux folder it was built in.
  const PayloadPlaces places = system_payload_places();
  EXPECT_FALSE(places.project_dir.native().starts_with(L"/")) << shown(places.project_dir);
#endif
}

TEST_F(PayloadFixture, TheFirstExistingCandidateWinsThenTheProjectFolder) {
  auto candidates = payload_candidates(resource, places);
  for (const auto& c : candidates) fs::create_directories(c);
  fs::create_directories(project / "resources" / "payload");
  // Remove candidates from the front: each time the next one is chosen.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto found = payload_dir(app, places);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, candidates[i]);
    fs::remove_all(candidates[i]);
  }
  auto project_found = payload_dir(app, places);
  ASSERT_TRUE(project_found) << project_found.error();
  EXPECT_EQ(*project_found, project / "resources" / "payload");

  fs::remove_all(project / "resources");
  auto missing = payload_dir(app, places);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), PAYLOAD_MISSING);
}

TEST_F(PayloadFixture, AFileNamedPayloadCountsAsTheFolder) {
  write(exe_dir / "payload", "not a folder");
  fs::create_directories(cwd / "payload");
  auto found = payload_dir(app, places);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, exe_dir / "payload");
  // ...so the engine is looked for below it, not found, and the runtime copy decides.
  auto engine = prepare_engine_runtime(app, places);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "tavrel.exe not found in payload (" + shown(engine_in(exe_dir / "payload")) +
                                ") and runtime (" + shown(runtime / "tavrel" / "tavrel.exe") + ")");
}

TEST_F(PayloadFixture, FolderQueriesThatFailAreReportedWithTheShellsText) {
  fs::create_directories(project / "resources" / "payload");
  AppHandle broken = app;
  broken.resource_dir = refuse("no resources here");
  EXPECT_EQ(payload_dir(broken, places).error(), "resource dir error: no resources here");
  broken.protected_dir = refuse("no home");
  EXPECT_EQ(runtime_dir(broken).error(), "app data dir error: no home");
  EXPECT_EQ(prepare_engine_runtime(broken, places).error(), "app data dir error: no home");
  EXPECT_EQ(prepare_tun2socks_runtime(broken, places).error(), "app data dir error: no home");
  EXPECT_EQ(runtime_dir(app).value(), runtime);
}

// The arrangement of a folder that users without administrator rights can change.
void open_to_users(const fs::path& folder) {
  fs::create_directories(folder);
#ifdef _WIN32
  if (test::under_wine()) {  // Wine keeps no access list: the Unix mode is what it shows and enforces
    auto opened = test::run_unix_under_wine({"/bin/chmod", "0777", test::unix_path_under_wine(folder)});
    ASSERT_TRUE(opened) << opened.error();
    return;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;BU)", SDDL_REVISION_1, &sd, nullptr));
  ASSERT_TRUE(SetFileSecurityW(folder.c_str(), DACL_SECURITY_INFORMATION, sd));
  LocalFree(sd);
#else
  fs::permissions(folder, fs::perms::all);
#endif
}

// A release build copied into a user's folder, next to a payload of that user's choosing, refuses
// to run it; installed by its package, it runs.
TEST_F(PayloadFixture, AReleaseBuildRunsOnlyAPayloadAdministratorsInstalled) {
  PayloadPlaces release{.executable_path = answer(resource / "nimbra-vpn.exe"), .developer_places = false,
                        .installed_only = true};
  const fs::path installed = tmp.path() / "installed";
  ASSERT_TRUE(platform::ensure_protected_folder(installed, installed / "res" / "payload" / "tavrel"));
  const fs::path res = installed / "res";
  write(engine_in(res / "payload"), "engine");
  AppHandle installed_app = app;
  installed_app.resource_dir = answer(res);
  auto fine = prepare_engine_runtime(installed_app, release);
  ASSERT_TRUE(fine) << fine.error();

  write(engine_in(resource / "payload"), "planted engine");
  ASSERT_NO_FATAL_FAILURE(open_to_users(resource));
  auto refused = prepare_engine_runtime(app, release);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(shown(resource) + " can be changed without administrator rights (")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with("). Install Nimbra VPN with its package, which gives its folder to the administrators."))
      << refused.error();
  EXPECT_EQ(read(runtime / "tavrel" / "tavrel.exe"), "engine") << "the planted engine was copied";
}

TEST_F(PayloadFixture, RequireFileNamesTheLabelAndThePath) {
  write(tmp.path() / "f", "x");
  EXPECT_EQ(require_file(tmp.path() / "f", "Runtime tavrel.exe").value(), tmp.path() / "f");
  EXPECT_EQ(require_file(tmp.path() / "none", "Runtime tavrel.exe").error(),
            "Runtime tavrel.exe not found: " + shown(tmp.path() / "none"));
  EXPECT_EQ(require_file(tmp.path(), "Embedded wintun.dll").error(),
            "Embedded wintun.dll must be a file: " + shown(tmp.path()));
}

TEST_F(PayloadFixture, CopyFailureNamesBothPaths) {
  write(tmp.path() / "src", "x");
  fs::create_directories(tmp.path() / "dst-is-a-folder" / "inside");
  auto r = nimbra::copy_file(tmp.path() / "src", tmp.path() / "dst-is-a-folder");
  ASSERT_FALSE(r);
  const std::string prefix =
      "copy " + shown(tmp.path() / "src") + " -> " + shown(tmp.path() / "dst-is-a-folder") + " failed: ";
  EXPECT_EQ(r.error().substr(0, prefix.size()), prefix);
  EXPECT_GT(r.error().size(), prefix.size());
}

TEST_F(PayloadFixture, EngineRuntimeCopyFollowsThePayload) {
  const fs::path payload = resource / "payload";
  const fs::path target = runtime / "tavrel" / "tavrel.exe";
  write(engine_in(payload), "engine v1");
  auto first = prepare_engine_runtime(app, places);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, target);
  EXPECT_EQ(read(target), "engine v1");

  // Every start copies again, even over an identical or a newer-looking runtime copy.
  write(target, "changed since");
  write(engine_in(payload), "engine v2");
  ASSERT_TRUE(prepare_engine_runtime(app, places));
  EXPECT_EQ(read(target), "engine v2");

  // Without the engine in the payload the earlier runtime copy is used untouched.
  fs::remove(engine_in(payload));
  auto kept = prepare_engine_runtime(app, places);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, target);
  EXPECT_EQ(read(target), "engine v2");

  // Without any payload folder the runtime copy does not help.
  fs::remove_all(payload);
  EXPECT_EQ(prepare_engine_runtime(app, places).error(), PAYLOAD_MISSING);
}

TEST_F(PayloadFixture, EngineFailuresAnswerTheirMessages) {
  const fs::path payload = resource / "payload";
  const fs::path target = runtime / "tavrel" / "tavrel.exe";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases{
      {"engine nowhere", [&] { fs::create_directories(payload / "tavrel"); },
       "tavrel.exe not found in payload (" + shown(engine_in(payload)) + ") and runtime (" + shown(target) + ")"},
      {"payload engine is a folder", [&] { fs::create_directories(engine_in(payload)); },
       "Embedded tavrel.exe must be a file: " + shown(engine_in(payload))},
      {"runtime copy is a folder, no payload engine",
       [&] {
         fs::create_directories(payload);
         make_runtime_folder(target);
       },
       "Runtime tavrel.exe must be a file: " + shown(target)},
      {"a file where a runtime folder belongs",
       [&] {
         fs::create_directories(payload);
         make_runtime_folder(state);
         write(state / "runtime", "a file in the way");
       },
       "refusing folder " + shown(state / "runtime") + ": it is not a folder; remove it so that the program can "
       "create it anew"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(payload);
    fs::remove_all(state);
    c.arrange();
    auto r = prepare_engine_runtime(app, places);
    ASSERT_FALSE(r);
    // "cannot create" goes on with the system's text, which differs between systems.
    EXPECT_EQ(r.error().substr(0, c.message.size()), c.message);
    if (c.message.ends_with(": ")) EXPECT_GT(r.error().size(), c.message.size());
    else EXPECT_EQ(r.error(), c.message);
  }
}

TEST_F(PayloadFixture, Tun2socksFilesAreCopiedOnlyAsAPair) {
  const fs::path payload = resource / "payload";
  const fs::path folder = runtime / "tun2socks";
  write(engine_in(payload), "engine");
  write(payload / "tun2socks" / "tun2socks.exe", "t2s v1");
  write(payload / "tun2socks" / "wintun.dll", "dll v1");
  auto both = prepare_tun2socks_runtime(app, places);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->executable, folder / "tun2socks.exe");
  EXPECT_EQ(both->folder, folder);
  EXPECT_EQ(read(folder / "tun2socks.exe"), "t2s v1");
  EXPECT_EQ(read(folder / "wintun.dll"), "dll v1");

  // Only the executable in the payload: nothing is copied, the earlier pair is used.
  write(payload / "tun2socks" / "tun2socks.exe", "t2s v2");
  fs::remove(payload / "tun2socks" / "wintun.dll");
  ASSERT_TRUE(prepare_tun2socks_runtime(app, places));
  EXPECT_EQ(read(folder / "tun2socks.exe"), "t2s v1");

  // ...and without the earlier pair, the runtime copy checked first is the one reported.
  fs::remove(folder / "wintun.dll");
  EXPECT_EQ(prepare_tun2socks_runtime(app, places).error(), "Runtime wintun.dll not found: " + shown(folder / "wintun.dll"));
  fs::remove(folder / "tun2socks.exe");
  EXPECT_EQ(prepare_tun2socks_runtime(app, places).error(),
            "Runtime tun2socks.exe not found: " + shown(folder / "tun2socks.exe"));

  // A pair whose library is a folder is refused before anything is copied.
  fs::create_directories(payload / "tun2socks" / "wintun.dll");
  EXPECT_EQ(prepare_tun2socks_runtime(app, places).error(),
            "Embedded wintun.dll must be a file: " + shown(payload / "tun2socks" / "wintun.dll"));
  EXPECT_FALSE(fs::exists(folder / "tun2socks.exe"));
}

// Every copy that is answered stays held for the start; one that no payload copy vouched for is
// named as unverified, and only then.
TEST_F(PayloadFixture, CopiesAreHeldAndAnEarlierCopyIsMarkedUnverified) {
  const fs::path payload = resource / "payload";
  write(engine_in(payload), "engine");
  write(payload / "tun2socks" / "tun2socks.exe", "t2s");
  write(payload / "tun2socks" / "wintun.dll", "dll");
  RuntimeHolds holds;
  ASSERT_TRUE(prepare_engine_runtime(app, places, &holds));
  ASSERT_TRUE(prepare_tun2socks_runtime(app, places, &holds));
  EXPECT_EQ(holds.files.size(), 3u);
  EXPECT_TRUE(holds.unverified.empty());
  holds = {};

  fs::remove(engine_in(payload));
  fs::remove(payload / "tun2socks" / "wintun.dll");
  ASSERT_TRUE(prepare_engine_runtime(app, places, &holds));
  ASSERT_TRUE(prepare_tun2socks_runtime(app, places, &holds));
  EXPECT_EQ(holds.files.size(), 3u);
  EXPECT_EQ(holds.unverified, (std::vector<fs::path>{runtime / "tavrel" / "tavrel.exe", runtime / "tun2socks" / "tun2socks.exe",
                                                     runtime / "tun2socks" / "wintun.dll"}));
}

#ifdef _WIN32
// Another program of the same user tries to put its own file in place of the runtime copy after
// the copy and before the start. While the copy is held every way is refused, and the child that
// starts is the program that was copied and checked.
TEST_F(PayloadFixture, AHeldRuntimeCopyCannotBeSwappedBeforeTheStart) {
  const fs::path payload = resource / "payload";
  fs::create_directories(payload / "tavrel");
  fs::copy_file(test::test_child_path(), engine_in(payload));
  const fs::path planted = tmp.path() / "planted.exe";
  write(planted, "MZ not the engine");

  RuntimeHolds holds;
  auto engine = prepare_engine_runtime(app, places, &holds);
  ASSERT_TRUE(engine) << engine.error();
  ASSERT_EQ(holds.files.size(), 1u);

  // A separate program (Windows' own command interpreter) copying over it...
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  auto copy = platform::run_to_end(platform::LaunchRequest{
      fs::path(system) / "cmd.exe", {"/c", "copy", "/y", planted.string(), engine->string()}, std::nullopt,
      platform::ChildStdin::empty});
  ASSERT_TRUE(copy) << copy.error();
  // ...and this one trying every other way.
  EXPECT_FALSE(MoveFileExW(planted.c_str(), engine->c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(DeleteFileW(engine->c_str()));
  const fs::path aside = engine->parent_path() / "moved.exe";
  EXPECT_FALSE(MoveFileExW(engine->c_str(), aside.c_str(), 0));
  HANDLE writer = CreateFileW(engine->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);

  // The start, while the copy is still held: the checked program runs.
  auto child = platform::run_to_end(platform::LaunchRequest{*engine, {"args", "verified"}, std::nullopt,
                                                          platform::ChildStdin::empty});
  holds = {};
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0u);
  EXPECT_EQ(child->stdout_bytes.substr(0, 16), test::hex("verified"));
  EXPECT_EQ(read(*engine), read(test::test_child_path()));
}
#endif

}  // namespace
}  // namespace nimbra
