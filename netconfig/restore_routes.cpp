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

std::string bypass_remove_script(std::string_view ip, std::uint32_t gateway_if_index, std::string_view gateway) {
  return "$ErrorActionPreference='SilentlyContinue'; Remove-NetRoute -AddressFamily IPv4 -DestinationPrefix '" +
         ps_single_quoted_content(ip) + "/32' -InterfaceIndex " + std::to_string(gateway_if_index) + " -NextHop '" +
         ps_single_quoted_content(gateway) + "' -Confirm:$false";
}

void restore_system_routes(const AppState& state, std::optional<WintunRoutes> routes) {
  if (!routes) return;
  (void)run_powershell(interface_cleanup_script(routes->adapter_if_index));
  for (const auto& ip : routes->bypass_ips)
    (void)run_powershell(bypass_remove_script(ip, routes->gateway_if_index, routes->gateway));
  push_log(state, "system", "Restored system routes (adapter=" + routes->adapter_name + ")");
  // Given back: the copy kept for a crash has done its job.
  drop_route_record(state);
}

}  // namespace nimbra
