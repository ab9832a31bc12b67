// What the main screen shows under "IP" and "Ping": the public address from an echo service
// and the time of a TCP handshake with a public host.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace nimbra {

inline constexpr std::chrono::milliseconds ECHO_REQUEST_TIMEOUT{1800};
inline constexpr std::chrono::milliseconds PING_CONNECT_TIMEOUT{1200};
inline constexpr std::string_view PING_HOST = "1.1.1.1";
inline constexpr std::uint16_t PING_PORT = 443;

// Echo services that answer a GET with the caller's address as plain text, asked in this order.
// The last one is reached over IPv4 only.
inline constexpr std::string_view ECHO_ENDPOINTS[] = {
    "https://icanhazip.com/",
    "https://ifconfig.me/ip",
    "https://api.ipify.org/",
};

// Where the probes go. The program uses product_snapshot_targets(); tests point the probes at
// local servers, directly or through the test-hook override (snapshot_test_targets.h).
struct SnapshotTargets {
  std::vector<std::string> echo_urls;
  std::string ping_host;  // empty: no ping
  std::uint16_t ping_port = 0;
  std::filesystem::path pinned_certificate_file;  // empty: the system's trust store
};

SnapshotTargets product_snapshot_targets();

// True for four dotted decimal numbers 0..255 or an IPv6 address in one of its text forms.
bool is_ip_address_text(std::string_view text);

// An echo service's answer body, trimmed of white space, when that is an address; else nothing.
std::optional<std::string> echo_answer_address(std::string_view body);

// The first echo endpoint whose 2xx answer, trimmed of white space, is an address; that text as sent.
std::optional<std::string> probe_public_address(const std::vector<std::string>& echo_urls,
                                                std::chrono::milliseconds timeout,
                                                const std::filesystem::path& pinned_certificate_file = {});

// Whole milliseconds of the first TCP handshake that succeeds, at least 1.
std::optional<std::uint32_t> probe_ping(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout);

// Both probes, one after the other. Never fails: what could not be found is null.
NetworkSnapshot network_snapshot_with(const SnapshotTargets& targets);
NetworkSnapshot network_snapshot();

}  // namespace nimbra
