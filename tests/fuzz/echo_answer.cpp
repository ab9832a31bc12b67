// The public-address service's answer body, as the network snapshot reads it from the internet.
// The system's own address reader is the reference.
#include "core/text.h"
#include "probes/network_snapshot.h"
#include "tests/fuzz/fuzz_support.h"

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto address = echo_answer_address(body);
  const std::string trimmed(trim_unicode_white_space(body));
  const bool system_reads = trimmed.find('\0') == std::string::npos &&
                            (fuzz::system_reads_ipv4(trimmed) || fuzz::system_reads_ipv6(trimmed));
  fuzz::require(address.has_value() == system_reads, address ? "an address the system does not read was taken"
                                                             : "an address the system reads was refused",
                trimmed);
  if (address) fuzz::require(*address == trimmed, "the address is the trimmed answer as sent", *address);
  return 0;
}
