// The leak guard's two sides. Windows (under Wine): the calls reach the recording stand-in of the
// filtering platform's DLL, which refuses, as the engine does, a filter whose conditions do not fit
// its layer; its log is held against the filter table the guard must add (with each filter's
// weight and the account condition on our programs), what the platform allocated must be freed,
// each session must use keys of its own, and every session opened is closed again. Linux: the
// guard filters nothing and only switches its record in the simulated network on and off.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <fwpmu.h>
#include <sddl.h>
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
constexpr const char* LISTEN_V4 = "88bb5dad-76d7-4227-9c71-df0a3ed7be7e";
constexpr const char* LISTEN_V6 = "7ac9de24-17dd-4814-b4bd-a9fbc95a321b";
constexpr const char* LOCAL_INTERFACE = "4cd62a49-59c3-4969-b7f3-bda5d32890a4";
constexpr const char* APP_ID = "d78e1e87-8644-4ea5-9437-d809ecefc971";
constexpr const char* USER_ID = "af043a0a-b34d-4f86-979c-c90371af6e66";
constexpr const char* FLAGS = "632ce23b-5167-435c-86d7-e903684aa80c";
constexpr const char* REMOTE_ADDRESS = "b235ae9a-1d64-49b8-a44c-5ff3d9095045";
constexpr const char* LOCAL_ADDRESS = "d9ee00de-c1ef-4617-bfe3-ffd8f5a08957";
constexpr const char* REMOTE_PORT = "c35a604d-d22b-4e1a-91b4-68f674ee674b";  // the ICMP code for ICMP
constexpr const char* LOCAL_PORT = "0c1ba1af-5765-453f-af22-a8f791ac775b";   // the ICMP type for ICMP
constexpr const char* PROTOCOL = "3971ef2b-623e-4f9a-8cb1-6e79b806b9a7";
constexpr const char* OUTBOUND_IPPACKET_V4 = "1e5c9fae-8a84-4135-a331-950b54229ecd";
constexpr unsigned FINAL = 8;  // FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT: no lower sublayer turns the block into a permit

json condition(const char* field, const char* type, json value, const char* match = "equal") {
  return {{"field", field}, {"match", match}, {"type", type}, {"value", value}};
}

// A filter as the stand-in records it, reduced to what decides what it does: layer, action,
// weight range, flags and its conditions (in any order).
using FilterShape = std::tuple<std::string, std::string, int, unsigned, std::string>;

std::string conditions_text(json conditions) {
  std::vector<std::string> each;
  for (const json& c : conditions) each.push_back(c.dump());
  std::sort(each.begin(), each.end());
  return json(each).dump();
}

FilterShape shape(const json& f) {
  return {f["layer"].get<std::string>(), f["action"].get<std::string>(), f["weight"]["range"].get<int>(),
          f["flags"].get<unsigned>(), conditions_text(f["conditions"])};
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

// This test program's account, read from its token.
std::string own_account_sid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<unsigned char> user(256);
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
  CloseHandle(token);
  char* text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text));
  std::string sid(text ? text : "");
  LocalFree(text);
  return sid;
}

