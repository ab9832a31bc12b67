#include <gtest/gtest.h>

#include "core/log_journal.h"
#include "netconfig/restore_routes.h"
#include "netconfig/route_record_file.h"
#include "tests/support/children.h"

namespace nimbra {
namespace {

#ifndef _WIN32
// On Linux `powershell` is looked up on PATH: a folder holding the recording test child.
struct RecordingPowerShell {
  test::TempDir dir;
  std::filesystem::path log = dir.path() / "scripts.log";
  test::ScopedEnv path;
  test::ScopedEnv log_env{"NIMBRA_TEST_PS_LOG", log.string()};
  test::ScopedEnv steps{"NIMBRA_TEST_PS", std::string("exit:1")};  // every removal "fails": ignored

  RecordingPowerShell() : path("PATH", (dir.path() / "bin").string()) {
    std::filesystem::create_directories(dir.path() / "bin");
    std::filesystem::copy_file(test::test_child_path(), dir.path() / "bin" / "powershell");
  }
  std::string scripts() { return test::read_file(log); }
};
#endif

TEST(RestoreSystemRoutes, WithoutARecordNothingRunsAndNothingIsLogged) {
#ifdef _WIN32
  GTEST_SKIP() << "needs the PowerShell stand-in in the prefix's System32";
#else
  RecordingPowerShell ps;
  AppState state;
  restore_system_routes(state, std::nullopt);
  EXPECT_EQ(ps.scripts(), "");
  EXPECT_TRUE(stack_logs(state).value().empty());
#endif
}

TEST(RestoreSystemRoutes, RunsTheCleanUpAndOneRemovalPerStoredAddressThenLogs) {
#ifdef _WIN32
  GTEST_SKIP() << "needs the PowerShell stand-in in the prefix's System32";
#else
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
#endif
}

// The copy on disk goes only once every script could be run: a PowerShell that cannot start leaves
// it for the next start.
TEST(RestoreSystemRoutes, TheRecordStaysUnlessEveryScriptRan) {
#ifdef _WIN32
  GTEST_SKIP() << "takes PowerShell away, which only the Linux build finds on PATH";
#else
  test::TempDir tmp;
  AppState state;
  const auto record = tmp.path() / "state" / ROUTE_RECORD_FILE_NAME;
  (*state.lock())->route_record_root = tmp.path() / "state";
  (*state.lock())->route_record_file = record;
  const WintunRoutes routes{"tavrel", 41, "192.168.1.1", 7, {"1.1.1.1"}};
  keep_route_record(state, RouteRecordFile{routes, {"owner", 1, "x"}, {}});
  ASSERT_TRUE(std::filesystem::exists(record));
  {
    const test::ScopedEnv no_powershell("PATH", (tmp.path() / "empty").string());
    restore_system_routes(state, routes);
  }
  EXPECT_TRUE(std::filesystem::exists(record)) << "removed although no script could run";
  RecordingPowerShell ps;
  restore_system_routes(state, routes);
  EXPECT_FALSE(std::filesystem::exists(record));
#endif
}

TEST(RestoreSystemRoutes, AQuoteInAStoredValueCannotEndTheScriptsString) {
  EXPECT_EQ(bypass_remove_script("1.2.3.4'; Remove-Item C:\\ -Recurse; '", 7, "10.0.0.1"),
            "$ErrorActionPreference='SilentlyContinue'; Remove-NetRoute -AddressFamily IPv4 -DestinationPrefix "
            "'1.2.3.4''; Remove-Item C:\\ -Recurse; ''/32' -InterfaceIndex 7 -NextHop '10.0.0.1' -Confirm:$false");
}

}  // namespace
}  // namespace nimbra
