// Where the window's page comes from and which addresses it may go to. The page is served
// from the program itself under one origin; only that origin may call the core.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::platform {

// Linux: a scheme of our own, which WebKitGTK serves from the program and treats as secure.
inline constexpr const char* PAGE_SCHEME = "nimbra";
inline constexpr std::string_view GTK_PAGE_ORIGIN = "nimbra://app/";
// Windows: https, so that WebView2 gives the page a secure context, under a name in the reserved
// ".invalid" domain, which no resolver ever answers; the window serves every request to it.
inline constexpr std::string_view WEBVIEW2_PAGE_ORIGIN = "https://app.nimbra.invalid/";

// The origin of this system's window, with its closing "/".
std::string_view page_origin();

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
