// The leak guard's two sides. Windows (under Wine): the calls reach the recording stand-in of the
// filtering platform's DLL, which refuses, as the engine does, a filter whose conditions do not fit
// its layer; its log is held against the filter table the guard must add, permits must be weighed
// before blocks, what the platform allocated must be freed, and every session opened is closed
// again. Linux: the guard filters nothing and only switches its
// record in the simulated network on and off.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <fwpmu.h>
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "tests/fakes/common/host_loopback.h"
#include "tests/netconfig/system_fakes.h"
#else
#include <sys/wait.h>
#include <unistd.h>

#include "tests/fakes/simnet/simnet.h"
#endif

#include "platform/leak_guard.h"
#include "tests/support/children.h"
#include "tests/support/test_support.h"

namespace nimbra::platform {
namespace {

using nlohmann::json;

#ifdef _WIN32

constexpr const char* CONNECT_V4 = "c38d57d1-05a7-4c33-904f-7fbceee60e82";
constexpr const char* CONNECT_V6 = "4a72393b-319f-44bc-84c3-ba54dcb3b6b4";
constexpr const char* ACCEPT_V4 = "e1cd9fe7-f4b5-4273-96c0-592e487b8650";
constexpr const char* ACCEPT_V6 = "a3b42c97-9f04-4672-b87e-cee9c483257f";
constexpr const char* LOCAL_INTERFACE = "4cd62a49-59c3-4969-b7f3-bda5d32890a4";
constexpr const char* APP_ID = "d78e1e87-8644-4ea5-9437-d809ecefc971";
constexpr const char* FLAGS = "632ce23b-5167-435c-86d7-e903684aa80c";
constexpr const char* REMOTE_ADDRESS = "b235ae9a-1d64-49b8-a44c-5ff3d9095045";
constexpr const char* REMOTE_PORT = "c35a604d-d22b-4e1a-91b4-68f674ee674b";
constexpr const char* LOCAL_PORT = "0c1ba1af-5765-453f-af22-a8f791ac775b";
constexpr const char* PROTOCOL = "3971ef2b-623e-4f9a-8cb1-6e79b806b9a7";
constexpr const char* OUTBOUND_IPPACKET_V4 = "1e5c9fae-8a84-4135-a331-950b54229ecd";
constexpr unsigned FINAL = 8;  // FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT: no lower sublayer turns the block into a permit

json condition(const char* field, const char* type, json value, const char* match = "equal") {
  return {{"field", field}, {"match", match}, {"type", type}, {"value", value}};
}

// A filter as the stand-in records it, reduced to what decides what it does. Its weight is left
// out: the weights are held against each other, by the range the engine files each under.
using FilterShape = std::tuple<std::string, std::string, unsigned, std::string>;

FilterShape shape(const json& f) {
  return {f["layer"].get<std::string>(), f["action"].get<std::string>(), f["flags"].get<unsigned>(),
          f["conditions"].dump()};
}

// The blocks the stand-in handed out, and those given back to FwpmFreeMemory0 (each as often as
// it was), by address.
std::multiset<std::uint64_t> allocated(const std::vector<json>& calls) {
  std::multiset<std::uint64_t> out;
  for (const json& c : calls)
    if (c.contains("allocated")) out.insert(c["allocated"].get<std::uint64_t>());
  return out;
}
std::multiset<std::uint64_t> freed(const std::vector<json>& calls) {
  std::multiset<std::uint64_t> out;
  for (const json& c : calls)
    if (c["call"] == "FwpmFreeMemory0" && c["memory"] != 0) out.insert(c["memory"].get<std::uint64_t>());
  return out;
}

class WindowsLeakGuard : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path log = dir.path() / "fwpuclnt.jsonl";
  test::ScopedEnv log_env{"NIMBRA_FAKE_FWPUCLNT_LOG", log.string()};
  std::uint32_t tunnel = fakes::host_loopback_index().value_or(1);
  std::filesystem::path engine = dir.path() / "runtime" / "tavrel" / "tavrel.exe";
  std::filesystem::path tun2socks = dir.path() / "runtime" / "tun2socks" / "tun2socks.exe";

