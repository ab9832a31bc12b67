// The default route script's answer: "nexthop|ifIndex".
#include "netconfig/discovery.h"
#include "tests/fuzz/answer_checks.h"

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const auto route = parse_default_route_answer(answer);
  if (!route) {
    fuzz::require_error_text(route.error(), "default route error");
    return 0;
  }
  // The text is written back in front of a bar below, and the parser takes the index from the
  // second piece, so a bar inside the next hop would put the wrong piece in its place.
  fuzz::require(route->gateway.find('|') == std::string::npos, "a next hop holds no bar", route->gateway);
  fuzz::require_text_index_answer(parse_default_route_answer, *route, route->gateway, MAX_GATEWAY_UNITS);
  return 0;
}
