/*
 * Gathers one network snapshot by running two blocking probes in turn on the calling thread: an
 * HTTPS request for the public address, then a timed TCP connect. A probe reports failure as an
 * empty optional, so one that finds nothing does not disturb the other's result. Targets travel as
 * plain values and nothing is kept between calls; network_snapshot picks the test or product
 * targets anew each time.
 */
#include "probes/network_snapshot.h"

#include <algorithm>
#include <limits>

#include "core/text.h"
#include "platform/https.h"
#include "platform/net.h"
#include "probes/snapshot_test_targets.h"

namespace nimbra {

SnapshotTargets product_snapshot_targets() {
  SnapshotTargets targets;
  for (const auto url : ECHO_ENDPOINTS) targets.echo_urls.emplace_back(url);
  targets.ping_host = PING_HOST;
  targets.ping_port = PING_PORT;
  return targets;
}

std::optional<std::string> echo_answer_address(std::string_view body) {
  const std::string_view answer = trim_unicode_white_space(body);
  if (!is_ip_address_text(answer)) return std::nullopt;
  return std::string(answer);
}

std::optional<std::string> probe_public_address(const std::vector<std::string>& echo_urls,
                                                std::chrono::milliseconds timeout,
                                                const std::filesystem::path& pinned_certificate_file) {
  auto client = platform::make_https_client({timeout, pinned_certificate_file});
  if (!client) return std::nullopt;
  for (const auto& url : echo_urls) {
    auto response = client->get(url);
    // A failed request or a status such as 503 moves on to the next service, and so does a 2xx
    // body that is not an address, such as an HTML page.
    if (!response || response->status < 200 || response->status > 299) continue;
    if (auto address = echo_answer_address(response->body)) return address;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> probe_ping(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout) {
  std::vector<std::string> addresses;
  if (is_ip_address_text(host)) {
    addresses.emplace_back(host);  // a literal is its own answer, no name query
  } else if (auto resolved = platform::resolve_ipv4(host)) {
    addresses = std::move(*resolved);
  }
  for (const auto& address : addresses) {
    // The clock restarts for each address, so neither the name query nor an earlier failed connect
    // counts towards the reported time.
    const auto started = std::chrono::steady_clock::now();
    if (!platform::tcp_connect(address, port, timeout)) continue;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The cast drops fractions, so a 0.4 ms handshake counts as 0 and is raised to 1; the upper
    // bound keeps the narrowing below lossless.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(elapsed.count(), 1, std::numeric_limits<std::uint32_t>::max());
    return static_cast<std::uint32_t>(ms);
  }
  return std::nullopt;
}

NetworkSnapshot network_snapshot_with(const SnapshotTargets& targets) {
  NetworkSnapshot snapshot;
  snapshot.ip = probe_public_address(targets.echo_urls, ECHO_REQUEST_TIMEOUT, targets.pinned_certificate_file);
  if (!targets.ping_host.empty()) snapshot.pingMs = probe_ping(targets.ping_host, targets.ping_port, PING_CONNECT_TIMEOUT);
  return snapshot;
}

NetworkSnapshot network_snapshot() {
  // Test runs (test-hook builds only) point the probes at local servers.
  if (auto for_tests = test_snapshot_targets()) return network_snapshot_with(*for_tests);
  return network_snapshot_with(product_snapshot_targets());
}

}  // namespace nimbra
