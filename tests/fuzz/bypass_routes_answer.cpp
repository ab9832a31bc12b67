// The listing of the /32 routes already through the gateway: one prefix a line.
#include "netconfig/bypass_routes.h"
#include "tests/fuzz/answer_checks.h"

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  const auto addresses = parse_existing_bypass_routes(listing);
  fuzz::require_listed_addresses(addresses, listing);
  for (const auto& ip : addresses)
    fuzz::require(listing.find(ip + "/32") != std::string_view::npos, "a listed address came as a /32 prefix", ip);
  return 0;
}
