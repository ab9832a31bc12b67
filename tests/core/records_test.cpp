#include <gtest/gtest.h>

#include "core/records.h"

namespace nimbra {
namespace {

TEST(LaunchConfigJson, EmptyObjectDecodesToTheBuiltInDefaults) {
  auto config = launch_config_from_json(Json::object());
  ASSERT_TRUE(config) << config.error();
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

TEST(LaunchConfigJson, KeysAreReadOneByOneAndUnknownOnesSkipped) {
  const auto json = Json::parse(R"({"socksPort":0,"mtu":65535,"roomId":"","Mtu":"x","extra":{"a":[1]},
                                    "dnsServers":[],"useWintunTunnel":false,"tunLogLevel":"debug","leakGuard":false,
                                    "reconnect":false})");
  auto config = launch_config_from_json(json);
  ASSERT_TRUE(config) << config.error();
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
  config.dnsServers = {"9.9.9.9"};
  const std::string text = to_json(config).dump();
  EXPECT_EQ(text,
            R"({"useWintunTunnel":true,"roomId":"73918260475132","keyHex":"9e21c7a04b58d36f1a02e94c7b35d86f0c4a91e83b51d08f6a19c42e75b03d8e","socksPort":8809,"mtu":1500,"dnsServers":["9.9.9.9"],"tunLogLevel":"warn","leakGuard":true,"reconnect":true})");
  EXPECT_EQ(launch_config_from_json(Json::parse(text)).value(), config);
}

TEST(StatusJson, ProcessIdsAreWrittenAsNullNeverLeftOut) {
  EXPECT_EQ(to_json(StackStatus{}).dump(), R"({"running":false,"tavrelPid":null,"tun2socksPid":null,"reconnecting":false})");
  EXPECT_EQ(to_json(StackStatus{true, 4294967295u, 12}).dump(), R"({"running":true,"tavrelPid":4294967295,"tun2socksPid":12,"reconnecting":false})");
  EXPECT_EQ(to_json(StackStatus{true, 7, std::nullopt, true}).dump(), R"({"running":true,"tavrelPid":7,"tun2socksPid":null,"reconnecting":true})");
  EXPECT_EQ(to_json(NetworkSnapshot{}).dump(), R"({"ip":null,"pingMs":null})");
  EXPECT_EQ(to_json(NetworkSnapshot{"2001:db8::1", 1}).dump(), R"({"ip":"2001:db8::1","pingMs":1})");
}

}  // namespace
}  // namespace nimbra
