/*
 * Checks the rules that tie addresses to the built-in page, with tables of addresses and expected
 * answers. One test turns an address into a relative file path, the next sorts addresses into
 * page, outside link or refused, and the last looks a path up in a file table. The tests share no
 * state. Most addresses are built from the running system's own origin, so the same rows hold on
 * either system.
 */
#include <gtest/gtest.h>

#include "platform/page_origin.h"
#include "platform/window_shell.h"

namespace nimbra::platform {
namespace {

// An address under this system's page origin ("nimbra://app/" or "https://app.nimbra.invalid/").
std::string at_origin(std::string_view rest) { return std::string(page_origin()) + std::string(rest); }

// The origin without its closing "/", to build look-alikes from.
std::string origin_stem() { return std::string(page_origin().substr(0, page_origin().size() - 1)); }

// Query and fragment are cut off, so "assets/app.js?v=1#top" gives "assets/app.js". Dot segments,
// doubled slashes, backslashes and percent-encoded dots give no path at all; they are not
// normalised into one.
TEST(PageOrigin, NamesOnlyFilesOfOurOwnOrigin) {
  const struct {
    std::string uri;
    std::optional<std::string> path;
  } cases[] = {
      {at_origin("index.html"), "index.html"},
      {at_origin("assets/app.js?v=1#top"), "assets/app.js"},
      {at_origin(""), std::nullopt},
      {at_origin("../secret"), std::nullopt},
      {at_origin("assets/../index.html"), std::nullopt},
      {at_origin("assets//app.js"), std::nullopt},
      {at_origin("assets/%2e%2e/x"), std::nullopt},
      {at_origin("assets\\app.js"), std::nullopt},
      {origin_stem() + ".example/index.html", std::nullopt},
      {origin_stem() + ":8443/index.html", std::nullopt},
      {"nimbra://other/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(page_path_of(c.uri), c.path) << c.uri;
  // The two functions must agree: what page_uri builds, page_path_of takes back to the same path.
  EXPECT_EQ(page_path_of(page_uri("assets/style.css")), "assets/style.css");
}

TEST(PageOrigin, OnlyOurPageLoadsOutsideLinksGoToTheBrowser) {
  const struct {
    std::string uri;
    Navigation expected;
  } cases[] = {
      {at_origin("index.html"), Navigation::page},
      {"https://example.com/", Navigation::outside_link},
      {"HTTP://example.com/a", Navigation::outside_link},
      {"mailto:someone@example.com", Navigation::outside_link},
      {"https:", Navigation::refused},
      {"https:/example.com", Navigation::refused},
      {"nimbra://app.evil/index.html", Navigation::refused},
      {"nimbra://app/index.html", page_origin() == GTK_PAGE_ORIGIN ? Navigation::page : Navigation::refused},
      {"https://app.nimbra.invalid/index.html",
       page_origin() == WEBVIEW2_PAGE_ORIGIN ? Navigation::page : Navigation::outside_link},
      // Look-alikes of the https origin: another port, user-info, a longer host, plain http.
      {"https://app.nimbra.invalid:444/index.html", Navigation::outside_link},
      {"https://user@app.nimbra.invalid/index.html", Navigation::outside_link},
      {"https://app.nimbra.invalid.example.com/index.html", Navigation::outside_link},
      {"http://app.nimbra.invalid/index.html", Navigation::outside_link},
      {"file:///etc/passwd", Navigation::refused},
      {"data:text/html,<script>1</script>", Navigation::refused},
      {"javascript:alert(1)", Navigation::refused},
      {"about:blank", Navigation::refused},
      {"", Navigation::refused},
      {"index.html", Navigation::refused},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_navigation(c.uri), c.expected) << c.uri;
}

TEST(PageFiles, FindsByExactPath) {
  const PageFile files[] = {{"index.html", "text/html", "a"}, {"assets/app.js", "text/javascript", "b"}};
  // Fatal on null, because the next line dereferences the result.
  ASSERT_NE(find_page_file(files, "assets/app.js"), nullptr);
  EXPECT_EQ(find_page_file(files, "assets/app.js")->bytes, "b");
  // Neither a bare file name nor a different letter case matches.
  EXPECT_EQ(find_page_file(files, "app.js"), nullptr);
  EXPECT_EQ(find_page_file(files, "INDEX.HTML"), nullptr);
}

}  // namespace
}  // namespace nimbra::platform
