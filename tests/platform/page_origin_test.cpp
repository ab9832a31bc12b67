#include <gtest/gtest.h>

#include "platform/page_origin.h"
#include "platform/window_shell.h"

namespace nimbra::platform {
namespace {

TEST(PageOrigin, NamesOnlyFilesOfOurOwnOrigin) {
  const struct {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"nimbra://app/index.html", "index.html"},
      {"nimbra://app/assets/app.js?v=1#top", "assets/app.js"},
      {"nimbra://app/", std::nullopt},
      {"nimbra://app/../secret", std::nullopt},
      {"nimbra://app/assets/../index.html", std::nullopt},
      {"nimbra://app/assets//app.js", std::nullopt},
      {"nimbra://app/assets/%2e%2e/x", std::nullopt},
      {"nimbra://app/assets\\app.js", std::nullopt},
      {"nimbra://app.example/index.html", std::nullopt},
      {"nimbra://other/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(page_path_of(c.uri), c.path) << c.uri;
  EXPECT_EQ(page_path_of(page_uri("assets/style.css")), "assets/style.css");
}

TEST(PageOrigin, OnlyOurPageLoadsOutsideLinksGoToTheBrowser) {
  const struct {
    const char* uri;
    Navigation expected;
  } cases[] = {
      {"nimbra://app/index.html", Navigation::page},
      {"https://example.com/", Navigation::outside_link},
      {"HTTP://example.com/a", Navigation::outside_link},
      {"mailto:someone@example.com", Navigation::outside_link},
      {"https:", Navigation::refused},
      {"https:/example.com", Navigation::refused},
      {"nimbra://app.evil/index.html", Navigation::refused},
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
  ASSERT_NE(find_page_file(files, "assets/app.js"), nullptr);
  EXPECT_EQ(find_page_file(files, "assets/app.js")->bytes, "b");
  EXPECT_EQ(find_page_file(files, "app.js"), nullptr);
  EXPECT_EQ(find_page_file(files, "INDEX.HTML"), nullptr);
}

}  // namespace
}  // namespace nimbra::platform
