// The uplink script's answer: "nexthop|ifIndex", then the /32 routes through it, one a line.
#include "netconfig/uplink_follow.h"
#include "tests/fuzz/answer_checks.h"

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const auto uplink = parse_uplink_answer(answer);
  if (!uplink) {
    fuzz::require_error_text(uplink.error(), "uplink error");
    return 0;
  }
  fuzz::require(uplink->route.gateway.find('\n') == std::string::npos, "the next hop is of the first line");
  fuzz::require_listed_addresses(uplink->existing_bypass, answer);
  return 0;
}
