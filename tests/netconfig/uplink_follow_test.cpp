// Following a new uplink while a Wintun configuration is in place, on the simulated network.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/log_journal.h"
#include "netconfig/bypass_routes.h"
#include "netconfig/restore_routes.h"
#include "netconfig/uplink_follow.h"
#include "tests/netconfig/system_fakes.h"

namespace nimbra {
namespace {

using simnet::Adapter;
using simnet::Route;
using simnet::State;

// Runs follow_uplink against a simulated Windows network whose default route changes while bypass
// routes are in place. Each network test builds the starting state, lets start() configure the
// routes, edits the simulated state, then calls follow_uplink with the routes recorded so far. The
// results are judged by the route table, the log of scripts run and the journal. The last test
// needs no network and feeds text straight to parse_uplink_answer.
constexpr std::uint32_t kEnginePid = 4242;
constexpr std::uint32_t kEthernet = 12;
constexpr std::uint32_t kWifi = 20;
constexpr std::uint32_t kWintun = 31;

// Wi-Fi has an address here but no default route, so the start picks Ethernet as the uplink until
// a test moves it.
State network_with_wintun() {
  State s = simnet::home_network();
  Adapter wintun;
  wintun.name = "tavrel";
  wintun.description = "Wintun Userspace Tunnel";
  wintun.if_index = kWintun;
  s.adapters.push_back(wintun);
  Adapter wifi;
  wifi.name = "Wi-Fi";
  wifi.description = "Wireless Network Adapter";
  wifi.if_index = kWifi;
  wifi.ipv4 = {{"10.0.0.5", 24}};
  s.adapters.push_back(wifi);
  s.connections.push_back({"TCP", "192.168.1.10:50200", "203.0.113.7:443", "ESTABLISHED", kEnginePid, false});
  s.connections.push_back({"TCP", "192.168.1.10:50201", "198.51.100.1:3478", "ESTABLISHED", kEnginePid, false});
  // The user's own host route through the home gateway: never ours to move or remove.
  s.routes.push_back({"192.0.2.99/32", "192.168.1.1", kEthernet, 5, "ActiveStore"});
  return s;
}

// The cable comes out and Wi-Fi takes over: the Ethernet default route goes, Wi-Fi's comes.
void move_to_wifi(State& s) {
  std::erase_if(s.routes, [](const Route& r) { return r.prefix == "0.0.0.0/0" && r.if_index == kEthernet; });
  s.routes.push_back({"0.0.0.0/0", "10.0.0.1", kWifi, 0, "ActiveStore"});
}

std::vector<std::string> logs(const AppState& app) { return stack_logs(app).value(); }

// Gateway and interface must both match, which keeps routes of the old and the new uplink apart.
// Sorting makes the result comparable with with_mask whatever the table's order.
std::vector<std::string> host_routes_via(const State& s, std::string_view gateway, std::uint32_t if_index) {
  std::vector<std::string> out;
  for (const auto& r : s.routes)
    if (r.prefix.ends_with("/32") && r.next_hop == gateway && r.if_index == if_index) out.push_back(r.prefix);
  std::ranges::sort(out);
  return out;
}

std::vector<std::string> with_mask(const std::vector<std::string>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip + "/32");
  std::ranges::sort(out);
  return out;
}

// The journal lives in app, while routes is the record that follow_uplink and the restoration work
// from, so a test needs both from the same start.
struct Started {
  AppState app;
  WintunRoutes routes;
};

// The parameter is not read; it makes the caller create the simulated network first, since the
// configuration runs against it.
Started start(const test::SimulatedWindows&) {
  Started s;
  auto routes = configure_wintun_routes(s.app, kEnginePid, LaunchConfig{});
  // A throw, because gtest's ASSERT macros return without a value and do not compile in a function
  // that returns one.
  if (!routes) throw std::runtime_error(routes.error());
  s.routes = *routes;
  return s;
}

TEST(UplinkFollow, ANewUplinkTakesEveryBypassRouteAndTheOldOnesGoOnlyAfterwards) {
  test::SimulatedWindows windows(network_with_wintun());
  // Copied before start(), so it holds none of the routes the configuration adds.
  State expected_after_stop = windows.state();
  auto started = start(windows);
  ASSERT_EQ(started.routes.gateway, "192.168.1.1");

  // The network moves; the engine has meanwhile opened a connection to a further peer, and the
  // user has a host route of their own to one of the engine's peers through the new gateway.
  const auto edit = [](State& s) {
    move_to_wifi(s);
    s.routes.push_back({"198.51.100.1/32", "10.0.0.1", kWifi, 3, "ActiveStore"});
  };
  windows.change(edit);
  // The same edit goes into the expected state, so the comparison after the stop shows just what
  // the program itself left behind or took away.
  edit(expected_after_stop);
  windows.change([](State& s) {
    s.connections.push_back({"TCP", "10.0.0.5:50300", "192.0.2.50:443", "ESTABLISHED", kEnginePid, false});
    // Drops the start's scripts, so the order and the count checked below cover follow_uplink
    // alone.
    s.script_log.clear();
  });

  std::vector<WintunRoutes> plans;
  std::vector<std::vector<std::string>> routes_at_plan;
  const auto followed = follow_uplink(started.app, started.routes, engine_tcp_peers(kEnginePid), [&](const WintunRoutes& p) {
    plans.push_back(p);
    // Reads the table while the callback runs, which shows what had been changed by the moment
    // each plan was handed over.
    routes_at_plan.push_back(host_routes_via(windows.state(), "10.0.0.1", kWifi));
  });
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->outcome, UplinkOutcome::moved);
  const WintunRoutes& now = followed->routes;
  EXPECT_EQ(now.gateway, "10.0.0.1");
  EXPECT_EQ(now.gateway_if_index, kWifi);
  EXPECT_EQ(now.adapter_if_index, kWintun);

