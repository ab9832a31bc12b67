// The link opener: an outside address (http, https, mailto) opens in the system's default
// browser or mail program, never in the window.
#pragma once
#include <string_view>

namespace nimbra::platform {

void open_outside_link(std::string_view uri);

}  // namespace nimbra::platform
