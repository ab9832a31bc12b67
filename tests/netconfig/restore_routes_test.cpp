#include <gtest/gtest.h>

#include "core/log_journal.h"
#include "netconfig/restore_routes.h"
#include "netconfig/route_record_file.h"
#include "tests/support/children.h"

namespace nimbra {
namespace {

// The recording test child in PowerShell's place: on Linux first on PATH; on Windows the product
// takes PowerShell only from System32, so the child goes there and the stand-in comes back after.
struct RecordingPowerShell {
  test::TempDir dir;
  std::filesystem::path log = dir.path() / "scripts.log";
#ifndef _WIN32
  test::ScopedEnv path{"PATH", (dir.path() / "bin").string()};
#endif
  test::ScopedEnv log_env{"NIMBRA_TEST_PS_LOG", log.string()};
  test::ScopedEnv steps{"NIMBRA_TEST_PS", std::string("exit:1")};  // every removal "fails": ignored

  RecordingPowerShell() {
#ifdef _WIN32
    EXPECT_EQ(test::install_system_tool("powershell", test::test_child_path()), "");
#else
    std::filesystem::create_directories(dir.path() / "bin");
    std::filesystem::copy_file(test::test_child_path(), dir.path() / "bin" / "powershell");
#endif
  }
#ifdef _WIN32
  ~RecordingPowerShell() { EXPECT_EQ(test::install_system_stand_in("powershell"), ""); }
#endif
  std::string scripts() { return test::read_file(log); }
};

// PowerShell taken away for the scope: an empty PATH on Linux, System32's copy removed on Windows.
class NoPowerShell {
 public:
  NoPowerShell(const std::filesystem::path& empty_folder)
#ifndef _WIN32
      : path_("PATH", empty_folder.string())
#endif
  {
#ifdef _WIN32
    (void)empty_folder;
    refusal_ = test::remove_system_tool("powershell");
#endif
  }
#ifdef _WIN32
  ~NoPowerShell() { EXPECT_EQ(test::install_system_stand_in("powershell"), ""); }
#endif
  // Why PowerShell could not be taken away; empty when it was.
  const std::string& refusal() const { return refusal_; }

 private:
#ifndef _WIN32
  test::ScopedEnv path_;
#endif
  std::string refusal_;
};

TEST(RestoreSystemRoutes, WithoutARecordNothingRunsAndNothingIsLogged) {
  RecordingPowerShell ps;
  AppState state;
  restore_system_routes(state, std::nullopt);
  EXPECT_EQ(ps.scripts(), "");
  EXPECT_TRUE(stack_logs(state).value().empty());
}

TEST(RestoreSystemRoutes, RunsTheCleanUpAndOneRemovalPerStoredAddressThenLogs) {
  RecordingPowerShell ps;
  AppState state;
  restore_system_routes(state, WintunRoutes{"tavrel", 41, "192.168.1.1", 7, {"1.1.1.1", "10.0.0.5"}});
  const std::string cleanup =
      "$ErrorActionPreference='SilentlyContinue'; Get-NetRoute -InterfaceIndex 41 -AddressFamily IPv4 "
      "-DestinationPrefix '0.0.0.0/0' | Remove-NetRoute -Confirm:$false; Get-NetRoute -InterfaceIndex 41 "
      "-AddressFamily IPv4 -DestinationPrefix '0.0.0.0/1' | Remove-NetRoute -Confirm:$false; Get-NetRoute "
      "-InterfaceIndex 41 -AddressFamily IPv4 -DestinationPrefix '128.0.0.0/1' | Remove-NetRoute -Confirm:$false; "
      "Set-DnsClientServerAddress -InterfaceIndex 41 -ResetServerAddresses -ErrorAction SilentlyContinue | "
      "Out-Null; Get-NetIPAddress -InterfaceIndex 41 -AddressFamily IPv4 | Remove-NetIPAddress -Confirm:$false";
  auto removal = [](const std::string& ip) {
    return "$ErrorActionPreference='SilentlyContinue'; Remove-NetRoute -AddressFamily IPv4 -DestinationPrefix '" + ip +
           "/32' -InterfaceIndex 7 -NextHop '192.168.1.1' -Confirm:$false";
  };
  EXPECT_EQ(ps.scripts(), cleanup + "\n---\n" + removal("1.1.1.1") + "\n---\n" + removal("10.0.0.5") + "\n---\n");
  EXPECT_EQ(stack_logs(state).value(), std::vector<std::string>{"[system] Restored system routes (adapter=tavrel)"});
}

// The copy on disk goes only once every script could be run: a PowerShell that cannot start leaves
// it for the next start.
TEST(RestoreSystemRoutes, TheRecordStaysUnlessEveryScriptRan) {
  test::TempDir tmp;
  AppState state;
  const auto record = tmp.path() / "state" / ROUTE_RECORD_FILE_NAME;
  (*state.lock())->route_record_root = tmp.path() / "state";
  (*state.lock())->route_record_file = record;
  const WintunRoutes routes{"tavrel", 41, "192.168.1.1", 7, {"1.1.1.1"}};
  keep_route_record(state, RouteRecordFile{routes, {"owner", 1, "x"}, {}});
  ASSERT_TRUE(std::filesystem::exists(record));
  {
    const NoPowerShell no_powershell(tmp.path() / "empty");
    // Windows' own copy belongs to TrustedInstaller, which not even an administrator may remove.
    if (!no_powershell.refusal().empty())
      GTEST_SKIP() << "System32's PowerShell cannot be taken away here: " << no_powershell.refusal();
    restore_system_routes(state, routes);
  }
  EXPECT_TRUE(std::filesystem::exists(record)) << "removed although no script could run";
  RecordingPowerShell ps;
  restore_system_routes(state, routes);
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST(RestoreSystemRoutes, AQuoteInAStoredValueCannotEndTheScriptsString) {
  EXPECT_EQ(bypass_remove_script("1.2.3.4'; Remove-Item C:\\ -Recurse; '", 7, "10.0.0.1"),
            "$ErrorActionPreference='SilentlyContinue'; Remove-NetRoute -AddressFamily IPv4 -DestinationPrefix "
            "'1.2.3.4''; Remove-Item C:\\ -Recurse; ''/32' -InterfaceIndex 7 -NextHop '10.0.0.1' -Confirm:$false");
}

}  // namespace
}  // namespace nimbra
