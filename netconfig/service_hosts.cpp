// The service hosts' addresses through the system resolver (IPv4 only).
#include "netconfig/bypass_routes.h"
#include "platform/net.h"

namespace nimbra {

std::set<std::string> resolve_hosts_ipv4(std::span<const std::string_view> hosts) {
  std::set<std::string> addresses;
  for (const std::string_view host : hosts) {
    auto resolved = platform::resolve_ipv4(host);
    if (!resolved) continue;  // an unresolvable name only means fewer bypass routes
    for (std::string& address : *resolved) addresses.insert(std::move(address));
  }
  return addresses;
}

std::set<std::string> resolve_service_hosts() { return resolve_hosts_ipv4(BYPASS_HOSTS); }

}  // namespace nimbra