std::string own_program() {
  wchar_t path[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
  return std::filesystem::path(std::wstring(path, n)).string();
}

class WindowsLeakGuard : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path log = dir.path() / "fwpuclnt.jsonl";
  test::ScopedEnv log_env{"NIMBRA_FAKE_FWPUCLNT_LOG", log.string()};
  std::uint32_t tunnel = fakes::host_loopback_index().value_or(1);
  std::filesystem::path engine = dir.path() / "runtime" / "tavrel" / "tavrel.exe";
  std::filesystem::path tun2socks = dir.path() / "runtime" / "tun2socks" / "tun2socks.exe";
  std::uint16_t socks_port = 10808;

  void SetUp() override {
    if (!test::under_wine()) GTEST_SKIP() << "the stand-in DLL goes into Wine's System32 only";
    test::install_system_fake("fwpuclnt.dll", "fwpuclnt.dll");
  }

  LeakGuardPlan plan() const { return {tunnel, engine, tun2socks, socks_port}; }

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

  // Every filter the guard must add, and nothing more, written from the rules it keeps:
  // - weight 15: the tunnel adapter, loopback (but for connections to the SOCKS port) and the
  //   engine and tun2socks, each by its runtime copy and run as our account; the engine alone
  //   listens on the SOCKS port, this program alone besides tun2socks connects to it;
  // - weight 14, final: DNS (53) and LLMNR (5355) over UDP and TCP, mDNS (5353) and the NetBIOS
  //   name service (137) over UDP, each way, both IP versions; other listeners on the SOCKS port,
  //   other loopback connections to it;
  // - weight 12: neighbour discovery (ICMPv6 133-137, code 0, with WireGuard's address limits),
  //   DHCPv6 from fe80::/10 port 546 to ff02::1:2 or ff05::1:3 port 547 and the replies from
  //   fe80::/10, and IPv4-mapped remote addresses on the IPv6 layers;
  // - lowest, final: all other IPv6, each way.
  std::multiset<FilterShape> expected_filters() const {
    const std::string account = "D:(A;;0x1;;;" + own_account_sid() + ")";
    const json user = condition(USER_ID, "security_descriptor", account);
    const json is_loopback = condition(FLAGS, "uint32", 1, "flags_all_set");
    const json link_local = condition(REMOTE_ADDRESS, "v6_addr_mask", "fe80:0:0:0:0:0:0:0/10");
    std::multiset<FilterShape> table;
    auto add = [&](const char* layer, const char* action, int weight, json conditions) {
      table.insert({layer, action, weight, std::string(action) == "permit" ? 0u : FINAL, conditions_text(conditions)});
    };
    auto udp_tcp = [](int port) {
      return json::array({condition(PROTOCOL, "uint8", 17), condition(PROTOCOL, "uint8", 6),
                          condition(REMOTE_PORT, "uint16", port)});
    };
    auto udp = [](int port) { return json::array({condition(PROTOCOL, "uint8", 17), condition(REMOTE_PORT, "uint16", port)}); };
    auto icmpv6 = [](int type) {
      return json::array({condition(PROTOCOL, "uint8", 58), condition(LOCAL_PORT, "uint16", type),
                          condition(REMOTE_PORT, "uint16", 0)});
    };
    auto plus = [](json list, json more) {
      list.push_back(more);
      return list;
    };

    for (const char* layer : {CONNECT_V4, CONNECT_V6, ACCEPT_V4, ACCEPT_V6}) {
      add(layer, "permit", 15, json::array({condition(LOCAL_INTERFACE, "uint64", tunnel_luid())}));
      add(layer, "permit", 15, json::array({condition(APP_ID, "byte_blob", engine.string()), user}));
      add(layer, "permit", 15, json::array({condition(APP_ID, "byte_blob", tun2socks.string()), user}));
      add(layer, "block", 14, udp_tcp(53));
      add(layer, "block", 14, udp_tcp(5355));
      add(layer, "block", 14, udp(5353));
      add(layer, "block", 14, udp(137));
    }
    for (const char* layer : {ACCEPT_V4, ACCEPT_V6}) add(layer, "permit", 15, json::array({is_loopback}));
    for (const char* layer : {CONNECT_V4, CONNECT_V6}) {
      add(layer, "permit", 15, json::array({is_loopback, condition(REMOTE_PORT, "uint16", socks_port, "not_equal")}));
      add(layer, "permit", 15,
          json::array({condition(APP_ID, "byte_blob", own_program()), user, condition(REMOTE_PORT, "uint16", socks_port)}));
      add(layer, "block", 14, json::array({is_loopback, condition(REMOTE_PORT, "uint16", socks_port)}));
    }
    for (const char* layer : {LISTEN_V4, LISTEN_V6}) {
      add(layer, "permit", 15,
          json::array({condition(APP_ID, "byte_blob", engine.string()), user, condition(LOCAL_PORT, "uint16", socks_port)}));
      add(layer, "block", 14, json::array({condition(LOCAL_PORT, "uint16", socks_port)}));
    }

    add(CONNECT_V6, "permit", 12, plus(icmpv6(133), condition(REMOTE_ADDRESS, "byte_array16", "ff02:0:0:0:0:0:0:2")));
    add(ACCEPT_V6, "permit", 12, plus(icmpv6(134), link_local));
    for (const char* layer : {CONNECT_V6, ACCEPT_V6}) {
      add(layer, "permit", 12, icmpv6(135));
      add(layer, "permit", 12, icmpv6(136));
    }
    add(ACCEPT_V6, "permit", 12, plus(icmpv6(137), link_local));
    add(CONNECT_V6, "permit", 12,
        json::array({condition(PROTOCOL, "uint8", 17), condition(REMOTE_ADDRESS, "byte_array16", "ff02:0:0:0:0:0:1:2"),
                     condition(REMOTE_ADDRESS, "byte_array16", "ff05:0:0:0:0:0:1:3"), condition(REMOTE_PORT, "uint16", 547),
                     condition(LOCAL_ADDRESS, "v6_addr_mask", "fe80:0:0:0:0:0:0:0/10"),
                     condition(LOCAL_PORT, "uint16", 546)}));
    add(ACCEPT_V6, "permit", 12,
        json::array({condition(PROTOCOL, "uint8", 17), link_local, condition(REMOTE_PORT, "uint16", 547),
                     condition(LOCAL_ADDRESS, "v6_addr_mask", "fe80:0:0:0:0:0:0:0/10"),
                     condition(LOCAL_PORT, "uint16", 546)}));
    for (const char* layer : {CONNECT_V6, ACCEPT_V6}) {
      add(layer, "permit", 12, json::array({condition(REMOTE_ADDRESS, "v6_addr_mask", "0:0:0:0:0:ffff:0:0/96")}));
      add(layer, "block", 0, json::array());
    }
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
  std::set<std::string> providers, sublayers;
  std::string provider_key;
  std::vector<std::string> app_files;
  for (const json& c : recorded) {
    EXPECT_EQ(c["result"], 0) << c.dump();
    if (c.contains("engine")) {
      EXPECT_EQ(c["engine"], session) << c.dump();
    }
    if (c.contains("in_transaction")) {
      EXPECT_TRUE(c["in_transaction"].get<bool>()) << "added in the one transaction: " << c.dump();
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
    EXPECT_EQ(c["weight"]["type"], "uint8") << "a weight range of ours, never one the engine picks";
    providers.insert(c["provider"]);
    sublayers.insert(c["sublayer"]);
    filters.insert(shape(c));
  }
  EXPECT_EQ(app_files, (std::vector<std::string>{engine.string(), tun2socks.string(), own_program()}));
  EXPECT_EQ(providers, std::set<std::string>{provider_key});
  EXPECT_EQ(sublayers.size(), 1u) << "every filter in our own sublayer";
  EXPECT_EQ(filters, expected_filters());

  // The application IDs the platform allocated go back to it, each once, by the time the guard is up.
  EXPECT_EQ(allocated(recorded).size(), 3u);
  EXPECT_EQ(freed(recorded), allocated(recorded));

  const auto names = call_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "FwpmTransactionCommit0"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "FwpmEngineClose0"), 0) << "the session stays open while the guard lives";
  const std::vector<std::string> first{"FwpmEngineOpen0",           "FwpmGetAppIdFromFileName0", "FwpmGetAppIdFromFileName0",
                                       "FwpmGetAppIdFromFileName0", "FwpmTransactionBegin0",     "FwpmProviderAdd0",
                                       "FwpmSubLayerAdd0"};
  ASSERT_GT(names.size(), first.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(first.size())), first);
  const std::vector<std::string> last{"FwpmTransactionCommit0", "FwpmFreeMemory0", "FwpmFreeMemory0", "FwpmFreeMemory0"};
  EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<std::ptrdiff_t>(last.size()), names.end()), last);

  guard->close();
  const auto after = calls();
  ASSERT_EQ(after.size(), recorded.size() + 1);
  EXPECT_EQ(after.back()["call"], "FwpmEngineClose0");
  EXPECT_EQ(after.back()["engine"], session);
  guard->close();
  EXPECT_EQ(calls().size(), after.size()) << "closed once";
}

