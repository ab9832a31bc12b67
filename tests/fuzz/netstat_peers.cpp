// netstat's output, read for the engine's TCP peers. The first two bytes pick the engine's ID.
#include "netconfig/bypass_routes.h"
#include "tests/fuzz/answer_checks.h"

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t pid = static_cast<std::uint32_t>(data[0]) << 8 | data[1];
  const std::string_view output(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto peers = parse_engine_tcp_peers(output, pid);
  fuzz::require_listed_addresses(peers, output);
  for (const auto& ip : peers) {
    fuzz::require(!ip.starts_with("127.") && ip != "0.0.0.0", "loopback and unspecified addresses drop out", ip);
    fuzz::require(output.find(std::to_string(pid)) != std::string_view::npos, "a peer comes from a line of the engine");
  }
  return 0;
}
