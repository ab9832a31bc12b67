#include <gtest/gtest.h>

#include "core/commands.h"
#include "core/text.h"

namespace nimbra {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(QuoteInput, KeepsShortInputAndCutsLongInputAtEightyCharacters) {
  const std::string cyrillic80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xD0\x96";  // Ж, two bytes
    return s;
  }();
  // 80 four-byte characters fill the whole prefix the quote decodes: what follows them shows only
  // in the input's length.
  const std::string emoji80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xF0\x9F\x98\x80";  // four bytes each
    return s;
  }();
  const struct {
    std::string input;
    std::string quoted;
  } cases[] = {
      {"", ""},
      {"stack_status", "stack_status"},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::string(80, 'a') + kEllipsis},
      {cyrillic80, cyrillic80},                                  // 160 bytes, 80 characters: whole
      {cyrillic80 + "x", cyrillic80 + kEllipsis},                // never cut inside a character
      {emoji80, emoji80},
      {emoji80 + "x", emoji80 + kEllipsis},
      {std::string(79, 'a') + "\xF0\x9F\x98\x80" + "b", std::string(79, 'a') + "\xF0\x9F\x98\x80" + kEllipsis},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},                 // the quote is always valid UTF-8
      {std::string(400, '\xFF'), [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "\xEF\xBF\xBD";
         return s + "\xE2\x80\xA6";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_input(c.input), c.quoted) << c.input.size() << " bytes";
}

TEST(QuoteInput, AParserMessageKeepsItsWordsAndLosesTheLongToken) {
  const std::string digits(100000, '7');
  const std::string message = "[json.exception.out_of_range.406] number overflow parsing '" + digits + "'";
  EXPECT_EQ(shorten_parser_message(message),
            "[json.exception.out_of_range.406] number overflow parsing '" + std::string(80, '7') + kEllipsis + "'");
  const std::string read = "syntax error while parsing value - invalid literal; last read: '" + std::string(90, 'x') + "'";
  EXPECT_EQ(shorten_parser_message(read),
            "syntax error while parsing value - invalid literal; last read: '" + std::string(80, 'x') + kEllipsis + "'");
  EXPECT_EQ(shorten_parser_message("unexpected end of input"), "unexpected end of input");
}

TEST(QuoteInput, Utf16LengthCountsAsWindowsDoes) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("tavrel"), 6u);
  EXPECT_EQ(utf16_length("\xD0\x96\xE2\x82\xAC"), 2u);   // Ж €: one unit each
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);       // beyond U+FFFF: a surrogate pair
  EXPECT_EQ(utf16_length("\xFF\xFE"), 2u);               // each bad byte becomes one U+FFFD
}

// The dispatch names what it refused, and a 50 MB command name comes back as 80 characters.
TEST(QuoteInput, AHugeUnknownCommandIsQuotedShort) {
  const CommandTable table;
  const CommandEnv env;
  const std::string name(50 * 1024 * 1024, 'z');
  auto answer = invoke_and_wait(table, env, name, Json::object());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "unknown command: " + std::string(80, 'z') + kEllipsis);
}

}  // namespace
}  // namespace nimbra
