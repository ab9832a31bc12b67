// The route record left on disk, as the next start reads it to give routes back.
#include "netconfig/discovery.h"
#include "netconfig/route_record_file.h"
#include "core/text.h"
#include "tests/fuzz/fuzz_support.h"

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = decode_route_record(text);
  if (!record) {
    fuzz::require_error_text(record.error(), "route record error");
    return 0;
  }
  // These texts come from a file on disk, so the system's own reader judges them and not the
  // decoder under test.
  fuzz::require(fuzz::system_reads_ipv4(record->routes.gateway), "the gateway is an IPv4 address", record->routes.gateway);
  for (const auto& ip : record->routes.bypass_ips)
    fuzz::require(fuzz::system_reads_ipv4(ip), "every bypass address is an IPv4 address", ip);
  fuzz::require(utf16_length(record->routes.adapter_name) <= MAX_ADAPTER_NAME_UNITS, "the adapter name is bounded");
  // The comparison starts from the program's own encoding; the input is not held to it, since
  // other bytes may decode to the same record.
  const std::string encoded = encode_route_record(*record);
  const auto again = decode_route_record(encoded);
  fuzz::require(again.has_value(), "an encoded record decodes", encoded);
  fuzz::require(*again == *record, "an encoded record decodes to the same record", encoded);
  // Equal records must also give equal bytes, which would show a difference that the record's
  // comparison does not look at.
  fuzz::require(encode_route_record(*again) == encoded, "encoding is stable", encoded);
  return 0;
}