  void SetUp() override {
    if (!test::under_wine()) GTEST_SKIP() << "the stand-in DLL goes into Wine's System32 only";
    test::install_system_fake("fwpuclnt.dll", "fwpuclnt.dll");
  }

  LeakGuardPlan plan() const { return {tunnel, {engine, tun2socks}}; }

  std::vector<json> calls() const {
    std::vector<json> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> call_names() const {
    std::vector<std::string> names;
    for (const auto& c : calls()) names.push_back(c["call"].get<std::string>() + (c["result"] == 0 ? "" : " failed"));
    return names;
  }

  std::uint64_t tunnel_luid() const {
    NET_LUID luid{};
    EXPECT_EQ(ConvertInterfaceIndexToLuid(tunnel, &luid), static_cast<DWORD>(NO_ERROR));
    return luid.Value;
  }

  // Every filter the guard must add, and nothing more.
  std::multiset<FilterShape> expected_filters() const {
    std::multiset<FilterShape> table;
    auto add = [&](const char* layer, const char* action, json conditions) {
      table.insert({layer, action, std::string(action) == "permit" ? 0u : FINAL, conditions.dump()});
    };
    for (const char* layer : {CONNECT_V4, CONNECT_V6, ACCEPT_V4, ACCEPT_V6}) {
      add(layer, "permit", json::array({condition(LOCAL_INTERFACE, "uint64", tunnel_luid())}));
      add(layer, "permit", json::array({condition(FLAGS, "uint32", 1, "flags_all_set")}));
      add(layer, "permit", json::array({condition(APP_ID, "byte_blob", engine.string())}));
      add(layer, "permit", json::array({condition(APP_ID, "byte_blob", tun2socks.string())}));
    }
    for (const char* layer : {CONNECT_V6, ACCEPT_V6}) {
      add(layer, "permit", json::array({condition(REMOTE_ADDRESS, "v6_addr_mask", "fe80:0:0:0:0:0:0:0/10")}));
      add(layer, "permit", json::array({condition(REMOTE_ADDRESS, "v6_addr_mask", "ff00:0:0:0:0:0:0:0/8")}));
      add(layer, "permit", json::array({condition(PROTOCOL, "uint8", 17), condition(LOCAL_PORT, "uint16", 546),
                                        condition(REMOTE_PORT, "uint16", 547)}));
      add(layer, "block", json::array());
    }
    for (const char* layer : {CONNECT_V4, ACCEPT_V4})
      add(layer, "permit", json::array({condition(PROTOCOL, "uint8", 17), condition(LOCAL_PORT, "uint16", 68),
                                        condition(REMOTE_PORT, "uint16", 67)}));
    for (const char* layer : {CONNECT_V4, CONNECT_V6})
      for (const int protocol : {17, 6})
        add(layer, "block", json::array({condition(PROTOCOL, "uint8", protocol), condition(REMOTE_PORT, "uint16", 53)}));
    return table;
  }
};

TEST_F(WindowsLeakGuard, OneDynamicSessionAddsTheFilterTableAndCloseEndsIt) {
  auto guard = open_leak_guard(plan());
  ASSERT_TRUE(guard) << guard.error();

  const auto recorded = calls();
  ASSERT_FALSE(recorded.empty()) << "the stand-in was not loaded from System32";
  const json& open = recorded.front();
  EXPECT_EQ(open["call"], "FwpmEngineOpen0");
  EXPECT_EQ(open["flags"], 1) << "a dynamic session: its filters go when the process ends";
  const auto session = open["engine"];

  std::multiset<FilterShape> filters;
  std::map<std::string, std::vector<std::pair<std::string, int>>> weights;  // layer: (action, range)
  std::set<std::string> providers, sublayers;
  std::string provider_key;
  std::vector<std::string> app_files;
  for (const json& c : recorded) {
    EXPECT_EQ(c["result"], 0) << c.dump();
    if (c.contains("engine")) {
      EXPECT_EQ(c["engine"], session) << c.dump();
    }
    if (c["call"] == "FwpmProviderAdd0") provider_key = c["key"];
    if (c["call"] == "FwpmSubLayerAdd0") {
      EXPECT_EQ(c["weight"], 0xFFFF) << "above the default sublayer";
      EXPECT_EQ(c["provider"], provider_key);
      EXPECT_EQ(c["flags"], 0) << "nothing persists";
      sublayers.insert(c["key"]);
    }
    if (c["call"] == "FwpmGetAppIdFromFileName0") app_files.push_back(c["file"]);
    if (c["call"] != "FwpmFilterAdd0") continue;
    EXPECT_NE(c["weight"]["type"], "empty") << "an engine-picked weight could put a block above a permit";
    providers.insert(c["provider"]);
    sublayers.insert(c["sublayer"]);
    filters.insert(shape(c));
    weights[c["layer"]].emplace_back(c["action"], c["weight"]["range"].get<int>());
  }
  EXPECT_EQ(app_files, (std::vector<std::string>{engine.string(), tun2socks.string()}));
  EXPECT_EQ(providers, std::set<std::string>{provider_key});
  EXPECT_EQ(sublayers.size(), 1u) << "every filter in our own sublayer";
  EXPECT_EQ(filters, expected_filters());

  // Nothing that blocks names the tunnel, loopback or the two programs.
  for (const auto& [layer, action, flags, conditions] : filters) {
    if (action != "block") continue;
    for (const char* field : {LOCAL_INTERFACE, APP_ID, FLAGS}) EXPECT_EQ(conditions.find(field), std::string::npos);
  }
  // On every layer each permit is weighed before each block: the engine files a weight under its
  // top 4 bits and picks the rest itself, so only a higher range is sure to come first.
  for (const auto& [layer, actions] : weights) {
    int lowest_permit = 16, highest_block = -1;
    for (const auto& [action, range] : actions) {
      if (action == "permit") lowest_permit = std::min(lowest_permit, range);
      if (action == "block") highest_block = std::max(highest_block, range);
    }
    EXPECT_GT(lowest_permit, highest_block) << layer;
  }

  // The application IDs the platform allocated go back to it, each once, by the time the guard is up.
  EXPECT_EQ(allocated(recorded).size(), 2u);
  EXPECT_EQ(freed(recorded), allocated(recorded));

  const auto names = call_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "FwpmTransactionCommit0"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "FwpmEngineClose0"), 0) << "the session stays open while the guard lives";
  const std::vector<std::string> first{"FwpmEngineOpen0",       "FwpmGetAppIdFromFileName0", "FwpmGetAppIdFromFileName0",
                                      "FwpmTransactionBegin0", "FwpmProviderAdd0",          "FwpmSubLayerAdd0"};
  ASSERT_GT(names.size(), first.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(first.size())), first);
  const std::vector<std::string> last{"FwpmTransactionCommit0", "FwpmFreeMemory0", "FwpmFreeMemory0"};
  EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<std::ptrdiff_t>(last.size()), names.end()), last);

  guard->close();
  const auto after = calls();
  ASSERT_EQ(after.size(), recorded.size() + 1);
  EXPECT_EQ(after.back()["call"], "FwpmEngineClose0");
  EXPECT_EQ(after.back()["engine"], session);
  guard->close();
  EXPECT_EQ(calls().size(), after.size()) << "closed once";
}

