#include <gtest/gtest.h>

#include "core/log_journal.h"
#include "netconfig/restore_routes.h"
#include "tests/fakes/simnet/simnet.h"
#include "tests/support/children.h"

namespace nimbra {
namespace {

// The powershell stand-in where the product looks for PowerShell, and a simulated network.
struct SimulatedNetwork : ::testing::Test {
  // The order matters: members are initialised as declared, and `state_env` needs `file`, which
  // needs `dir`.
  test::TempDir dir;
  std::filesystem::path file = dir.path() / "simnet.json";
  test::ScopedEnv state_env{simnet::STATE_ENV, file.string()};
#ifndef _WIN32
  test::ScopedEnv path{"PATH", (test::bin_dir() / "fakes").string()};
#else
  void SetUp() override {
    const std::string installed = test::install_system_stand_in("powershell");
    ASSERT_EQ(installed, "");
  }
#endif
};

TEST_F(SimulatedNetwork, RestoreLeavesTheTableAsItWasBeforeTheStart) {
  simnet::State state = simnet::home_network();
  // Must be copied before the tunnel's routes are added below, as it is the expected result.
  const auto routes_before = state.routes;
  // What a Wintun start leaves: the adapter configured, split routes, DNS, two bypass routes.
  simnet::Adapter tun;
  tun.name = "tavrel";
  tun.description = "Wintun Userspace Tunnel";
  tun.if_index = simnet::fresh_if_index(state);
  tun.ipv4 = {{"198.18.0.1", 15}};
  tun.dns_servers = {"1.1.1.1", "8.8.8.8"};
  state.adapters.push_back(tun);
  // The two /1 halves cover all of IPv4 and win over a /0 route by their longer prefix, so the
  // default route can stay in the table.
  state.routes.push_back({"0.0.0.0/1", "0.0.0.0", tun.if_index, 0});
  state.routes.push_back({"128.0.0.0/1", "0.0.0.0", tun.if_index, 0});
  state.routes.push_back({"203.0.113.7/32", "192.168.1.1", 12, 0});
  state.routes.push_back({"198.51.100.9/32", "192.168.1.1", 12, 0});
  ASSERT_TRUE(simnet::save(file, state));

  AppState app;
  // The addresses come in the opposite order to the table, so removal has to go by address and not
  // by position.
  restore_system_routes(app, WintunRoutes{"tavrel", tun.if_index, "192.168.1.1", 12, {"198.51.100.9", "203.0.113.7"}});

  auto after = simnet::load(file);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(simnet::route_table_diff(routes_before, after->routes), "");
  // The adapter itself must survive; just its addresses and DNS servers are cleared.
  const auto* adapter = simnet::find_adapter_by_name(*after, "tavrel");
  ASSERT_NE(adapter, nullptr);
  EXPECT_TRUE(adapter->ipv4.empty());
  EXPECT_TRUE(adapter->dns_servers.empty());
  std::vector<std::string> kinds;
  for (const auto& run : after->script_log) kinds.push_back(run.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{simnet::kind::INTERFACE_CLEANUP, simnet::kind::BYPASS_REMOVE,
                                             simnet::kind::BYPASS_REMOVE}));
  EXPECT_EQ(stack_logs(app).value(), std::vector<std::string>{"[system] Restored system routes (adapter=tavrel)"});
}

}  // namespace
}  // namespace nimbra
