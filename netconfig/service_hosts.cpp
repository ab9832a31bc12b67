// The service hosts' addresses through the system resolver (IPv4 only).
#include <cstdlib>
#include <vector>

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

std::set<std::string> resolve_service_hosts() {
#if NIMBRA_TEST_HOOKS
  // Test runs name their own hosts (comma-separated), so starting a stack in a test never sends a
  // lookup of the real service off the machine. Only test-hook builds read the variable.
  if (const char* names = std::getenv("NIMBRA_TEST_SERVICE_HOSTS"); names && *names) {
    std::vector<std::string_view> hosts;
    for (std::string_view rest = names; !rest.empty();) {
      const auto comma = rest.find(',');
      if (const auto name = rest.substr(0, comma); !name.empty()) hosts.push_back(name);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return resolve_hosts_ipv4(hosts);
  }
#endif
  return resolve_hosts_ipv4(BYPASS_HOSTS);
}

}  // namespace nimbra
