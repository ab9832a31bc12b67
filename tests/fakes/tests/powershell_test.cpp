/*
 * Runs the product's PowerShell scripts against a simulated network and checks what they print,
 * how they exit and what they change. The network is one State saved in a JSON file: a test edits
 * a copy of the home network, saves it with reset, runs a script text and loads the file again to
 * compare. Edits to the copy have no effect until they are saved. Most tests call the script
 * runner in process; the last two start the fake powershell program and hand it the file's path
 * through an environment variable.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/fakes/powershell/ps_scripts.h"
#include "tests/fakes/simnet/simnet.h"
#include "tests/fakes/tests/product_scripts.h"
#include "tests/fakes/tests/run_program.h"

namespace nimbra::test {
namespace {

using fakes::run_script;
using simnet::Adapter;
using simnet::Route;
using simnet::State;

// The default description contains "Wintun", so such an adapter also matches the description
// fallback of the discovery script. Pass another description to keep an adapter out of that
// fallback.
Adapter wintun(std::string name, std::uint32_t index, std::string description = "Wintun Userspace Tunnel") {
  Adapter a;
  a.name = std::move(name);
  a.description = std::move(description);
  a.if_index = index;
  return a;
}

// GoogleTest builds a new fixture object for each test, so every test has its own directory and
// starts from an unmodified home network. The helpers keep nothing in memory between runs except
// `current`; the file is the state that scripts see.
class SimulatedPowerShell : public ::testing::Test {
 protected:
  void SetUp() override { reset(simnet::home_network()); }
  // A failed assertion here leaves only this helper; the calling test is marked failed but goes
  // on.
  void reset(const State& s) { ASSERT_TRUE(simnet::save(file, s).has_value()); }
  State state() { return simnet::load(file).value(); }
  fakes::ScriptOutput run(const std::string& script) { return run_script(file, script); }
  // The reference points into `current`, which each call loads anew, so don't hold it across
  // another call. The index must belong to an adapter in the saved state, because the lookup
  // result is dereferenced directly.
  const Adapter& adapter(std::uint32_t index) {
    current = state();
    return *simnet::find_adapter_by_index(current, index);
  }

  // Must stay declared before `file`, whose initialiser asks it for the path.
  TempDir dir;
  std::filesystem::path file = dir.path() / "simnet.json";
  State current;
};

// The answer is in the printed text alone: both cases exit with 0, so a caller that looked only at
// the exit code could not tell them apart.
TEST_F(SimulatedPowerShell, AdminCheckAnswersTheElevationFlag) {
  for (const bool elevated : {true, false}) {
    auto s = simnet::home_network();
    s.elevated = elevated;
    reset(s);
    const auto out = run(admin_check_script());
    EXPECT_EQ(out.exit_code, 0u);
    EXPECT_EQ(out.out, elevated ? "True\r\n" : "False\r\n");
  }
}

TEST_F(SimulatedPowerShell, DefaultRouteIsTheLowestRouteMetricThenInterfaceMetric) {
  struct Case {
    std::uint32_t metric_a, if_metric_a, metric_b, if_metric_b;
    std::string answer;
  };
  // Side a is the home network's own route through interface 12, side b the added one through
  // interface 20. The first two rows differ in route metric: 0 beats 5, then 5 beats 10. The last
  // two tie at 0, so the interface metric decides: 25 beats 50, whichever side has it.
  for (const auto& c : std::vector<Case>{{0, 25, 5, 25, "192.168.1.1|12\r\n"},
                                         {10, 25, 5, 25, "10.0.0.1|20\r\n"},
                                         {0, 50, 0, 25, "10.0.0.1|20\r\n"},
                                         {0, 25, 0, 50, "192.168.1.1|12\r\n"}}) {
    auto s = simnet::home_network();
    s.adapters[1].interface_metric = c.if_metric_a;
    auto wifi = wintun("Wi-Fi", 20, "Wireless");
    wifi.interface_metric = c.if_metric_b;
    s.adapters.push_back(wifi);
    s.routes[0].metric = c.metric_a;
    s.routes.push_back({"0.0.0.0/0", "10.0.0.1", 20, c.metric_b, "ActiveStore"});
    reset(s);
    const auto out = run(default_route_script());
    EXPECT_EQ(out.exit_code, 0u);
    EXPECT_EQ(out.out, c.answer) << c.metric_a << "/" << c.if_metric_a << " vs " << c.metric_b << "/" << c.if_metric_b;
  }
}

// The script's own throw gives exit code 1 and a message on the error stream, with nothing on the
// output that could be parsed as a gateway.
TEST_F(SimulatedPowerShell, NoDefaultRouteThrows) {
  auto s = simnet::home_network();
  std::erase_if(s.routes, [](const Route& r) { return r.prefix == "0.0.0.0/0"; });
  reset(s);
  const auto out = run(default_route_script());
  EXPECT_EQ(out.exit_code, 1u);
  EXPECT_EQ(out.out, "");
  EXPECT_NE(out.err.find("No default IPv4 route"), std::string::npos) << out.err;
}

TEST_F(SimulatedPowerShell, DiscoveryPrefersTheNameAndFallsBackToTheHighestDescriptionMatch) {
  auto s = simnet::home_network();
  s.adapters.push_back(wintun("TAVREL", 30, "Some Tunnel"));         // name match, any case
  s.adapters.push_back(wintun("Local Area Connection 9", 44));       // description match, higher index
  s.adapters.push_back(wintun("tavrel-other", 50, "Other Tunnel"));  // neither
  s.adapters.back().hidden = true;
  s.adapters.push_back(wintun("Hidden", 41, "wintun tunnel"));
  s.adapters.back().hidden = true;  // hidden ones count too
  reset(s);
  // Interface 30 wins although 41, 44 and 50 are higher, because a name match ends the search
  // before descriptions are looked at. PowerShell's -eq ignores case but compares the whole name,
  // so "tavrel-other" is no match.
  EXPECT_EQ(run(adapter_discovery_script("'tavrel'")).out, "TAVREL|30\r\n");

  // With the name match gone, only 44 and the hidden 41 have "Wintun" in their descriptions, and
  // the higher index is taken. Interface 50 is higher still but matches neither way.
  std::erase_if(s.adapters, [](const Adapter& a) { return a.if_index == 30; });
  reset(s);
  EXPECT_EQ(run(adapter_discovery_script("'tavrel'")).out, "Local Area Connection 9|44\r\n");
  // Erasing kept the order, so the last adapter is still "Hidden". Raising it from 41 to 45 puts
  // it above 44 and shows that the index decides, not the position in the list or the visibility.
  s.adapters.back().if_index = 45;
  reset(s);
  EXPECT_EQ(run(adapter_discovery_script("'tavrel'")).out, "Hidden|45\r\n");
}

TEST_F(SimulatedPowerShell, DiscoveryWaitsForItsOwnAdapterBesideAForeignWintunAdapter) {
  auto s = simnet::home_network();
  s.adapters.push_back(wintun("OtherVPN", 60));  // there from the start, higher index
  s.adapters.push_back(wintun("tavrel", 40));
  // For the first looks only the foreign adapter is there, and its index 60 would win the
  // description fallback. The expected answer therefore holds only if the script keeps polling for
  // the name before it falls back.
  s.adapters.back().looks_until_visible = 3;
  reset(s);
  EXPECT_EQ(run(adapter_discovery_script("'tavrel'")).out, "tavrel|40\r\n");
}

TEST_F(SimulatedPowerShell, DiscoveryWaitsForAnAdapterThatAppearsLate) {
  auto s = simnet::home_network();
  s.adapters.push_back(wintun("tavrel", 40));
  // Well within the 80 looks that the discovery loop allows.
  s.adapters.back().looks_until_visible = 5;
  reset(s);
  // Until it shows, the adapter does not exist for other scripts either.
  EXPECT_NE(run(interface_script_for("tavrel")).exit_code, 0u);
  const auto out = run(adapter_discovery_script("'tavrel'"));
  EXPECT_EQ(out.exit_code, 0u);
  EXPECT_EQ(out.out, "tavrel|40\r\n");
  // The countdown is kept in the state file, so looks made by one script run still count for the
  // next.
  EXPECT_EQ(adapter(40).looks_until_visible, 0);
}

TEST_F(SimulatedPowerShell, DiscoveryGivesUpWithTheAdapterTable) {
  auto s = simnet::home_network();
  s.adapters.push_back(wintun("tavrel", 40));
  // A negative count never runs out: the name loop and the description fallback both find nothing,
  // which leads to the script's throw.
  s.adapters.back().looks_until_visible = -1;
  reset(s);
  const auto out = run(adapter_discovery_script("'tavrel'"));
  EXPECT_EQ(out.exit_code, 1u);
  EXPECT_EQ(out.out, "");
  EXPECT_NE(out.err.find("Wintun adapter not found. Current adapters:"), std::string::npos);
  EXPECT_NE(out.err.find("Ethernet"), std::string::npos);
  EXPECT_EQ(out.err.find("tavrel"), std::string::npos) << "an adapter that never shows is not listed";
}

TEST_F(SimulatedPowerShell, StartAndStopScriptsLeaveTheRouteTableAsTheyFoundIt) {
  auto s = simnet::home_network();
  s.adapters.push_back(wintun("tavrel", 40));
  reset(s);
  const auto before = state().routes;

  ASSERT_EQ(run(default_route_script()).out, "192.168.1.1|12\r\n");
  ASSERT_EQ(run(adapter_discovery_script("'tavrel'")).out, "tavrel|40\r\n");
  const auto configured = run(interface_script_for("tavrel", 1400, "'9.9.9.9','1.1.1.1'"));
  ASSERT_EQ(configured.exit_code, 0u) << configured.err;
  for (const auto* ip : {"203.0.113.7", "10.0.0.5"}) EXPECT_EQ(run(bypass_add_script(ip, 12, "192.168.1.1")).exit_code, 0u);

  // Stays valid for the checks below because state() returns a separate copy; the next adapter()
  // call replaces what it refers to.
  const auto& tun = adapter(40);
  EXPECT_EQ(tun.ipv4, (std::vector<simnet::Ipv4Address>{{"198.18.0.1", 15}}));
  EXPECT_EQ(tun.mtu, 1400u);
  EXPECT_EQ(tun.interface_metric, 1u);
  EXPECT_FALSE(tun.automatic_metric);
  EXPECT_EQ(tun.dns_servers, (std::vector<std::string>{"9.9.9.9", "1.1.1.1"}));
  EXPECT_EQ(simnet::route_table_diff(before, state().routes),
            "+ 0.0.0.0/1 via 0.0.0.0 if 40 metric 1 ActiveStore\n"
            "+ 10.0.0.5/32 via 192.168.1.1 if 12 metric 1 ActiveStore\n"
            "+ 128.0.0.0/1 via 0.0.0.0 if 40 metric 1 ActiveStore\n"
            "+ 203.0.113.7/32 via 192.168.1.1 if 12 metric 1 ActiveStore\n");

  const auto listing = run(route_listing_script());
  EXPECT_EQ(listing.exit_code, 0u);
  // The bypass routes are missing here because the script asks for the two /1 prefixes only. The
  // blank lines belong to the table format and are compared exactly.
  EXPECT_EQ(listing.out,
            "\r\n"
            "     40 0.0.0.0/1         0.0.0.0                   1\r\n"
            "     40 128.0.0.0/1       0.0.0.0                   1\r\n"
            "\r\n\r\n");

  // The cleanup works on interface 40 alone. The bypass routes sit on interface 12, so each needs
  // its own removal with the same address, index and gateway it was added with.
  EXPECT_EQ(run(interface_cleanup_script(40)).exit_code, 0u);
  for (const auto* ip : {"10.0.0.5", "203.0.113.7"}) EXPECT_EQ(run(bypass_remove_script(ip, 12, "192.168.1.1")).exit_code, 0u);
  EXPECT_EQ(simnet::route_table_diff(before, state().routes), "");
  EXPECT_TRUE(adapter(40).ipv4.empty());
  EXPECT_TRUE(adapter(40).dns_servers.empty());

  // The listing of no split route fails, as Get-NetRoute does when nothing matches.
  EXPECT_EQ(run(route_listing_script()).exit_code, 1u);
}

TEST_F(SimulatedPowerShell, RefusedOnLinkRoutesFallBackToTheTunnelNextHop) {
  auto s = simnet::home_network();
  s.adapters.push_back(wintun("tavrel", 40));
  s.adapters.back().refuse_on_link = true;
  s.routes.push_back({"0.0.0.0/0", "198.18.0.9", 40, 5, "ActiveStore"});  // removed by the script
  reset(s);
  ASSERT_EQ(run(interface_script_for("tavrel")).exit_code, 0u);
  std::vector<Route> on_tunnel;
  for (const auto& r : state().routes)
    if (r.if_index == 40) on_tunnel.push_back(r);
  EXPECT_EQ(on_tunnel, (std::vector<Route>{{"0.0.0.0/1", "198.18.0.2", 40, 1, "ActiveStore"},
                                           {"128.0.0.0/1", "198.18.0.2", 40, 1, "ActiveStore"}}));
}

TEST_F(SimulatedPowerShell, InterfaceScriptForAMissingAdapterStopsWithAnError) {
  const auto before = state();
  const auto out = run(interface_script_for("tavrel"));
  EXPECT_EQ(out.exit_code, 1u);
  // The error comes from New-NetRoute although earlier statements name the same missing adapter:
  // those cmdlets run with SilentlyContinue, while the route cmdlets use Stop and fail in both the
  // try and the catch.
  EXPECT_NE(out.err.find("New-NetRoute : No MSFT_NetAdapter objects found with property 'InterfaceAlias' equal to 'tavrel'"),
            std::string::npos)
      << out.err;
  EXPECT_EQ(state().routes, before.routes);
}

// Names that would change the script if they were inserted raw.
const std::vector<std::string> hostile_names = {
    "it's",   "a\"b",          "back`tick", "$env:PATH", "x; Remove-NetRoute -Confirm:$false",
    "x' -or '1", "\xE2\x80\x98" "curly\xE2\x80\x99", "dollar$(Get-Date)", "\"; netsh \"", "Wi-Fi [2] *?",
};

// Each name passes through three kinds of quoting: the alias parameters, the netsh argument and
// the comparison in the discovery script. The address and routes check the first, the MTU the
// second and the final discovery the third.
TEST_F(SimulatedPowerShell, QuotedHostileNamesReachExactlyTheirAdapter) {
  for (const auto& name : hostile_names) {
    auto s = simnet::home_network();
    s.adapters.push_back(wintun(name, 40));
    s.adapters.push_back(wintun("decoy", 41, "Decoy Adapter"));
    reset(s);
    const auto before = state();
    const auto out = run(interface_script_for(name, 1380));
    ASSERT_EQ(out.exit_code, 0u) << name << ": " << out.err;
    const auto after = state();
    // The home network has two adapters, so the named one is at position 2 and the decoy at 3.
    // Comparing the others whole catches a change to any of their fields.
    EXPECT_EQ(after.adapters[0], before.adapters[0]) << name;
    EXPECT_EQ(after.adapters[1], before.adapters[1]) << name;
    EXPECT_EQ(after.adapters[3], before.adapters[3]) << name;
    EXPECT_EQ(after.adapters[2].mtu, 1380u) << name;
    EXPECT_EQ(after.adapters[2].ipv4.size(), 1u) << name;
    std::string diff = simnet::route_table_diff(before.routes, after.routes);
    EXPECT_EQ(diff,
              "+ 0.0.0.0/1 via 0.0.0.0 if 40 metric 1 ActiveStore\n"
              "+ 128.0.0.0/1 via 0.0.0.0 if 40 metric 1 ActiveStore\n")
        << name;
    // Only quoted, not wildcard-escaped: -eq compares literally, so an added backtick would become
    // part of the name and nothing would match.
    EXPECT_EQ(run(adapter_discovery_script(ps_single_quoted(name))).out, name + "|40\r\n");
  }
}

TEST_F(SimulatedPowerShell, AliasesAreWildcardPatterns) {
  struct Case {
    std::string alias_sq;  // as written between the single quotes
    std::vector<std::uint32_t> configured;
  };
  // "eth*" reaches both Ethernet and the adapter really called that, while a backtick before the
  // star makes it literal. A single backtick in "back`tick" escapes the t, leaving the pattern
  // "backtick", which matches no adapter; doubled, it stands for itself.
  for (const auto& c : std::vector<Case>{{"eth*", {12, 40}},
                                        {"ETH[e]rnet", {12}},
                                        {"eth`*", {40}},
                                        {"back`tick", {}},
                                        {"back``tick", {41}},
                                        {"unclosed[", {}}}) {
    auto s = simnet::home_network();
    s.adapters.push_back(wintun("eth*", 40, "Decoy"));
    s.adapters.push_back(wintun("back`tick", 41, "Decoy"));
    reset(s);
    const auto before = state();
    run(interface_script("'" + c.alias_sq + "'", "none", 1400, "'1.1.1.1'"));
    std::vector<std::uint32_t> configured;
    // An interface metric of 1 marks the adapters that the script reached through its alias.
    for (const auto& a : state().adapters)
      if (a.interface_metric == 1) configured.push_back(a.if_index);
    EXPECT_EQ(configured, c.configured) << c.alias_sq;
  }
  auto s = simnet::home_network();
  // With wildcards off the same alias is a plain name: Ethernet keeps its metric of 25 and only
  // the adapter literally called "eth*" changes.
  s.alias_wildcards = false;
  s.adapters.push_back(wintun("eth*", 40, "Decoy"));
  reset(s);
  run(interface_script("'eth*'", "none", 1400, "'1.1.1.1'"));
  EXPECT_EQ(adapter(12).interface_metric, 25u);
  EXPECT_EQ(adapter(40).interface_metric, 1u);
}

TEST_F(SimulatedPowerShell, RawHostileNamesAreCaught) {
  struct Case {
    std::string name;
    bool recognised;  // else the script is refused as unknown
  };
  // "$name" keeps the script's shape and is literal in single quotes, so the script is recognised.
  // In the double-quoted netsh argument it is a variable, so netsh is given a different name. The
  // other names break the expected shape.
  for (const auto& c : std::vector<Case>{{"it's", false}, {"a\"b", false}, {"dollar$(Get-Date)", false},
                                        {"$name", true}, {"x' -or '1", false}}) {
    auto s = simnet::home_network();
    s.adapters.push_back(wintun(c.name, 40));
    reset(s);
    const auto out = run(interface_script("'" + c.name + "'", c.name, 1380, "'1.1.1.1'"));
    const auto after = state();
    EXPECT_EQ(after.script_log.back().kind == simnet::kind::UNRECOGNISED, !c.recognised) << c.name << out.err;
    // Either way the MTU never reaches the adapter: raw, the name is not the name any more.
    EXPECT_EQ(after.adapters[2].mtu, 1500u) << c.name;
  }
}

TEST_F(SimulatedPowerShell, InjectedFailuresAnswerInsteadOfTheScript) {
  // One script of each kind. The configuration and cleanup scripts aim at the existing Ethernet
  // adapter, so the unchanged state below shows that the failure replaced the script's work and
  // was not merely reported after it.
  const std::vector<std::pair<std::string, std::string>> scripts = {
      {simnet::kind::ADMIN_CHECK, admin_check_script()},
      {simnet::kind::DEFAULT_ROUTE, default_route_script()},
      {simnet::kind::ADAPTER_DISCOVERY, adapter_discovery_script("'tavrel'")},
      {simnet::kind::INTERFACE_CONFIG, interface_script_for("Ethernet")},
      {simnet::kind::BYPASS_ADD, bypass_add_script("1.2.3.4", 12, "192.168.1.1")},
      {simnet::kind::ROUTE_LISTING, route_listing_script()},
      {simnet::kind::INTERFACE_CLEANUP, interface_cleanup_script(12)},
      {simnet::kind::BYPASS_REMOVE, bypass_remove_script("1.2.3.4", 12, "192.168.1.1")},
  };
  for (const auto& [kind, script] : scripts) {
    auto s = simnet::home_network();
    s.failures[kind] = {7, "partial", "injected " + kind};
    reset(s);
    const auto out = run(script);
    EXPECT_EQ(out.exit_code, 7u) << kind;
    EXPECT_EQ(out.out, "partial") << kind;
    EXPECT_EQ(out.err, "injected " + kind) << kind;
    auto after = state();
    EXPECT_EQ(after.adapters, s.adapters) << kind;
    EXPECT_EQ(after.routes, s.routes) << kind;
    // A failed run is still logged, under the kind whose failure was injected.
    ASSERT_EQ(after.script_log.size(), 1u);
    EXPECT_EQ(after.script_log[0].kind, kind);
  }
}

TEST_F(SimulatedPowerShell, UnknownScriptsFailLoudly) {
  // Near misses as well as strangers: one trailing space, or one replaced character at the start,
  // is enough to make a known script unknown. An empty script is refused too.
  for (const auto& script : {std::string("Get-Process"), admin_check_script() + " ",
                             bypass_add_script("1.2.3.4", 12, "192.168.1.1").replace(0, 1, "#"), std::string()}) {
    const auto out = run(script);
    EXPECT_EQ(out.exit_code, 1u) << script;
    EXPECT_NE(out.err.find("unrecognised script"), std::string::npos) << out.err;
    EXPECT_EQ(state().script_log.back().kind, simnet::kind::UNRECOGNISED);
  }
}

TEST_F(SimulatedPowerShell, ScriptLogKeepsKindAndValues) {
  run(bypass_add_script("203.0.113.7", 12, "192.168.1.1"));
  const auto log = state().script_log;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, simnet::kind::BYPASS_ADD);
  // Values are logged as text in the form the script holds them, so the destination carries the
  // /32 that the builder appended.
  EXPECT_EQ(log[0].values, (std::map<std::string, std::string>{
                               {"destination", "203.0.113.7/32"}, {"gateway", "192.168.1.1"}, {"ifindex", "12"}}));
}

// The program itself: arguments as the product passes them, state through NIMBRA_SIMNET.
TEST_F(SimulatedPowerShell, ProgramReadsItsScriptArgumentIntact) {
  auto s = simnet::home_network();
  // Mixes typographic quotes, double quotes, a dollar sign and a backtick, so damage done while
  // the command line is built or split would keep the script from reaching this adapter.
  const std::string name = "\xE2\x80\x98q\xE2\x80\x99 \"dq\" $v `b";
  s.adapters.push_back(wintun(name, 40));
  reset(s);
  ScopedEnv env{{simnet::STATE_ENV, file.string()}};
  const std::vector<std::string> prefix = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-Command"};
  auto args = prefix;
  args.push_back(interface_script_for(name));
  const auto configured = run_program(fake_program("powershell"), args);
  EXPECT_EQ(configured.exit_code, 0) << configured.err;
  EXPECT_EQ(adapter(40).mtu, 1400u);

  args = prefix;
  args.push_back(admin_check_script());
  const auto admin = run_program(fake_program("powershell"), args);
  EXPECT_EQ(admin.exit_code, 0);
  EXPECT_EQ(admin.out, "True\r\n");

  // The script itself is still valid, so the error can come only from the missing switch.
  args.erase(args.begin());  // without -NoProfile
  const auto wrong = run_program(fake_program("powershell"), args);
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(wrong.err.find("-NoProfile"), std::string::npos);
}

TEST_F(SimulatedPowerShell, ConcurrentRunsLoseNoUpdate) {
  ScopedEnv env{{simnet::STATE_ENV, file.string()}};
  std::vector<std::unique_ptr<Program>> runs;
  // All six are started before the first is waited for, so their reads and writes of the one state
  // file can overlap.
  for (int i = 1; i <= 6; ++i)
    runs.push_back(std::make_unique<Program>(
        fake_program("powershell"),
        std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-Command",
                                 bypass_add_script("10.0.0." + std::to_string(i), 12, "192.168.1.1")}));
  for (auto& p : runs) EXPECT_EQ(p->wait(std::chrono::seconds(60)), 0);
  const auto after = state();
  for (int i = 1; i <= 6; ++i)
    EXPECT_NE(std::find(after.routes.begin(), after.routes.end(),
                        Route{"10.0.0." + std::to_string(i) + "/32", "192.168.1.1", 12, 1, "ActiveStore"}),
              after.routes.end())
        << i;
  // A run that overwrote another's save would lose a log entry as well as a route.
  EXPECT_EQ(after.script_log.size(), 6u);
}

}  // namespace
}  // namespace nimbra::test
