// Where IPv4 traffic leaves the machine today, and which adapter tun2socks created: two
// questions to PowerShell with one fixed script each, answered in one line "text|index".
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nimbra {

// The device name tun2socks is told to give its adapter, and the name discovery looks for.
inline constexpr std::string_view WINTUN_ADAPTER_NAME = "tavrel";

struct DefaultRoute {
  std::string gateway;  // next hop exactly as PowerShell prints it, trimmed; never empty
  std::uint32_t if_index = 0;

  bool operator==(const DefaultRoute&) const = default;
};

struct WintunAdapter {
  std::string name;  // used as the interface alias in every later script; never empty
  std::uint32_t if_index = 0;

  bool operator==(const WintunAdapter&) const = default;
};

// The IPv4 route to 0.0.0.0/0 with the lowest route metric (ties: lowest interface metric),
// printed as "nexthop|ifIndex"; throws "No default IPv4 route" when there is none.
extern const std::string_view DEFAULT_ROUTE_SCRIPT;

// Looks up to 80 times, 250 ms apart, for an adapter named `adapter_name` or described as Wintun;
// prints "name|ifIndex" of the highest index, else throws with a table of all adapters.
std::string wintun_adapter_script(std::string_view adapter_name);

// Bounds of the answers' texts, which later scripts carry: an adapter's name lands in the interface
// script eleven times, so it is held to the 256 characters Windows allows an interface alias; a next
// hop is an address. Counted in UTF-16 code units, as Windows counts.
inline constexpr std::size_t MAX_ADAPTER_NAME_UNITS = 256;
inline constexpr std::size_t MAX_GATEWAY_UNITS = 64;

// The one-line answers. The number is checked before the text, so "|x" is an index error.
std::expected<DefaultRoute, std::string> parse_default_route_answer(std::string_view answer);
std::expected<WintunAdapter, std::string> parse_wintun_adapter_answer(std::string_view answer);

// Run the scripts (checked run) and parse the answer; a failed run's error comes back unchanged.
std::expected<DefaultRoute, std::string> default_ipv4_route();
std::expected<WintunAdapter, std::string> find_wintun_adapter();

}  // namespace nimbra
