#include <gtest/gtest.h>

#include "netconfig/decimal.h"
#include "netconfig/discovery.h"

namespace nimbra {
namespace {

struct AnswerCase {
  std::string answer;
  std::string text;      // expected text value when ok
  std::uint32_t index;   // expected index when ok
  std::string error;     // expected error suffix after the kind's prefix; empty when ok
};

// Errors are written with "{kind}" standing for the kind's wording; the table runs for both kinds.
const std::vector<AnswerCase> kCases = {
    {"192.168.1.1|12", "192.168.1.1", 12, ""},
    {" 192.168.1.1 \t| 12 ", "192.168.1.1", 12, ""},
    {"192.168.1.1|+12", "192.168.1.1", 12, ""},
    {"192.168.1.1|4294967295", "192.168.1.1", 4294967295u, ""},
    {"192.168.1.1", "", 0, "no index"},
    {"", "", 0, "no index"},
    {"192.168.1.1|", "", 0, "bad index: cannot parse integer from empty string"},
    {"192.168.1.1|  ", "", 0, "bad index: cannot parse integer from empty string"},
    {"192.168.1.1|-1", "", 0, "bad index: invalid digit found in string"},
    {"192.168.1.1|+", "", 0, "bad index: invalid digit found in string"},
    {"192.168.1.1|-", "", 0, "bad index: invalid digit found in string"},
    {"192.168.1.1|1 2", "", 0, "bad index: invalid digit found in string"},
    {"192.168.1.1|0x1F", "", 0, "bad index: invalid digit found in string"},
    {"192.168.1.1|4294967296", "", 0, "bad index: number too large to fit in target type"},
    {"|12", "", 0, "empty text"},
    {"  |12", "", 0, "empty text"},
    {"|x", "", 0, "bad index: invalid digit found in string"},  // the number is checked first
};

std::string expected_error(const std::string& key, bool adapter) {
  if (key == "no index") return adapter ? "wintun parse error (ifIndex)" : "default route parse error (ifIndex)";
  if (key == "empty text") return adapter ? "wintun adapter name is empty" : "default route gateway is empty";
  const std::string reason = key.substr(std::string("bad index: ").size());
  return (adapter ? "wintun ifIndex parse error: " : "default route ifIndex parse error: ") + reason;
}

TEST(DiscoveryAnswer, BothKindsParseTheSameAnswersWithTheirOwnMessages) {
  for (const auto& c : kCases) {
    SCOPED_TRACE("answer: '" + c.answer + "'");
    const auto route = parse_default_route_answer(c.answer);
    const auto adapter = parse_wintun_adapter_answer(c.answer);
    if (c.error.empty()) {
      ASSERT_TRUE(route) << route.error();
      ASSERT_TRUE(adapter) << adapter.error();
      EXPECT_EQ(*route, (DefaultRoute{c.text, c.index}));
      EXPECT_EQ(*adapter, (WintunAdapter{c.text, c.index}));
    } else {
      ASSERT_FALSE(route);
      ASSERT_FALSE(adapter);
      EXPECT_EQ(route.error(), expected_error(c.error, false));
      EXPECT_EQ(adapter.error(), expected_error(c.error, true));
    }
  }
}

// The texts of these answers go into later scripts: held to what Windows allows, in UTF-16 units.
TEST(DiscoveryAnswer, TextsOverTheirBoundAreRefused) {
  std::string name256;
  for (int i = 0; i < 85; ++i) name256 += "\xD0\x96\xF0\x9F\x98\x80";  // Ж one unit, the emoji two
  name256 += "a";
  ASSERT_TRUE(parse_wintun_adapter_answer(name256 + "|5"));
  const auto adapter = parse_wintun_adapter_answer(name256 + "c|5");
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().rfind("wintun adapter name is longer than 256 characters: ", 0), 0u) << adapter.error();
  EXPECT_LT(adapter.error().size(), 400u);

  ASSERT_TRUE(parse_default_route_answer(std::string(64, '1') + "|7"));
  const auto route = parse_default_route_answer(std::string(100000, '1') + "|7");
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error(), "default route gateway is longer than 64 characters: " + std::string(80, '1') + "\xE2\x80\xA6");
}

TEST(DiscoveryAnswer, DefaultRouteIgnoresPiecesAfterTheSecond) {
  EXPECT_EQ(parse_default_route_answer("192.168.1.1|12|7").value(), (DefaultRoute{"192.168.1.1", 12}));
  EXPECT_EQ(parse_default_route_answer("192.168.1.1|12|").value(), (DefaultRoute{"192.168.1.1", 12}));
}

// The script prints name + '|' + index, and only the name is free text: a bar inside the name
// must not let a number written in the name stand in for the adapter's index.
TEST(DiscoveryAnswer, AdapterIndexIsWhatFollowsTheLastBar) {
  EXPECT_EQ(parse_wintun_adapter_answer("evil|5|12").value(), (WintunAdapter{"evil|5", 12}));
  EXPECT_EQ(parse_wintun_adapter_answer("a | b|7").value(), (WintunAdapter{"a | b", 7}));
  EXPECT_EQ(parse_wintun_adapter_answer("|5|").error(), "wintun ifIndex parse error: cannot parse integer from empty string");
}

TEST(Decimal, OverflowAndBadDigitsAreReportedInReadingOrder) {
  EXPECT_EQ(parse_u32_decimal("0").value(), 0u);
  EXPECT_EQ(parse_u32_decimal("007").value(), 7u);
  EXPECT_EQ(parse_u32_decimal("99999999999x").error(), "number too large to fit in target type");
  EXPECT_EQ(parse_u32_decimal("x99999999999").error(), "invalid digit found in string");
  EXPECT_EQ(parse_u32_decimal("++1").error(), "invalid digit found in string");
  EXPECT_EQ(parse_u32_decimal("-0").error(), "invalid digit found in string");
}

}  // namespace
}  // namespace nimbra
