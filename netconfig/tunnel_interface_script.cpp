// The interface script and its DNS list (pure; the run is in tunnel_interface.cpp).
#include <algorithm>
#include <vector>

#include "core/text.h"
#include "netconfig/ipv4_text.h"
#include "netconfig/ps_quote.h"
#include "netconfig/tunnel_interface.h"

namespace nimbra {
namespace {

// Replaces every "{word}" of `pattern` whose word has a value; other braces are PowerShell's own.
std::string fill(std::string_view pattern, std::span<const std::pair<std::string_view, std::string>> values) {
  // One pass from left to right, and text put in is never scanned again: an adapter named "{mtu}"
  // keeps its braces instead of turning into the MTU.
  std::string out;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    bool replaced = false;
    if (pattern[pos] == '{') {
      for (const auto& [word, value] : values) {
        // The closing brace must follow the word at once, so "{alias_dq}" does not match "alias":
        // the next character there is "_". That makes the order of the values irrelevant. The
        // second substr runs only after the whole word matched, so its start is at most the
        // pattern's size and it cannot throw.
        if (pattern.substr(pos + 1, word.size()) == word && pattern.substr(pos + 1 + word.size(), 1) == "}") {
          out += value;
          // The 2 counts both braces: "{mtu}" moves on by 3 + 2 = 5 characters.
          pos += word.size() + 2;
          replaced = true;
          break;
        }
      }
    }
    // A brace that opens no known word, as in "try { New-NetRoute", is copied like any other
    // character, one at a time, so the loop moves on in either case.
    if (!replaced) out += pattern[pos++];
  }
  return out;
}

// {alias} and {alias_dq} are the same name: {alias} goes to -InterfaceAlias, which takes a wildcard
// pattern inside a single-quoted string; {alias_dq} is netsh's exact name inside a double-quoted one.
constexpr std::array<std::string_view, 11> kStatements{
    "$ErrorActionPreference='Stop'",
    "Get-NetIPAddress -InterfaceAlias '{alias}' -AddressFamily IPv4 -ErrorAction SilentlyContinue | "
    "Remove-NetIPAddress -Confirm:$false -ErrorAction SilentlyContinue",
    "New-NetIPAddress -InterfaceAlias '{alias}' -IPAddress '{address}' -PrefixLength {prefix} -AddressFamily IPv4 "
    "-ErrorAction SilentlyContinue | Out-Null",
    "netsh interface ipv4 set subinterface \"{alias_dq}\" mtu={mtu} store=active | Out-Null",
    "Set-NetIPInterface -InterfaceAlias '{alias}' -AddressFamily IPv4 -AutomaticMetric Disabled -InterfaceMetric "
    "{metric} -ErrorAction SilentlyContinue | Out-Null",
    "Get-NetRoute -InterfaceAlias '{alias}' -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' -ErrorAction "
    "SilentlyContinue | Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue",
    "Get-NetRoute -InterfaceAlias '{alias}' -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/1' -ErrorAction "
    "SilentlyContinue | Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue",
    "Get-NetRoute -InterfaceAlias '{alias}' -AddressFamily IPv4 -DestinationPrefix '128.0.0.0/1' -ErrorAction "
    "SilentlyContinue | Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue",
    "try { New-NetRoute -InterfaceAlias '{alias}' -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/1' -NextHop "
    "'0.0.0.0' -RouteMetric {metric} -PolicyStore ActiveStore -ErrorAction Stop | Out-Null } catch { New-NetRoute "
    "-InterfaceAlias '{alias}' -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/1' -NextHop '{nexthop}' "
    "-RouteMetric {metric} -PolicyStore ActiveStore -ErrorAction Stop | Out-Null }",
    "try { New-NetRoute -InterfaceAlias '{alias}' -AddressFamily IPv4 -DestinationPrefix '128.0.0.0/1' -NextHop "
    "'0.0.0.0' -RouteMetric {metric} -PolicyStore ActiveStore -ErrorAction Stop | Out-Null } catch { New-NetRoute "
    "-InterfaceAlias '{alias}' -AddressFamily IPv4 -DestinationPrefix '128.0.0.0/1' -NextHop '{nexthop}' "
    "-RouteMetric {metric} -PolicyStore ActiveStore -ErrorAction Stop | Out-Null }",
    "Set-DnsClientServerAddress -InterfaceAlias '{alias}' -ServerAddresses @({dns}) -ErrorAction SilentlyContinue "
    "| Out-Null",
};

}  // namespace

std::string tunnel_dns_list(std::span<const std::string> dns_servers) {
  std::vector<std::string_view> kept;
  for (const std::string& entry : dns_servers) {
    const std::string_view address = trim_unicode_white_space(entry);
    // Duplicates are looked for after trimming, and a linear search in a vector keeps the caller's
    // order, which a sorted set would lose.
    if (is_dotted_ipv4(address) && std::ranges::find(kept, address) == kept.end()) kept.push_back(address);
  }
  if (kept.empty()) kept.assign(FALLBACK_DNS_SERVERS.begin(), FALLBACK_DNS_SERVERS.end());

  std::string list;
  for (const std::string_view address : kept) {
    if (!list.empty()) list += ',';
    // Only validated dotted addresses get here, so quoting changes nothing; it is kept for uniformity.
    list.append("'").append(ps_single_quoted_content(address)).append("'");
  }
  return list;
}

std::string tunnel_interface_script(std::string_view adapter_name, std::uint16_t mtu,
                                    std::span<const std::string> dns_servers) {
  // For {alias} the wildcard escape comes first and the quoting second, because PowerShell takes
  // off the quotes before the cmdlet reads the pattern. Most values are bare content that the
  // statement puts in its own quotes where needed; {dns} alone brings its quotes with it, as it
  // stands directly inside @( ).
  const std::array<std::pair<std::string_view, std::string>, 8> values{{
      {"alias", ps_single_quoted_content(ps_wildcard_literal(adapter_name))},
      {"alias_dq", ps_double_quoted_content(adapter_name)},
      {"address", std::string(TUNNEL_ADDRESS)},
      {"prefix", std::to_string(TUNNEL_PREFIX_LENGTH)},
      {"mtu", std::to_string(mtu)},
      {"metric", std::to_string(TUNNEL_METRIC)},
      {"nexthop", std::string(TUNNEL_NEXT_HOP)},
      {"dns", tunnel_dns_list(dns_servers)},
  }};
  std::string script;
  // The array's order is the order of execution: the old address goes before the new one is added,
  // and old split routes go before their replacements, so a second run on the same adapter does
  // not collide with the first.
  for (const std::string_view statement : kStatements) {
    if (!script.empty()) script += "; ";
    script += fill(statement, values);
  }
  return script;
}

}  // namespace nimbra
