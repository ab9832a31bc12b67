// The whole Wintun configuration and its restoration against the simulated Windows network.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/log_journal.h"
#include "netconfig/bypass_routes.h"
#include "netconfig/restore_routes.h"
#include "tests/netconfig/system_fakes.h"

namespace nimbra {
namespace {

using simnet::Adapter;
using simnet::Route;
using simnet::State;

constexpr std::uint32_t kEnginePid = 4242;
constexpr std::uint32_t kEthernet = 12;  // the home network's adapter with the default route
constexpr std::uint32_t kWintun = 31;

// The home network with tun2socks' adapter up, and the engine holding two remote connections
// beside lines that must not become bypass routes.
State network_with_wintun(const std::string& adapter_name = "tavrel") {
  State s = simnet::home_network();
  Adapter wintun;
  wintun.name = adapter_name;
  wintun.description = "Wintun Userspace Tunnel";
  wintun.if_index = kWintun;
  s.adapters.push_back(wintun);
  Adapter decoy;  // a name that a broken quoting of a hostile name could reach
  decoy.name = "x";
  decoy.description = "Hyper-V Virtual Ethernet Adapter";
  decoy.if_index = 40;
  decoy.ipv4 = {{"172.20.0.1", 20}};
  decoy.dns_servers = {"172.20.0.1"};
  s.adapters.push_back(decoy);
  s.routes.push_back({"172.20.0.0/20", "0.0.0.0", 40, 256, "ActiveStore"});
  s.connections.push_back({"TCP", "192.168.1.10:50200", "203.0.113.7:443", "ESTABLISHED", kEnginePid, false});
  s.connections.push_back({"TCP", "192.168.1.10:50201", "198.51.100.1:3478", "ESTABLISHED", kEnginePid, false});
  s.connections.push_back({"TCP", "192.168.1.10:50202", "203.0.113.7:443", "ESTABLISHED", kEnginePid, false});
  s.connections.push_back({"TCP", "0.0.0.0:8809", "0.0.0.0:0", "LISTENING", kEnginePid, false});
  s.connections.push_back({"TCP", "127.0.0.1:8809", "127.0.0.1:50300", "ESTABLISHED", kEnginePid, false});
  return s;
}

LaunchConfig wintun_config() {
  LaunchConfig config;
  config.mtu = 1400;
  config.dnsServers = {"9.9.9.9", " 1.0.0.1 ", "9.9.9.9", "dns.example"};
  return config;
}

const Adapter& adapter(const State& s, std::uint32_t if_index) {
  return *std::ranges::find(s.adapters, if_index, &Adapter::if_index);
}

std::vector<Adapter> others(const State& s) {
  std::vector<Adapter> out;
  std::ranges::copy_if(s.adapters, std::back_inserter(out), [](const Adapter& a) { return a.if_index != kWintun; });
  return out;
}

std::vector<std::string> logs(const AppState& app) { return stack_logs(app).value(); }

bool has_line(const AppState& app, std::string_view prefix) {
  return std::ranges::any_of(logs(app), [&](const std::string& l) { return l.starts_with(prefix); });
}

// What a successful configuration must have added: the adapter's two split routes and one /32
// per bypass address through the default gateway, nothing else.
std::vector<Route> expected_additions(const WintunRoutes& routes) {
  std::vector<Route> added{{"0.0.0.0/1", "0.0.0.0", kWintun, 1, "ActiveStore"},
                           {"128.0.0.0/1", "0.0.0.0", kWintun, 1, "ActiveStore"}};
  for (const auto& ip : routes.bypass_ips) added.push_back({ip + "/32", "192.168.1.1", kEthernet, 1, "ActiveStore"});
  return added;
}

std::string diff_after_additions(const State& before, const State& after, const std::vector<Route>& added) {
  std::vector<Route> expected = before.routes;
  expected.insert(expected.end(), added.begin(), added.end());
  return simnet::route_table_diff(expected, after.routes);
}

TEST(WintunRoutes, CleanRunRewiresTheAdapterAndRestorationGivesEverythingBack) {
  test::SimulatedWindows windows(network_with_wintun());
  const State before = windows.state();
  AppState app;

  const auto routes = configure_wintun_routes(app, kEnginePid, wintun_config());
  ASSERT_TRUE(routes) << routes.error();
  EXPECT_EQ(routes->adapter_name, "tavrel");
  EXPECT_EQ(routes->adapter_if_index, kWintun);
  EXPECT_EQ(routes->gateway, "192.168.1.1");
  EXPECT_EQ(routes->gateway_if_index, kEthernet);
  EXPECT_TRUE(std::ranges::adjacent_find(routes->bypass_ips, std::ranges::greater_equal{}) == routes->bypass_ips.end());

  const State after = windows.state();
  const Adapter& wintun = adapter(after, kWintun);
  EXPECT_EQ(wintun.ipv4, (std::vector<simnet::Ipv4Address>{{"198.18.0.1", 15}}));
  EXPECT_EQ(wintun.mtu, 1400u);
  EXPECT_EQ(wintun.interface_metric, 1u);
  EXPECT_FALSE(wintun.automatic_metric);
  EXPECT_EQ(wintun.dns_servers, (std::vector<std::string>{"9.9.9.9", "1.0.0.1"}));
  EXPECT_EQ(diff_after_additions(before, after, expected_additions(*routes)), "");
  EXPECT_EQ(others(after), others(before));

  const auto journal = logs(app);
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_TRUE(journal[0].starts_with("[system] Active tunnel routes:\n")) << journal[0];
  EXPECT_NE(journal[0].find("0.0.0.0/1"), std::string::npos) << journal[0];
  EXPECT_EQ(journal[1], "[system] Configured Wintun routes (adapter=tavrel, bypass_ips=" +
                            std::to_string(routes->bypass_ips.size()) + ")");

  restore_system_routes(app, *routes);
  const State restored = windows.state();
  EXPECT_EQ(simnet::route_table_diff(before.routes, restored.routes), "");
  Adapter expected_wintun = adapter(before, kWintun);
  expected_wintun.mtu = 1400;  // MTU and metric are not given back
  expected_wintun.interface_metric = 1;
  expected_wintun.automatic_metric = false;
  EXPECT_EQ(adapter(restored, kWintun), expected_wintun);
  EXPECT_EQ(others(restored), others(before));
}

// Another product's Wintun adapter with a higher index, addressed and routed: ours is the one
// rewired and given back; the other stays exactly as it was, its routes included.
TEST(WintunRoutes, AForeignWintunAdapterOfAHigherIndexIsLeftAlone) {
  State s = network_with_wintun();
  Adapter foreign;
  foreign.name = "OtherVPN";
  foreign.description = "Wintun Userspace Tunnel #2";
  foreign.if_index = 57;
  foreign.ipv4 = {{"10.66.0.2", 24}};
  foreign.dns_servers = {"10.66.0.1"};
  s.adapters.push_back(foreign);
  s.routes.push_back({"10.66.0.0/24", "0.0.0.0", 57, 0, "ActiveStore"});
  test::SimulatedWindows windows(s);
  const State before = windows.state();
  AppState app;

  const auto routes = configure_wintun_routes(app, kEnginePid, wintun_config());
  ASSERT_TRUE(routes) << routes.error();
  EXPECT_EQ(routes->adapter_name, "tavrel");
  EXPECT_EQ(routes->adapter_if_index, kWintun);
  const State after = windows.state();
  EXPECT_EQ(diff_after_additions(before, after, expected_additions(*routes)), "");
  EXPECT_EQ(adapter(after, 57), adapter(before, 57));

  restore_system_routes(app, *routes);
  const State restored = windows.state();
  EXPECT_EQ(simnet::route_table_diff(before.routes, restored.routes), "");
  EXPECT_EQ(adapter(restored, 57), adapter(before, 57));
}

// Each script that can fail, failing: steps before the bypass routes fail the whole run and
// change nothing; bypass and listing failures are silent. Either way nothing stays behind.
TEST(WintunRoutes, InjectedFailuresLeaveNothingBehindAfterRestoration) {
  struct Case {
    const char* kind;
    bool fails_run;
  };
  const std::vector<Case> table = {
      {simnet::kind::DEFAULT_ROUTE, true},
      {simnet::kind::ADAPTER_DISCOVERY, true},
      {simnet::kind::INTERFACE_CONFIG, true},
      {simnet::kind::BYPASS_ADD, false},
      {simnet::kind::ROUTE_LISTING, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.kind);
    test::SimulatedWindows windows(network_with_wintun());
    windows.change([&](State& s) { s.failures[c.kind] = {1, "", "injected " + std::string(c.kind) + " failure"}; });
    const State before = windows.state();
    AppState app;

    const auto routes = configure_wintun_routes(app, kEnginePid, wintun_config());
    if (c.fails_run) {
      ASSERT_FALSE(routes);
      EXPECT_EQ(routes.error(), "powershell error: injected " + std::string(c.kind) + " failure");
      EXPECT_TRUE(logs(app).empty());
      const State after = windows.state();
      EXPECT_EQ(simnet::route_table_diff(before.routes, after.routes), "");
      EXPECT_EQ(after.adapters, before.adapters);
      restore_system_routes(app, std::nullopt);
      EXPECT_EQ(windows.state().script_log.size(), after.script_log.size()) << "nothing to restore";
      continue;
    }

    ASSERT_TRUE(routes) << routes.error();
    const bool bypass_failed = std::string(c.kind) == simnet::kind::BYPASS_ADD;
    const State after = windows.state();
    std::vector<Route> added = expected_additions(*routes);
    if (bypass_failed) added.resize(2);  // only the split routes
    EXPECT_EQ(diff_after_additions(before, after, added), "");
    EXPECT_EQ(has_line(app, "[system] Active tunnel routes:"), bypass_failed);
    EXPECT_TRUE(has_line(app, "[system] Configured Wintun routes (adapter=tavrel, bypass_ips="));

    restore_system_routes(app, *routes);
    EXPECT_EQ(simnet::route_table_diff(before.routes, windows.state().routes), "");
  }
}

// An adapter found by its description may carry any name. Whatever it holds, only that adapter
// changes, and restoration gives back every route.
TEST(WintunRoutes, HostileAdapterNamesReachOnlyTheirOwnAdapter) {
  const std::vector<std::string> names = {
      "x' -or '1",                        // would widen the -InterfaceAlias filter to "x"
      "x'; Remove-NetRoute -Confirm:$false; '",
      "x\" mtu=9000 \"",                  // would end netsh's argument
      "`$(Remove-NetRoute)$x",            // would expand in the double-quoted argument
      "*",                                // a wildcard reaching every adapter
      "[xE]*",
      "x|12",                             // a bar and the default route's interface index
      "x\xE2\x80\x99; Remove-NetRoute; \xE2\x80\x98",
      "Local Area Connection 2",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    test::SimulatedWindows windows(network_with_wintun(name));
    const State before = windows.state();
    AppState app;

    const auto routes = configure_wintun_routes(app, kEnginePid, wintun_config());
    ASSERT_TRUE(routes) << routes.error();
    EXPECT_EQ(routes->adapter_name, name);
    EXPECT_EQ(routes->adapter_if_index, kWintun);
    const State after = windows.state();
    EXPECT_EQ(adapter(after, kWintun).ipv4, (std::vector<simnet::Ipv4Address>{{"198.18.0.1", 15}}));
    EXPECT_EQ(adapter(after, kWintun).mtu, 1400u);
    EXPECT_EQ(diff_after_additions(before, after, expected_additions(*routes)), "");
    EXPECT_EQ(others(after), others(before));
    for (const auto& run : after.script_log) EXPECT_NE(run.kind, simnet::kind::UNRECOGNISED) << run.values.begin()->second;

    restore_system_routes(app, *routes);
    const State restored = windows.state();
    EXPECT_EQ(simnet::route_table_diff(before.routes, restored.routes), "");
    EXPECT_EQ(others(restored), others(before));
  }
}

TEST(WintunRoutes, EnginePeersGetOneBypassRouteEach) {
  test::SimulatedWindows windows(network_with_wintun());
  // Read through the netstat stand-in: the two remote peers, once each; not the listener, not loopback.
  ASSERT_EQ(engine_tcp_peers(kEnginePid), (std::set<std::string>{"198.51.100.1", "203.0.113.7"}));
  const State before = windows.state();
  AppState app;
  const auto routes = configure_wintun_routes(app, kEnginePid, wintun_config());
  ASSERT_TRUE(routes) << routes.error();
  // The engine's two peers, whatever the service hosts resolve to here.
  for (const char* peer : {"198.51.100.1", "203.0.113.7"})
    EXPECT_TRUE(std::ranges::binary_search(routes->bypass_ips, std::string(peer))) << peer;
  const State after = windows.state();
  EXPECT_EQ(diff_after_additions(before, after, expected_additions(*routes)), "");
  const auto adds = std::ranges::count(after.script_log, std::string(simnet::kind::BYPASS_ADD), &simnet::ScriptRun::kind);
  EXPECT_EQ(static_cast<std::size_t>(adds), routes->bypass_ips.size()) << "one run per address";

  restore_system_routes(app, *routes);
  EXPECT_EQ(simnet::route_table_diff(before.routes, windows.state().routes), "");
}

// Each plan reaches the caller (who keeps it on disk) before the step that makes its changes, so a
// kill at any point leaves a record that covers what was changed.
TEST(WintunRoutes, EachPlanIsHandedOverBeforeItsChanges) {
  test::SimulatedWindows windows(network_with_wintun());
  AppState app;
  struct Seen {
    WintunRoutes plan;
    std::vector<std::string> scripts_before;
  };
  std::vector<Seen> seen;
  const auto routes = configure_wintun_routes(app, kEnginePid, wintun_config(), [&](const WintunRoutes& plan) {
    std::vector<std::string> kinds;
    for (const auto& run : windows.state().script_log) kinds.push_back(run.kind);
    seen.push_back({plan, kinds});
  });
  ASSERT_TRUE(routes) << routes.error();
  ASSERT_EQ(seen.size(), 2u);
  auto ran = [](const Seen& s, const char* kind) { return std::ranges::count(s.scripts_before, std::string(kind)) > 0; };

  EXPECT_EQ(seen[0].plan, (WintunRoutes{"tavrel", kWintun, "192.168.1.1", kEthernet, {}}));
  EXPECT_FALSE(ran(seen[0], simnet::kind::INTERFACE_CONFIG));
  EXPECT_EQ(seen[1].plan, *routes);
  EXPECT_FALSE(routes->bypass_ips.empty());
  EXPECT_TRUE(ran(seen[1], simnet::kind::INTERFACE_CONFIG));
  EXPECT_FALSE(ran(seen[1], simnet::kind::BYPASS_ADD));
}

// The user already routes one of the engine's peers through the gateway: the start's add of the
// same route fails silently, so it is not the start's to remove, and the stop leaves it.
TEST(WintunRoutes, TheUsersOwnHostRouteIsNeitherRecordedNorRemoved) {
  State s = network_with_wintun();
  const Route users_own{"203.0.113.7/32", "192.168.1.1", kEthernet, 1, "ActiveStore"};
  s.routes.push_back(users_own);
  s.routes.push_back({"198.51.100.1/32", "10.9.9.9", kEthernet, 1, "ActiveStore"});  // another next hop: not the same route
  test::SimulatedWindows windows(s);
  const State before = windows.state();
  AppState app;
  const auto routes = configure_wintun_routes(app, kEnginePid, wintun_config());
  ASSERT_TRUE(routes) << routes.error();
  EXPECT_FALSE(std::ranges::binary_search(routes->bypass_ips, std::string("203.0.113.7")));
  EXPECT_TRUE(std::ranges::binary_search(routes->bypass_ips, std::string("198.51.100.1")));

  restore_system_routes(app, *routes);
  EXPECT_EQ(simnet::route_table_diff(before.routes, windows.state().routes), "");
}

TEST(WintunRoutes, WithoutPeersOrServiceAddressesNoBypassRuns) {
  State s = network_with_wintun();
  std::erase_if(s.connections, [](const simnet::TcpConnection& c) { return c.pid == kEnginePid; });
  test::SimulatedWindows windows(s);
  const test::ScopedEnv no_service_addresses("NIMBRA_TEST_SERVICE_HOSTS", test::UNRESOLVABLE_HOST);
  AppState app;
  const auto routes = configure_wintun_routes(app, kEnginePid, wintun_config());
  ASSERT_TRUE(routes) << routes.error();
  EXPECT_TRUE(routes->bypass_ips.empty());
  const auto runs = windows.state().script_log;
  EXPECT_TRUE(std::ranges::none_of(runs, [](const auto& r) { return r.kind == simnet::kind::BYPASS_ADD; }));
  EXPECT_EQ(logs(app).back(), "[system] Configured Wintun routes (adapter=tavrel, bypass_ips=0)");
}

}  // namespace
}  // namespace nimbra