// A start right after a kill may find the killed program's session not yet gone: each session
// adds a provider and sublayer under keys of its own, so a second guard opens beside the first.
TEST_F(WindowsLeakGuard, EachSessionHasProviderAndSublayerKeysOfItsOwn) {
  auto first = open_leak_guard(plan());
  ASSERT_TRUE(first) << first.error();
  auto second = open_leak_guard(plan());
  ASSERT_TRUE(second) << second.error();
  std::map<std::string, std::set<std::string>> keys;  // call: keys
  for (const json& c : calls())
    if (c["call"] == "FwpmProviderAdd0" || c["call"] == "FwpmSubLayerAdd0") keys[c["call"]].insert(c["key"]);
  for (const auto& [call, distinct] : keys) {
    EXPECT_EQ(distinct.size(), 2u) << call;
    EXPECT_FALSE(distinct.contains("00000000-0000-0000-0000-000000000000")) << call;
  }
  EXPECT_EQ(keys.size(), 2u);
}

// A call that fails: its name, the platform's name for the code and the code come back, the
// transaction is abandoned, what the platform allocated is given back and the session closed, so
// nothing of the guard stays in force.
TEST_F(WindowsLeakGuard, AFailedOpeningLeavesNoSession) {
  struct Case {
    const char* fail;
    const char* error;
    std::vector<std::string> tail;  // the last calls the stand-in saw
  };
  const std::vector<std::string> undo{"FwpmTransactionAbort0", "FwpmFreeMemory0", "FwpmFreeMemory0", "FwpmFreeMemory0",
                                      "FwpmEngineClose0"};
  auto after = [&](const char* failed) {
    std::vector<std::string> tail{failed};
    tail.insert(tail.end(), undo.begin(), undo.end());
    return tail;
  };
  const std::vector<Case> cases{
      {"FwpmEngineOpen0=0x80070005", "FwpmEngineOpen0 failed with 0x80070005", {"FwpmEngineOpen0 failed"}},
      {"FwpmGetAppIdFromFileName0#2=0x80070002", "FwpmGetAppIdFromFileName0 failed with 0x80070002",
       {"FwpmGetAppIdFromFileName0 failed", "FwpmFreeMemory0", "FwpmEngineClose0"}},
      {"FwpmSubLayerAdd0=0x80320009", "FwpmSubLayerAdd0 failed with FWP_E_ALREADY_EXISTS (0x80320009)",
       after("FwpmSubLayerAdd0 failed")},
      {"FwpmFilterAdd0#20=0x80320025", "FwpmFilterAdd0 failed with FWP_E_INVALID_WEIGHT (0x80320025)",
       after("FwpmFilterAdd0 failed")},
      {"FwpmTransactionCommit0=0x80320017", "FwpmTransactionCommit0 failed with FWP_E_BUILTIN_OBJECT (0x80320017)",
       after("FwpmTransactionCommit0 failed")},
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
  // An account as the engine takes it, self-relative with its length, and the same in the
  // absolute form, which points into this process's memory.
  PSECURITY_DESCRIPTOR everyone = nullptr;
  ULONG everyone_size = 0;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;0x1;;;WD)", SDDL_REVISION_1, &everyone, &everyone_size));
  FWP_BYTE_BLOB self_relative{everyone_size, static_cast<UINT8*>(everyone)};
  SECURITY_DESCRIPTOR absolute_sd{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&absolute_sd, SECURITY_DESCRIPTOR_REVISION));
  FWP_BYTE_BLOB absolute{sizeof absolute_sd, reinterpret_cast<UINT8*>(&absolute_sd)};
  FWP_CONDITION_VALUE0 account = value(FWP_SECURITY_DESCRIPTOR_TYPE), pointing = value(FWP_SECURITY_DESCRIPTOR_TYPE);
  account.sd = &self_relative;
  pointing.sd = &absolute;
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
      {"any port but one", CONNECT_V4, REMOTE_PORT, port, FWP_MATCH_NOT_EQUAL, 1, S_OK},
      {"an account on a listen layer", LISTEN_V4, USER_ID, account, FWP_MATCH_EQUAL, 1, S_OK},
      {"a local port on a listen layer", LISTEN_V6, LOCAL_PORT, port, FWP_MATCH_EQUAL, 1, S_OK},
      {"a remote port on a listen layer", LISTEN_V6, REMOTE_PORT, port, FWP_MATCH_EQUAL, 1, FWP_E_CONDITION_NOT_FOUND},
      {"an account given as an application ID", CONNECT_V6, APP_ID, account, FWP_MATCH_EQUAL, 1, FWP_E_TYPE_MISMATCH},
      {"a port given as an account", ACCEPT_V4, USER_ID, port, FWP_MATCH_EQUAL, 1, FWP_E_TYPE_MISMATCH},
      {"an account ordered as a number", CONNECT_V4, USER_ID, account, FWP_MATCH_NOT_EQUAL, 1, FWP_E_MATCH_TYPE_MISMATCH},
      {"an account in the absolute form", CONNECT_V4, USER_ID, pointing, FWP_MATCH_EQUAL, 1, FWP_E_INVALID_PARAMETER},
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
  LocalFree(everyone);

  // A transaction is begun once and ended once: the engine refuses an end with none under way,
  // and a second begin inside one.
  EXPECT_EQ(FwpmTransactionCommit0(engine), static_cast<DWORD>(FWP_E_NO_TXN_IN_PROGRESS));
  EXPECT_EQ(FwpmTransactionAbort0(engine), static_cast<DWORD>(FWP_E_NO_TXN_IN_PROGRESS));
  EXPECT_EQ(FwpmTransactionBegin0(engine, 0), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(FwpmTransactionBegin0(engine, 0), static_cast<DWORD>(FWP_E_TXN_IN_PROGRESS));
  EXPECT_EQ(FwpmTransactionAbort0(engine), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(FwpmTransactionCommit0(engine), static_cast<DWORD>(FWP_E_NO_TXN_IN_PROGRESS));
  EXPECT_EQ(FwpmEngineClose0(engine), static_cast<DWORD>(ERROR_SUCCESS));
}

#else

class LinuxLeakGuard : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path file = dir.path() / "simnet.json";
  LeakGuardPlan plan{7, "/run/payload/tavrel/tavrel.exe", "/run/payload/tun2socks/tun2socks.exe", 1080};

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
                               {"/run/payload/tavrel/tavrel.exe", "/run/payload/tun2socks/tun2socks.exe"}, 1080};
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
