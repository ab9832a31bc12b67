// Byte counters of one network interface, as the system keeps them since the interface came up.
// Windows: GetIfEntry2 (InOctets, OutOctets); Linux: the kernel's statistics in /proc/net/dev.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

namespace nimbra::platform {

struct InterfaceTraffic {
  std::uint64_t received_bytes = 0;
  std::uint64_t sent_bytes = 0;
};

// The counters of the interface with this index, or why they cannot be read (an index that names
// no interface included). The text begins with "interface {index}: ".
std::expected<InterfaceTraffic, std::string> interface_traffic(std::uint32_t if_index);

}  // namespace nimbra::platform
