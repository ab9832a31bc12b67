// A child sees only the environment and the folder this program chose for it, whatever the
// user put into the program's own environment. The test child prints what it got.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "platform/process.h"
#include "platform/protected_folders.h"
#ifdef _WIN32
#include "platform/win32/os_error.h"
#endif
#include "tests/support/children.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace nimbra::platform {
namespace {

// What a user without administrator rights can set for the elevated program: ways into a child
// (a module path that shadows a system module, a .NET profiler), a variable no child needs, and
// changed copies of the variables a child does get.
struct Planted {
  std::string name;
  std::string value;
};

std::vector<Planted> planted_variables() {
  std::vector<Planted> planted{
      {"PSModulePath", "C:\\evil\\Modules"},
      {"COR_ENABLE_PROFILING", "1"},
      {"COR_PROFILER", "{11111111-2222-3333-4444-555555555555}"},
      {"COR_PROFILER_PATH", "C:\\evil\\profiler.dll"},
      {"NIMBRA_FOREIGN_" + std::to_string(std::random_device{}()), "foreign"},
      {"NIMBRA_TESTING", "a near miss of a passed-on prefix"},
  };
#ifdef _WIN32
  for (const char* name : {"SystemRoot", "ComSpec", "PATHEXT", "USERPROFILE", "LOCALAPPDATA", "TEMP", "TMP"})
    planted.push_back({name, "C:\\evil"});
  planted.push_back({"PATH", "C:\\evil;" + test::get_env("PATH").value_or("")});
  // Under Wine: a changed loader setting, and a name like those Wine gives every process.
  planted.push_back({"WINEDLLOVERRIDES", "nimbra-planted=d"});
  planted.push_back({"WINEFOREIGN", "foreign"});
#else
  planted.push_back({"HOME", "/tmp/nimbra-evil-home"});
  planted.push_back({"LANG", "/tmp/nimbra-evil-locale"});  // a locale read from a user's folder
  planted.push_back({"PATH", "/tmp/nimbra-evil-bin:" + test::get_env("PATH").value_or("")});
#endif
  return planted;
}

#ifdef _WIN32
// Wine's loader gives every process it starts the names of its own folders and settings, taken
// from its Unix side whatever block the parent passed; a real Windows adds none.
bool added_by_wine(const std::string& name) {
  static const bool under_wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  static const std::set<std::string> wine_own{"WINECONFIGDIR", "WINEDATADIR", "WINEHOMEDIR",     "WINELOADER",
                                              "WINEUSERLOCALE", "WINEUSERNAME", "WINEDLLOVERRIDES"};
  return under_wine && (wine_own.contains(name) || name.starts_with("WINEDLLDIR"));
}
#else
bool added_by_wine(const std::string&) { return false; }
#endif

// The names a child may have: the fixed set of this system, and the test build's own switches
// and sanitizer options.
bool allowed_in_child(const std::string& name) {
#ifdef _WIN32
  static const std::set<std::string> fixed{
      "SystemRoot", "windir", "SystemDrive", "ComSpec", "PATHEXT", "ProgramData", "ProgramFiles",
      "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE", "OS", "USERPROFILE", "APPDATA", "LOCALAPPDATA",
      "TEMP", "TMP", "PATH", "PSModulePath"};
#else
  static const std::set<std::string> fixed{
      "PATH", "HOME", "LANG", "LANGUAGE", "LC_ALL", "LC_ADDRESS", "LC_COLLATE", "LC_CTYPE", "LC_IDENTIFICATION",
      "LC_MEASUREMENT", "LC_MESSAGES", "LC_MONETARY", "LC_NAME", "LC_NUMERIC", "LC_PAPER", "LC_TELEPHONE", "LC_TIME"};
#endif
  static const std::set<std::string> test_build{"NIMBRA_SIMNET", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                                "TSAN_OPTIONS"};
  return fixed.contains(name) || test_build.contains(name) || added_by_wine(name) || name.starts_with("NIMBRA_TEST_") ||
         name.starts_with("NIMBRA_FAKE_");
}

std::map<std::string, std::string> child_environment_as_printed(const LaunchRequest& launch) {
  auto run = run_to_end(launch);
  EXPECT_TRUE(run) << run.error();
  EXPECT_EQ(run ? run->exit_code : 1u, 0u);
  std::map<std::string, std::string> seen;
  std::istringstream lines(run ? run->stdout_bytes : std::string());
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=', 1);
    EXPECT_NE(equals, std::string::npos) << line;
    if (equals != std::string::npos) seen[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return seen;
}

std::string value_of(const std::map<std::string, std::string>& seen, const std::string& name) {
  const auto it = seen.find(name);
  return it == seen.end() ? std::string() : it->second;
}

// Whether the child started in `folder`, by what it prints as its working folder.
bool starts_in(const LaunchRequest& launch, const std::filesystem::path& folder) {
  auto run = run_to_end(launch);
  EXPECT_TRUE(run) << run.error();
  std::string printed = run ? run->stdout_bytes : std::string();
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
  std::error_code ec;
  const bool same = std::filesystem::equivalent(printed, folder, ec);
  EXPECT_TRUE(same) << "printed \"" << printed << "\", expected " << folder;
  return same;
}

// Works from another folder for the scope.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const std::filesystem::path& folder) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedWorkingFolder() { std::filesystem::current_path(old_); }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  std::filesystem::path old_;
};

#ifdef _WIN32
std::string system32() {
  wchar_t buffer[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  return std::filesystem::path(std::wstring(buffer, n)).string();
}

std::string windows_folder() {
  wchar_t buffer[MAX_PATH];
  const UINT n = GetSystemWindowsDirectoryW(buffer, MAX_PATH);
  return std::filesystem::path(std::wstring(buffer, n)).string();
}
#else
std::string account_home() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry ? entry->pw_dir : "";
}
#endif

TEST(ChildEnvironment, NoPlantedVariableReachesAChild) {
  std::vector<std::unique_ptr<test::ScopedEnv>> scoped;
  const auto planted = planted_variables();
  for (const auto& p : planted) scoped.push_back(std::make_unique<test::ScopedEnv>(p.name.c_str(), p.value));
  // The test build's switches do reach the stand-ins.
  test::ScopedEnv passed("NIMBRA_TEST_CHILD_ENVIRONMENT", std::string("passed on"));

  for (const bool end_with_program : {false, true}) {
    SCOPED_TRACE(end_with_program ? "a stack child" : "a tool run to its end");
    LaunchRequest launch{test::test_child_path(), {"env"}, std::nullopt, ChildStdin::empty, end_with_program};
    const auto seen = child_environment_as_printed(launch);
    ASSERT_FALSE(seen.empty());
    for (const auto& [name, value] : seen) EXPECT_TRUE(allowed_in_child(name)) << name << "=" << value;
    for (const auto& p : planted) {
      if (seen.contains(p.name)) { EXPECT_NE(seen.at(p.name), p.value) << p.name; }
    }
    EXPECT_EQ(value_of(seen, "NIMBRA_TEST_CHILD_ENVIRONMENT"), "passed on");
    // Sanitized test runs name the folder for every child's report.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const auto ours = test::get_env(name)) { EXPECT_EQ(value_of(seen, name), *ours) << name; }
    }

#ifdef _WIN32
    const std::string sys = system32();
    EXPECT_EQ(value_of(seen, "PATH"), sys + ";" + sys + "\\Wbem;" + sys + "\\WindowsPowerShell\\v1.0");
    EXPECT_EQ(value_of(seen, "PSModulePath"), sys + "\\WindowsPowerShell\\v1.0\\Modules");
    EXPECT_EQ(value_of(seen, "SystemRoot"), windows_folder());
    EXPECT_EQ(value_of(seen, "windir"), windows_folder());
    EXPECT_EQ(value_of(seen, "ComSpec"), sys + "\\cmd.exe");
    EXPECT_EQ(value_of(seen, "OS"), "Windows_NT");
    for (const char* name : {"SystemDrive", "PATHEXT", "ProgramData", "ProgramFiles", "NUMBER_OF_PROCESSORS",
                             "PROCESSOR_ARCHITECTURE", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "TMP"})
      EXPECT_NE(value_of(seen, name), "") << name;
    // The temporary folder is the protected root's, made for administrators only, not one the
    // desktop's user can write.
    const std::string temp = value_of(seen, "ProgramData") + "\\" NIMBRA_APP_IDENTIFIER "\\temp";
    EXPECT_EQ(value_of(seen, "TEMP"), temp);
    EXPECT_EQ(value_of(seen, "TMP"), temp);
    EXPECT_TRUE(check_protected_folder(std::filesystem::path(widen(temp)))) << temp;
#else
    EXPECT_EQ(value_of(seen, "PATH"), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    EXPECT_EQ(value_of(seen, "HOME"), account_home());
#endif
  }
}

TEST(ChildEnvironment, AChildStartsInTheSystemsFolderUnlessItNamesItsOwn) {
  // Our own folder is somewhere else; a child that names none does not start in it.
  test::TempDir ours;
  ScopedWorkingFolder working_in(ours.path());

#ifdef _WIN32
  const std::filesystem::path system_folder = system32();
#else
  const std::filesystem::path system_folder = "/";
#endif
  LaunchRequest launch{test::test_child_path(), {"cwd"}, std::nullopt, ChildStdin::empty};
  EXPECT_TRUE(starts_in(launch, system_folder));

  // A program named relative to our folder is still found there.
  std::filesystem::copy_file(test::test_child_path(), ours.path() / test::test_child_path().filename());
  launch.program = test::test_child_path().filename();
  EXPECT_TRUE(starts_in(launch, system_folder));

  test::TempDir named;
  launch.working_dir = named.path();
  launch.program = test::test_child_path();
  EXPECT_TRUE(starts_in(launch, named.path()));
}

}  // namespace
}  // namespace nimbra::platform
