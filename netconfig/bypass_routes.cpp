#include "netconfig/bypass_routes.h"

#include "core/log_journal.h"
#include "core/text.h"
#include "netconfig/discovery.h"
#include "netconfig/powershell.h"
#include "netconfig/tunnel_interface.h"

namespace nimbra {

namespace {

// The /32 routes the user already has through the gateway. Unknown when PowerShell fails: then
// every planned address is taken as ours, as before there was a listing.
std::set<std::string> existing_bypass_routes(const AppState& state, std::uint32_t gateway_if_index,
                                             std::string_view gateway) {
  auto listed = run_powershell_checked(existing_bypass_routes_script(gateway_if_index, gateway));
  if (!listed) {
    push_log(state, "system", "Cannot list the existing bypass routes: " + listed.error());
    return {};
  }
  return parse_existing_bypass_routes(*listed);
}

}  // namespace

std::expected<WintunRoutes, std::string> configure_wintun_routes(const AppState& state, std::uint32_t engine_pid,
                                                                const LaunchConfig& config,
                                                                const RoutePlanKeeper& keep_plan,
                                                                const InterfaceReadyStep& after_interface) {
  const auto route = default_ipv4_route();
  if (!route) return std::unexpected(route.error());
  const auto adapter = find_wintun_adapter();
  if (!adapter) return std::unexpected(adapter.error());
  WintunRoutes plan{adapter->name, adapter->if_index, route->gateway, route->if_index, {}};
  if (keep_plan) keep_plan(plan);
  if (auto configured = configure_tunnel_interface(adapter->name, config.mtu, config.dnsServers); !configured)
    return std::unexpected(configured.error());
  if (after_interface)
    if (auto ready = after_interface(plan); !ready) return std::unexpected(ready.error());

  // Resolved only now, with the adapter's DNS servers and split routes in place.
  std::vector<std::string> bypass = bypass_list(engine_tcp_peers(engine_pid), resolve_service_hosts());
  plan.bypass_ips = bypass_ips_to_record(bypass, existing_bypass_routes(state, route->if_index, route->gateway));
  if (keep_plan) keep_plan(plan);
  for (const std::string& ip : bypass) {
    // One raw run per address; a route that cannot be added only means one bypass fewer.
    (void)run_powershell(bypass_add_script(ip, route->if_index, route->gateway));
  }

  if (const auto listing = run_powershell_checked(ROUTE_LISTING_SCRIPT))
    push_log(state, "system", "Active tunnel routes:\n" + std::string(trim_unicode_white_space(*listing)));
  push_log(state, "system",
           "Configured Wintun routes (adapter=" + adapter->name + ", bypass_ips=" + std::to_string(bypass.size()) + ")");

  return plan;
}

}  // namespace nimbra
