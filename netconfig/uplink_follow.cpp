/*
 * Finds the present default route with one PowerShell run and, when it differs from the recorded
 * one, moves the bypass routes over to it. The script's text answer is parsed into an Uplink,
 * compared with the given WintunRoutes, and turned into a new WintunRoutes that the caller gets
 * back. The input routes are not changed, so the caller must take the returned ones for the next
 * call to compare against the right uplink.
 */
#include "netconfig/uplink_follow.h"

#include <utility>

#include "core/log_journal.h"
#include "netconfig/powershell.h"
#include "netconfig/restore_routes.h"

namespace nimbra {
namespace {

// Thrown by the script and searched for in the run's error, so both sides must use this one text.
constexpr std::string_view kNoDefaultRoute = "No default IPv4 route";

}  // namespace

std::string uplink_script(std::uint32_t tunnel_if_index) {
  return "$r = Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' | Where-Object { $_.ifIndex -ne " +
         std::to_string(tunnel_if_index) +
         " } | Sort-Object RouteMetric,ifMetric | Select-Object -First 1; if ($null -eq $r) { throw '" +
         std::string(kNoDefaultRoute) +
         "' }; Write-Output \"$($r.NextHop)|$($r.ifIndex)\"; Get-NetRoute -AddressFamily IPv4 -InterfaceIndex "
         "$r.ifIndex -ErrorAction SilentlyContinue | Where-Object { $_.DestinationPrefix -like '*/32' -and "
         "$_.NextHop -eq $r.NextHop } | ForEach-Object { $_.DestinationPrefix }";
}

std::expected<Uplink, std::string> parse_uplink_answer(std::string_view answer) {
  const std::size_t end = std::min(answer.find('\n'), answer.size());
  std::string_view first = answer.substr(0, end);
  if (first.ends_with('\r')) first.remove_suffix(1);
  auto route = parse_default_route_answer(first);
  if (!route) return std::unexpected(route.error());
  return Uplink{std::move(*route), parse_existing_bypass_routes(answer.substr(end))};
}

std::expected<UplinkFollowUp, std::string> follow_uplink(const AppState& state, const WintunRoutes& routes,
                                                         const std::set<std::string>& engine_peers,
                                                         const RoutePlanKeeper& keep_plan) {
  const auto answer = run_powershell_checked(uplink_script(routes.adapter_if_index));
  if (!answer) {
    // Having no network is an outcome, not an error.
    if (answer.error().find(kNoDefaultRoute) != std::string::npos) {
      push_log(state, "system", "No default route: the tunnel waits for a network");
      return UplinkFollowUp{UplinkOutcome::no_uplink, routes};
    }
    return std::unexpected(answer.error());
  }
  const auto uplink = parse_uplink_answer(*answer);
  if (!uplink) return std::unexpected(uplink.error());
  const DefaultRoute& now = uplink->route;
  if (now.gateway == routes.gateway && now.if_index == routes.gateway_if_index)
    return UplinkFollowUp{UplinkOutcome::unchanged, routes};

  const std::set<std::string> recorded(routes.bypass_ips.begin(), routes.bypass_ips.end());
  const std::vector<std::string> planned = bypass_list(engine_peers, recorded);
  // A copy, because the removal below still needs the old gateway and index to tell old routes
  // from new ones to the same addresses.
  WintunRoutes next = routes;
  next.gateway = now.gateway;
  next.gateway_if_index = now.if_index;
  next.bypass_ips = bypass_ips_to_record(planned, uplink->existing_bypass);
  if (keep_plan) keep_plan(next);
  for (const std::string& ip : planned) {
    // As at start: a route that cannot be added only means one bypass fewer.
    (void)run_powershell(bypass_add_script(ip, now.if_index, now.gateway));
  }
  // Only the routes this program added go; a user's own route through the old uplink stays.
  for (const std::string& ip : routes.bypass_ips)
    (void)run_powershell(bypass_remove_script(ip, routes.gateway_if_index, routes.gateway));
  if (keep_plan) keep_plan(next);
  push_log(state, "system",
           "Network changed: bypass routes now go through " + now.gateway + " (interface " +
               std::to_string(now.if_index) + ")");
  return UplinkFollowUp{UplinkOutcome::moved, std::move(next)};
}

}  // namespace nimbra
