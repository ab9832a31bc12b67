/*
 * Builds the scripts that undo a tunnel's network changes and runs them one after another, each in
 * its own PowerShell. The adapter is cleaned up by its index first, then the bypass routes are
 * removed one address at a time. One entry point acts on the index directly and drops the record
 * on disk itself; the other first asks which adapter has the index now and leaves the record to
 * its caller. Both carry a flag that, once false, stays false through the remaining steps.
 */
#include "netconfig/restore_routes.h"

#include "core/log_journal.h"
#include "netconfig/powershell.h"
#include "netconfig/ps_quote.h"
#include "netconfig/route_record_file.h"

namespace nimbra {

std::string interface_cleanup_script(std::uint32_t adapter_if_index) {
  const std::string i = std::to_string(adapter_if_index);
  return "$ErrorActionPreference='SilentlyContinue'; "
         "Get-NetRoute -InterfaceIndex " + i + " -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' | Remove-NetRoute -Confirm:$false; "
         "Get-NetRoute -InterfaceIndex " + i + " -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/1' | Remove-NetRoute -Confirm:$false; "
         "Get-NetRoute -InterfaceIndex " + i + " -AddressFamily IPv4 -DestinationPrefix '128.0.0.0/1' | Remove-NetRoute -Confirm:$false; "
         "Set-DnsClientServerAddress -InterfaceIndex " + i + " -ResetServerAddresses -ErrorAction SilentlyContinue | Out-Null; "
         "Get-NetIPAddress -InterfaceIndex " + i + " -AddressFamily IPv4 | Remove-NetIPAddress -Confirm:$false";
}

// The /32 limits the removal to a single host, and the interface and next hop narrow it further,
// so a route to the same address through another gateway stays.
std::string bypass_remove_script(std::string_view ip, std::uint32_t gateway_if_index, std::string_view gateway) {
  return "$ErrorActionPreference='SilentlyContinue'; Remove-NetRoute -AddressFamily IPv4 -DestinationPrefix '" +
         ps_single_quoted_content(ip) + "/32' -InterfaceIndex " + std::to_string(gateway_if_index) + " -NextHop '" +
         ps_single_quoted_content(gateway) + "' -Confirm:$false";
}

std::string adapter_name_script(std::uint32_t if_index) {
  return "$a = Get-NetAdapter -IncludeHidden -InterfaceIndex " + std::to_string(if_index) +
         " -ErrorAction SilentlyContinue; if ($a) { $a.Name }";
}

namespace {

// The bypass routes one by one; whether PowerShell could be started for each.
bool remove_bypass_routes(const WintunRoutes& routes) {
  bool all_ran = true;
  // The run stands to the left of the "&&" on purpose: with the flag first, one failure would
  // short-circuit the rest and leave their routes in place. The value tells only that PowerShell
  // ran, not that its exit code was 0.
  for (const auto& ip : routes.bypass_ips)
    all_ran = run_powershell(bypass_remove_script(ip, routes.gateway_if_index, routes.gateway)).has_value() && all_ran;
  return all_ran;
}

}  // namespace

void restore_system_routes(const AppState& state, std::optional<WintunRoutes> routes) {
  if (!routes) return;
  bool all_ran = run_powershell(interface_cleanup_script(routes->adapter_if_index)).has_value();
  all_ran = remove_bypass_routes(*routes) && all_ran;
  push_log(state, "system", "Restored system routes (adapter=" + routes->adapter_name + ")");
  // Given back: the copy kept for a crash has done its job. Not if a script could not even start:
  // then the next start tries again.
  if (all_ran) drop_route_record(state);
}

// A failed name query clears the flag, since the adapter may still need its clean-up at a later
// start. A different or missing name does not: the recorded adapter no longer has that index, so
// trying again would gain nothing.
bool restore_recorded_routes(const AppState& state, const WintunRoutes& routes) {
  bool all_ran = true;
  auto name = run_powershell_checked(adapter_name_script(routes.adapter_if_index));
  if (!name) {
    all_ran = false;
    push_log(state, "system", "Cannot tell which adapter has index " + std::to_string(routes.adapter_if_index) +
                                  " (" + name.error() + "); its clean-up is skipped");
  } else if (*name != routes.adapter_name) {
    push_log(state, "system", "Adapter index " + std::to_string(routes.adapter_if_index) + " no longer names " +
                                  routes.adapter_name + " (" + (name->empty() ? "no adapter" : "it names " + *name) +
                                  "); its clean-up is skipped");
  } else {
    all_ran = run_powershell(interface_cleanup_script(routes.adapter_if_index)).has_value();
  }
  // Bypass routes hang on the gateway's interface, not on the tunnel adapter, so they are removed
  // even when the adapter's clean-up was skipped.
  all_ran = remove_bypass_routes(routes) && all_ran;
  push_log(state, "system", "Restored system routes (adapter=" + routes.adapter_name + ")");
  return all_ran;
}

}  // namespace nimbra
