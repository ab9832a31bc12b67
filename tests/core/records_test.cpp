/*
 * Checks the JSON form of the launch config in both directions, and the written form of the status
 * and network records. Decoding starts from the built-in defaults, replaces the keys it finds, and
 * answers either a config or an error that names the offending key. Most checks compare whole
 * texts, so a change to key order, to a default or to the wording of a limit error shows up here.
 */
#include <gtest/gtest.h>

#include "core/records.h"

namespace nimbra {
namespace {

TEST(LaunchConfigJson, EmptyObjectDecodesToTheBuiltInDefaults) {
  auto config = launch_config_from_json(Json::object());
  ASSERT_TRUE(config) << config.error();
  // This comparison would hold for whatever defaults the struct has; the literal values below are
  // what pin them.
  EXPECT_EQ(*config, LaunchConfig{});
  EXPECT_TRUE(config->useWintunTunnel);
  EXPECT_EQ(config->roomId, "73918260475132");
  EXPECT_EQ(config->keyHex, "9e21c7a04b58d36f1a02e94c7b35d86f0c4a91e83b51d08f6a19c42e75b03d8e");
  EXPECT_EQ(config->socksPort, 8809);
  EXPECT_EQ(config->mtu, 1500);
  EXPECT_EQ(config->dnsServers, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(config->tunLogLevel, "warn");
  EXPECT_TRUE(config->leakGuard);
  EXPECT_TRUE(config->reconnect);
}

// The limits 0 and 65535 are themselves valid, and an empty room or DNS list is accepted as given.
// "Mtu" holds a text yet causes no error, because keys are case-sensitive and it is just another
// unknown one.
TEST(LaunchConfigJson, KeysAreReadOneByOneAndUnknownOnesSkipped) {
  const auto json = Json::parse(R"({"socksPort":0,"mtu":65535,"roomId":"","Mtu":"x","extra":{"a":[1]},
                                    "dnsServers":[],"useWintunTunnel":false,"tunLogLevel":"debug","leakGuard":false,
                                    "reconnect":false})");
  auto config = launch_config_from_json(json);
  ASSERT_TRUE(config) << config.error();
  // Starts from the defaults, so keyHex, which the input leaves out, is expected to keep its
  // default value.
  LaunchConfig expected;
  expected.socksPort = 0;
  expected.mtu = 65535;
  expected.roomId = "";
  expected.dnsServers = {};
  expected.useWintunTunnel = false;
  expected.tunLogLevel = "debug";
  expected.leakGuard = false;
  expected.reconnect = false;
  EXPECT_EQ(*config, expected);
}

// One row of the rejection table: the input, and the text its error must contain.
struct BadValue {
  const char* json;
  const char* key_named;
};

class LaunchConfigRejects : public testing::TestWithParam<BadValue> {};

TEST_P(LaunchConfigRejects, WrongTypeOrRangeWithTheKeyNamed) {
  auto config = launch_config_from_json(Json::parse(GetParam().json));
  ASSERT_FALSE(config) << GetParam().json;
  EXPECT_NE(config.error().find(GetParam().key_named), std::string::npos) << config.error();
}

// Types are strict and nothing is converted: 8809.0 is refused although its value is whole, and 0
// or 1 does not pass for a bool. A bad list entry is named with its zero-based index, so the 8 in
// second place is `dnsServers[1]`.
INSTANTIATE_TEST_SUITE_P(
    Table, LaunchConfigRejects,
    testing::Values(BadValue{R"({"socksPort":70000})", "socksPort"}, BadValue{R"({"socksPort":65536})", "socksPort"},
                    BadValue{R"({"socksPort":-1})", "socksPort"}, BadValue{R"({"socksPort":8809.5})", "socksPort"},
                    BadValue{R"({"socksPort":8809.0})", "socksPort"}, BadValue{R"({"socksPort":null})", "socksPort"},
                    BadValue{R"({"socksPort":"8809"})", "socksPort"}, BadValue{R"({"mtu":-1500})", "mtu"},
                    BadValue{R"({"useWintunTunnel":"true"})", "useWintunTunnel"},
                    BadValue{R"({"useWintunTunnel":1})", "useWintunTunnel"}, BadValue{R"({"roomId":null})", "roomId"},
                    BadValue{R"({"keyHex":123})", "keyHex"}, BadValue{R"({"dnsServers":"1.1.1.1"})", "dnsServers"},
                    BadValue{R"({"dnsServers":["1.1.1.1",8]})", "dnsServers[1]"},
                    BadValue{R"({"tunLogLevel":["warn"]})", "tunLogLevel"},
                    BadValue{R"({"leakGuard":"false"})", "leakGuard"}, BadValue{R"({"leakGuard":0})", "leakGuard"},
                    BadValue{R"({"reconnect":"true"})", "reconnect"}));

TEST(LaunchConfigJson, NonObjectIsRejected) {
  for (const char* text : {"null", "[]", "\"config\"", "7"}) EXPECT_FALSE(launch_config_from_json(Json::parse(text))) << text;
}

TEST(LaunchConfigJson, WritesKeysInDeclaredOrderAndRoundTrips) {
  LaunchConfig config;
  // A list unlike the default one also shows that decoding replaces the list: appending to the two
  // default servers would break the round trip below.
  config.dnsServers = {"9.9.9.9"};
  const std::string text = to_json(config).dump();
  EXPECT_EQ(text,
            R"({"useWintunTunnel":true,"roomId":"73918260475132","keyHex":"9e21c7a04b58d36f1a02e94c7b35d86f0c4a91e83b51d08f6a19c42e75b03d8e","socksPort":8809,"mtu":1500,"dnsServers":["9.9.9.9"],"tunLogLevel":"warn","leakGuard":true,"reconnect":true})");
  EXPECT_EQ(launch_config_from_json(Json::parse(text)).value(), config);
}

TEST(StatusJson, ProcessIdsAreWrittenAsNullNeverLeftOut) {
  EXPECT_EQ(to_json(StackStatus{}).dump(), R"({"running":false,"tavrelPid":null,"tun2socksPid":null,"reconnecting":false})");
  // 4294967295 is the largest 32-bit unsigned value; passing through a signed 32-bit type would
  // turn it into -1.
  EXPECT_EQ(to_json(StackStatus{true, 4294967295u, 12}).dump(), R"({"running":true,"tavrelPid":4294967295,"tun2socksPid":12,"reconnecting":false})");
  EXPECT_EQ(to_json(StackStatus{true, 7, std::nullopt, true}).dump(), R"({"running":true,"tavrelPid":7,"tun2socksPid":null,"reconnecting":true})");
  EXPECT_EQ(to_json(NetworkSnapshot{}).dump(), R"({"ip":null,"pingMs":null})");
  EXPECT_EQ(to_json(NetworkSnapshot{"2001:db8::1", 1}).dump(), R"({"ip":"2001:db8::1","pingMs":1})");
}

// What reaches a command line or a script is bounded, so that every line stays within Windows'
// 32,767 characters; the error says which key and by how much, without quoting the value whole.
TEST(LaunchConfigJson, TextsAndTheDnsListAreBounded) {
  Json many = Json::object();
  many["dnsServers"] = Json::array();
  for (int i = 0; i < 200000; ++i) many["dnsServers"].push_back("1.1.1.1");
  // Each value here sits exactly on its limit and must pass. The DNS entries are nothing but
  // spaces, so decoding checks their length and not whether they are addresses.
  Json at_bound = Json::object();
  at_bound["roomId"] = std::string(MAX_LAUNCH_TEXT_BYTES, '7');
  at_bound["dnsServers"] = std::vector<std::string>(MAX_DNS_SERVERS, std::string(MAX_DNS_SERVER_BYTES, ' '));
  ASSERT_TRUE(launch_config_from_json(at_bound));

  // Each row breaks one limit, and the error gives the limit and the actual size in place of the
  // value. The key of 50 * 1024 * 1024 characters, for instance, is reported as 52428800 bytes.
  const struct {
    Json value;
    std::string error;
  } cases[] = {
      {many, "`dnsServers`: expected at most 64 entries, got 200000"},
      {Json{{"roomId", std::string(MAX_LAUNCH_TEXT_BYTES + 1, '7')}}, "`roomId`: expected a text of at most 1024 bytes, got 1025 bytes"},
      {Json{{"keyHex", std::string(50 * 1024 * 1024, 'f')}}, "`keyHex`: expected a text of at most 1024 bytes, got 52428800 bytes"},
      {Json{{"tunLogLevel", std::string(2000, 'w')}}, "`tunLogLevel`: expected a text of at most 1024 bytes, got 2000 bytes"},
      {Json{{"dnsServers", {"1.1.1.1", std::string(65, '9')}}}, "`dnsServers[1]`: expected a text of at most 64 bytes, got 65 bytes"},
  };
  for (const auto& c : cases) {
    auto config = launch_config_from_json(c.value);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), c.error);
  }
}

TEST(LaunchConfigJson, AWrongValueIsQuotedShort) {
  auto config = launch_config_from_json(Json{{"mtu", std::vector<int>(10000, 1)}});
  ASSERT_FALSE(config);
  // The quoted value is cut at 80 characters. The opening bracket is one; "1" followed by 39 times
  // ",1" adds 1 + 78 = 79, and the ellipsis comes after them.
  EXPECT_EQ(config.error(), "`mtu`: expected a whole number from 0 to 65535, got array [" + [] {
    std::string s = "1";
    for (int i = 1; i < 40; ++i) s += ",1";
    return s.substr(0, 79);
  }() + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace nimbra
