// TCP reachability and name resolution, on both systems through asio.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::platform {

// Opens a TCP connection to a numeric IPv4/IPv6 address and port, waiting at most `timeout`, and
// closes it again at once. Answers how long the connect took, or why it failed ("timed out" on time-out).
std::expected<std::chrono::steady_clock::duration, std::string> tcp_connect(std::string_view ip, std::uint16_t port,
                                                                            std::chrono::milliseconds timeout);

// The system resolver's IPv4 addresses for a host name, dotted decimal, in the resolver's order.
std::expected<std::vector<std::string>, std::string> resolve_ipv4(std::string_view host);

}  // namespace nimbra::platform