// A call that fails: its name and code come back, the transaction is abandoned, what the platform
// allocated is given back and the session closed, so nothing of the guard stays in force.
TEST_F(WindowsLeakGuard, AFailedOpeningLeavesNoSession) {
  struct Case {
    const char* fail;
    const char* error;
    std::vector<std::string> tail;  // the last calls the stand-in saw
  };
  const std::vector<Case> cases{
      {"FwpmEngineOpen0=0x80070005", "FwpmEngineOpen0 failed with 0x80070005", {"FwpmEngineOpen0 failed"}},
      {"FwpmGetAppIdFromFileName0#2=0x80070002", "FwpmGetAppIdFromFileName0 failed with 0x80070002",
       {"FwpmGetAppIdFromFileName0 failed", "FwpmFreeMemory0", "FwpmEngineClose0"}},
      {"FwpmSubLayerAdd0=0x80320009", "FwpmSubLayerAdd0 failed with 0x80320009",
       {"FwpmSubLayerAdd0 failed", "FwpmTransactionAbort0", "FwpmFreeMemory0", "FwpmFreeMemory0", "FwpmEngineClose0"}},
      {"FwpmFilterAdd0#20=0x80320025", "FwpmFilterAdd0 failed with 0x80320025",
       {"FwpmFilterAdd0 failed", "FwpmTransactionAbort0", "FwpmFreeMemory0", "FwpmFreeMemory0", "FwpmEngineClose0"}},
      {"FwpmTransactionCommit0=0x80320017", "FwpmTransactionCommit0 failed with 0x80320017",
       {"FwpmTransactionCommit0 failed", "FwpmTransactionAbort0", "FwpmFreeMemory0", "FwpmFreeMemory0",
        "FwpmEngineClose0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    std::filesystem::remove(log);
    test::ScopedEnv fail("NIMBRA_FAKE_FWPUCLNT_FAIL", std::string(c.fail));
    auto guard = open_leak_guard(plan());
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error(), c.error);
    const auto names = call_names();
    ASSERT_GE(names.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<std::ptrdiff_t>(c.tail.size()), names.end()), c.tail);
    EXPECT_EQ(freed(calls()), allocated(calls()));
  }
}