  // The recorded addresses and the new peer, without the user's own route.
  std::set<std::string> want(started.routes.bypass_ips.begin(), started.routes.bypass_ips.end());
  want.insert("192.0.2.50");
  want.erase("198.51.100.1");
  EXPECT_EQ(std::set<std::string>(now.bypass_ips.begin(), now.bypass_ips.end()), want);

  // The plan was on disk before the first route through the new gateway, and again at the end.
  ASSERT_EQ(plans.size(), 2u);
  // The first plan already equals the final result: the full address set is settled before any
  // route is added.
  EXPECT_EQ(plans[0], now);
  EXPECT_EQ(plans[1], now);
  EXPECT_EQ(routes_at_plan[0], std::vector<std::string>{"198.51.100.1/32"});

  const State after = windows.state();
  std::vector<std::string> through_wifi = with_mask(now.bypass_ips);
  // The user's route is in the table but not in bypass_ips, so it is put back for this comparison.
  through_wifi.push_back("198.51.100.1/32");
  std::ranges::sort(through_wifi);
  EXPECT_EQ(host_routes_via(after, "10.0.0.1", kWifi), through_wifi);
  EXPECT_EQ(host_routes_via(after, "192.168.1.1", kEthernet), std::vector<std::string>{"192.0.2.99/32"});

  // Add before remove: every add ran before the first removal, and each removal names the old uplink.
  const auto& log = after.script_log;
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().kind, simnet::kind::UPLINK);
  // The starting values make the order check pass when no add or no removal ran; the count of log
  // entries below covers that case. Signed, because last_add starts at -1.
  std::ptrdiff_t last_add = -1, first_remove = static_cast<std::ptrdiff_t>(log.size());
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_NE(log[i].kind, simnet::kind::UNRECOGNISED);
    if (log[i].kind == simnet::kind::BYPASS_ADD) last_add = static_cast<std::ptrdiff_t>(i);
    if (log[i].kind == simnet::kind::BYPASS_REMOVE) {
      first_remove = std::min(first_remove, static_cast<std::ptrdiff_t>(i));
      EXPECT_EQ(log[i].values.at("gateway"), "192.168.1.1");
    }
  }
  EXPECT_LT(last_add, first_remove);
  // One discovery, one run per address added, one per address removed.
  EXPECT_EQ(log.size(), 1 + (now.bypass_ips.size() + 1) + started.routes.bypass_ips.size());

  EXPECT_EQ(logs(started.app).back(), "[system] Network changed: bypass routes now go through 10.0.0.1 (interface 20)");

  // A stop now leaves the network as it is after the change.
  restore_system_routes(started.app, now);
  // Restoring from the new record must leave Wi-Fi's default route and both of the user's host
  // routes in place.
  EXPECT_EQ(simnet::route_table_diff(expected_after_stop.routes, windows.state().routes), "");
}

