/*
 * Joins the pure script builder to the PowerShell runner; a successful run's output is dropped,
 * since the result only carries success or an error.
 */
#include "netconfig/tunnel_interface.h"

#include "netconfig/powershell.h"

namespace nimbra {

std::expected<void, std::string> configure_tunnel_interface(std::string_view adapter_name, std::uint16_t mtu,
                                                           std::span<const std::string> dns_servers) {
  const auto ran = run_powershell_checked(tunnel_interface_script(adapter_name, mtu, dns_servers));
  if (!ran) return std::unexpected(ran.error());
  return {};
}

}  // namespace nimbra
