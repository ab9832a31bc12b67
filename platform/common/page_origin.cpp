#include "platform/page_origin.h"

#include <algorithm>
#include <cctype>

namespace nimbra::platform {

std::string page_uri(std::string_view page_path) { return std::string(page_origin()) + std::string(page_path); }

std::optional<std::string> page_path_of(std::string_view uri) {
  // The whole origin with its "/" must match: another port, user-info or a longer host never does.
  if (!uri.starts_with(page_origin())) return std::nullopt;
  std::string_view path = uri.substr(page_origin().size());
  path = path.substr(0, path.find_first_of("?#"));
  // Segment by segment: no empty, "." or ".." segments and no backslashes or escapes, so a
  // name can only ever match a file of the page as it was built in.
  if (path.empty() || path.find_first_of("\\%") != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  return std::string(path);
}

Navigation classify_navigation(std::string_view uri) {
  if (uri.starts_with(page_origin())) return Navigation::page;
  std::string scheme;
  for (const char c : uri.substr(0, uri.find(':'))) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (uri.find(':') == std::string_view::npos) return Navigation::refused;
  if (scheme == "https" || scheme == "http") {
    const std::string_view rest = uri.substr(scheme.size() + 1);
    return rest.starts_with("//") && rest.size() > 2 ? Navigation::outside_link : Navigation::refused;
  }
  if (scheme == "mailto") return Navigation::outside_link;
  return Navigation::refused;
}

}  // namespace nimbra::platform