TEST(UplinkFollow, TheSameUplinkChangesNothing) {
  test::SimulatedWindows windows(network_with_wintun());
  auto started = start(windows);
  windows.change([](State& s) { s.script_log.clear(); });
  const State before = windows.state();
  // Taken after the start, so any line added by the follow would show up as a difference.
  const auto journal = logs(started.app);

  const auto followed = follow_uplink(started.app, started.routes, engine_tcp_peers(kEnginePid));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->outcome, UplinkOutcome::unchanged);
  EXPECT_EQ(followed->routes, started.routes);
  const State after = windows.state();
  EXPECT_EQ(simnet::route_table_diff(before.routes, after.routes), "");
  // Discovery still has to run to learn that the uplink is the same, but no add or removal may
  // follow it.
  ASSERT_EQ(after.script_log.size(), 1u);
  EXPECT_EQ(after.script_log[0].kind, simnet::kind::UPLINK);
  EXPECT_EQ(logs(started.app), journal);
}

// The tunnel's own adapter may carry a default route; with no other, the tunnel waits, and the
// uplink that appears later is followed.
TEST(UplinkFollow, NoUplinkWaitsAndTheNextOneIsFollowed) {
  test::SimulatedWindows windows(network_with_wintun());
  auto started = start(windows);
  windows.change([](State& s) {
    std::erase_if(s.routes, [](const Route& r) { return r.prefix == "0.0.0.0/0"; });
    // If this route counted as an uplink, the outcome would be a move to interface 31, the tunnel
    // itself.
    s.routes.push_back({"0.0.0.0/0", "0.0.0.0", kWintun, 0, "ActiveStore"});
  });
  const State without = windows.state();

  bool kept = false;
  const auto waiting = follow_uplink(started.app, started.routes, {}, [&](const WintunRoutes&) { kept = true; });
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(waiting->outcome, UplinkOutcome::no_uplink);
  // The old record comes back untouched, so the next call still knows which addresses to carry
  // over.
  EXPECT_EQ(waiting->routes, started.routes);
  EXPECT_FALSE(kept);
  EXPECT_EQ(logs(started.app).back(), "[system] No default route: the tunnel waits for a network");
  EXPECT_EQ(simnet::route_table_diff(without.routes, windows.state().routes), "");

  windows.change([](State& s) { s.routes.push_back({"0.0.0.0/0", "10.0.0.1", kWifi, 0, "ActiveStore"}); });
  // Continues from the record the waiting call returned. With no peers passed, the addresses
  // routed through Wi-Fi can come just from that record.
  const auto followed = follow_uplink(started.app, waiting->routes, {});
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->outcome, UplinkOutcome::moved);
  EXPECT_EQ(host_routes_via(windows.state(), "10.0.0.1", kWifi), with_mask(started.routes.bypass_ips));
}

TEST(UplinkFollow, AFailedDiscoveryChangesNothing) {
  test::SimulatedWindows windows(network_with_wintun());
  auto started = start(windows);
  windows.change([](State& s) {
    // A real move is pending, so an unchanged table shows that the failure stopped the follow, not
    // that there was nothing to do.
    move_to_wifi(s);
    s.failures[simnet::kind::UPLINK] = {1, "", "Get-NetRoute : Access is denied."};
  });
  const State before = windows.state();
  bool kept = false;
  const auto followed = follow_uplink(started.app, started.routes, {}, [&](const WintunRoutes&) { kept = true; });
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error(), "powershell error: Get-NetRoute : Access is denied.");
  EXPECT_FALSE(kept);
  EXPECT_EQ(simnet::route_table_diff(before.routes, windows.state().routes), "");
}

TEST(UplinkFollow, TheAnswerIsTheRouteThenTheHostRoutesAlreadyThere) {
  struct Row {
    std::string answer;
    // For a failing row the error text is a prefix, as the parser may append details of its own.
    std::expected<Uplink, std::string> want;
  };
  const std::vector<Row> rows = {
      {"10.0.0.1|20", Uplink{{"10.0.0.1", 20}, {}}},
      {"10.0.0.1|20\r\n198.51.100.1/32\r\n  203.0.113.7/32 \r\n10.0.0.0/8\r\nnot a route",
       Uplink{{"10.0.0.1", 20}, {"198.51.100.1", "203.0.113.7"}}},
      {"10.0.0.1|x\n198.51.100.1/32", std::unexpected(std::string("default route ifIndex parse error: "))},
      {"|20", std::unexpected(std::string("default route gateway is empty"))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    const auto got = parse_uplink_answer(row.answer);
    // Must stop the test on a mismatch, because the branches below read the value or the error of
    // both sides.
    ASSERT_EQ(got.has_value(), row.want.has_value()) << (got ? "parsed" : got.error());
    if (got)
      EXPECT_EQ(*got, *row.want);
    else
      EXPECT_TRUE(got.error().starts_with(row.want.error())) << got.error();
  }
}

}  // namespace
}  // namespace nimbra
