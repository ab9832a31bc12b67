// One script makes the Wintun adapter the machine's path for all IPv4 traffic: the tunnel
// address, MTU, a low metric, the two half-range routes and the DNS servers.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace nimbra {

inline constexpr std::string_view TUNNEL_ADDRESS = "198.18.0.1";
inline constexpr std::uint8_t TUNNEL_PREFIX_LENGTH = 15;
inline constexpr std::string_view TUNNEL_NEXT_HOP = "198.18.0.2";  // when an on-link route is refused
inline constexpr std::uint32_t TUNNEL_METRIC = 1;                  // interface metric and split-route metric
inline constexpr std::array<std::string_view, 2> FALLBACK_DNS_SERVERS{"1.1.1.1", "8.8.8.8"};

// The text between the parentheses of the DNS statement's array: the valid dotted IPv4 entries
// (trimmed, first occurrence kept), else the fallback servers, each in single quotes, joined by ",".
std::string tunnel_dns_list(std::span<const std::string> dns_servers);

// The eleven statements joined by "; ". The alias is quoted for each string it lands in.
std::string tunnel_interface_script(std::string_view adapter_name, std::uint16_t mtu,
                                    std::span<const std::string> dns_servers);

// Runs the script (checked run); the run's error comes back unchanged.
std::expected<void, std::string> configure_tunnel_interface(std::string_view adapter_name, std::uint16_t mtu,
                                                           std::span<const std::string> dns_servers);

}  // namespace nimbra