GUID guid(const char* text) {
  GUID g{};
  unsigned long d1 = 0;
  unsigned d2 = 0, d3 = 0, b[8] = {};
  EXPECT_EQ(std::sscanf(text, "%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4],
                        &b[5], &b[6], &b[7]),
            11);
  g.Data1 = d1;
  g.Data2 = static_cast<unsigned short>(d2);
  g.Data3 = static_cast<unsigned short>(d3);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(b[i]);
  return g;
}

// The stand-in refuses, as the engine does, a filter it could not add: the guard's tests above pass
// only because every filter the product adds fits. Called directly, one fault per case, beside a
// well-formed filter that goes in.
TEST_F(WindowsLeakGuard, TheStandInRefusesAFilterTheEngineWouldRefuse) {
  HANDLE engine = nullptr;
  ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &engine), static_cast<DWORD>(ERROR_SUCCESS));
  UINT64 luid = 1;
  FWP_V6_ADDR_AND_MASK link_local{{0xfe, 0x80}, 10};
  auto value = [](FWP_DATA_TYPE type) {
    FWP_CONDITION_VALUE0 v{};
    v.type = type;
    return v;
  };
  FWP_CONDITION_VALUE0 port = value(FWP_UINT16), v6_prefix = value(FWP_V6_ADDR_MASK), luid_value = value(FWP_UINT64);
  port.uint16 = 53;
  v6_prefix.v6AddrMask = &link_local;
  luid_value.uint64 = &luid;
  struct Case {
    const char* what;
    const char* layer;
    const char* field;
    FWP_CONDITION_VALUE0 value;
    FWP_MATCH_TYPE match;
    UINT8 weight;
    HRESULT code;
  };
  const std::vector<Case> cases{
      {"a port on a layer with ports", CONNECT_V4, REMOTE_PORT, port, FWP_MATCH_EQUAL, 1, S_OK},
      {"an address given as a port number", CONNECT_V6, REMOTE_ADDRESS, port, FWP_MATCH_EQUAL, 1, FWP_E_TYPE_MISMATCH},
      {"a port given as an address prefix", CONNECT_V6, REMOTE_PORT, v6_prefix, FWP_MATCH_EQUAL, 1, FWP_E_TYPE_MISMATCH},
      {"an IPv6 prefix on an IPv4 layer", CONNECT_V4, REMOTE_ADDRESS, v6_prefix, FWP_MATCH_EQUAL, 1, FWP_E_TYPE_MISMATCH},
      {"an interface given as a port number", ACCEPT_V4, LOCAL_INTERFACE, port, FWP_MATCH_EQUAL, 1, FWP_E_TYPE_MISMATCH},
      {"a port on a layer without ports", OUTBOUND_IPPACKET_V4, REMOTE_PORT, port, FWP_MATCH_EQUAL, 1,
       FWP_E_CONDITION_NOT_FOUND},
      {"flags tested on an address prefix", CONNECT_V6, REMOTE_ADDRESS, v6_prefix, FWP_MATCH_FLAGS_ALL_SET, 1,
       FWP_E_MATCH_TYPE_MISMATCH},
      {"a weight range above 15", ACCEPT_V6, LOCAL_INTERFACE, luid_value, FWP_MATCH_EQUAL, 16, FWP_E_INVALID_WEIGHT},
      {"a layer that does not exist", "00000000-0000-0000-0000-000000000001", REMOTE_PORT, port, FWP_MATCH_EQUAL, 1,
       FWP_E_LAYER_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(log);
    FWPM_FILTER_CONDITION0 condition{};
    condition.fieldKey = guid(c.field);
    condition.matchType = c.match;
    condition.conditionValue = c.value;
    FWPM_FILTER0 filter{};
    filter.layerKey = guid(c.layer);
    filter.action.type = FWP_ACTION_BLOCK;
    filter.weight.type = FWP_UINT8;
    filter.weight.uint8 = c.weight;
    filter.numFilterConditions = 1;
    filter.filterCondition = &condition;
    UINT64 id = 0;
    EXPECT_EQ(FwpmFilterAdd0(engine, &filter, nullptr, &id), static_cast<DWORD>(c.code));
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["result"], static_cast<DWORD>(c.code));
    EXPECT_EQ(recorded[0].contains("refused"), c.code != S_OK) << recorded[0].dump();
  }
  EXPECT_EQ(FwpmEngineClose0(engine), static_cast<DWORD>(ERROR_SUCCESS));
}

