/*
 * Each lookup sends its script through the checked PowerShell run and hands the trimmed answer to
 * its parser, so run errors and parse errors both reach the caller as text.
 */
#include "netconfig/discovery.h"

#include "netconfig/powershell.h"

namespace nimbra {

std::expected<DefaultRoute, std::string> default_ipv4_route() {
  const auto answer = run_powershell_checked(DEFAULT_ROUTE_SCRIPT);
  if (!answer) return std::unexpected(answer.error());
  return parse_default_route_answer(*answer);
}

std::expected<WintunAdapter, std::string> find_wintun_adapter() {
  const auto answer = run_powershell_checked(wintun_adapter_script(WINTUN_ADAPTER_NAME));
  if (!answer) return std::unexpected(answer.error());
  return parse_wintun_adapter_answer(*answer);
}

}  // namespace nimbra
