// Where the window's page comes from and which addresses it may go to. The page is served
// from the program itself under one origin; only that origin may call the core.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::platform {

inline constexpr const char* PAGE_SCHEME = "nimbra";
inline constexpr std::string_view PAGE_ORIGIN_PREFIX = "nimbra://app/";

// The address of a page file, e.g. "nimbra://app/index.html".
std::string page_uri(std::string_view page_path);

// The page file an address of our origin names ("assets/app.js"), without query or fragment;
// nothing for another origin or a path that climbs out of the page's root.
std::optional<std::string> page_path_of(std::string_view uri);

enum class Navigation {
  page,          // our own origin: loads in the window
  outside_link,  // http, https, mailto: opens in the system's browser, never in the window
  refused,       // anything else (file, data, javascript, other schemes): ignored
};
Navigation classify_navigation(std::string_view uri);

}  // namespace nimbra::platform