#else

class LinuxLeakGuard : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path file = dir.path() / "simnet.json";
  LeakGuardPlan plan{7, {"/run/payload/tavrel/tavrel.exe", "/run/payload/tun2socks/tun2socks.exe"}};

  void SetUp() override { ASSERT_TRUE(simnet::save(file, simnet::home_network())); }
  std::optional<simnet::LeakGuard> recorded() const { return simnet::load(file).value().leak_guard; }
};

TEST_F(LinuxLeakGuard, OnlyItsRecordInTheSimulatedNetworkSwitches) {
  {
    test::ScopedEnv none("NIMBRA_SIMNET", std::nullopt);
    auto guard = open_leak_guard(plan);
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_FALSE(recorded()) << "outside a test run's network nothing is recorded";
  }
  test::ScopedEnv network("NIMBRA_SIMNET", file.string());
  const auto before = simnet::load(file).value();
  {
    auto guard = open_leak_guard(plan);
    ASSERT_TRUE(guard) << guard.error();
    const simnet::LeakGuard on{static_cast<std::uint32_t>(::getpid()), 7,
                               {"/run/payload/tavrel/tavrel.exe", "/run/payload/tun2socks/tun2socks.exe"}};
    EXPECT_EQ(recorded(), on);
    guard->close();
    EXPECT_FALSE(recorded());
    guard = open_leak_guard(plan);  // dropped at the end of the scope
    ASSERT_TRUE(guard);
    EXPECT_TRUE(recorded());
  }
  EXPECT_FALSE(recorded());
  EXPECT_EQ(simnet::load(file).value(), before) << "the rest of the network is untouched";

  ASSERT_TRUE(simnet::update(file, [](simnet::State& s) {
    s.failures[simnet::kind::LEAK_GUARD] = {1, "", "FwpmEngineOpen0 failed with 0x80070005"};
  }));
  auto refused = open_leak_guard(plan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "FwpmEngineOpen0 failed with 0x80070005");
  EXPECT_FALSE(recorded());
}

// Like a dynamic session, the record belongs to its process: once that has ended, it is gone.
TEST_F(LinuxLeakGuard, TheRecordEndsWithItsProcess) {
  test::ScopedEnv network("NIMBRA_SIMNET", file.string());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto guard = open_leak_guard(plan);
    std::quick_exit(guard ? 0 : 1);  // ends without closing the guard, as a killed program would
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto state = simnet::load(file).value();
  ASSERT_TRUE(state.leak_guard);
  EXPECT_EQ(state.leak_guard->owner_pid, static_cast<std::uint32_t>(child));
  EXPECT_TRUE(simnet::drop_dead_owners(state));
  EXPECT_FALSE(state.leak_guard);
}

#endif

}  // namespace
}  // namespace nimbra::platform
