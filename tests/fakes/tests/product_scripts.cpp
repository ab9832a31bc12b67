/*
 * Builds the exact PowerShell texts that the tests run, with no state and no execution of its own.
 * Three quoting helpers turn a name into the form each place in a script needs, and the script
 * builders join fixed text with their arguments as given, so quoting is up to the caller.
 * interface_script_for does that quoting for the interface script. The texts are matched strictly
 * by the simulated PowerShell, so even a changed space matters.
 */
#include "tests/fakes/tests/product_scripts.h"

namespace nimbra::test {

// Returns the complete literal, quotes included, with every inner single quote doubled: it's
// becomes 'it''s'. PowerShell also accepts the typographic quotes U+2018 to U+201B as single
// quotes, so they are doubled as well.
std::string ps_single_quoted(const std::string& value) {
  std::string out = "'";
  for (std::size_t i = 0; i < value.size(); ++i) {
    // In UTF-8 those four characters are the bytes E2 80 followed by 98 to 9B. The length test
    // must come before value[i + 2] is read, for a value that ends in the middle of a sequence.
    const bool typographic = value.compare(i, 2, "\xE2\x80") == 0 && i + 2 < value.size() &&
                             static_cast<unsigned char>(value[i + 2]) >= 0x98 &&
                             static_cast<unsigned char>(value[i + 2]) <= 0x9B;
    if (value[i] == '\'') out += "''";
    else if (typographic) {
      out += value.substr(i, 3) + value.substr(i, 3);
      // Skips the two remaining bytes of the character; the loop's own step passes the first.
      i += 2;
    } else out += value[i];
  }
  return out + "'";
}

// Puts a backtick before each wildcard character, so "Wi-Fi [2]" becomes "Wi-Fi `[2`]" and matches
// only itself. The backtick is escaped too, since in a pattern it would swallow the next
// character's meaning.
std::string ps_wildcard_escaped(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '`' || c == '*' || c == '?' || c == '[' || c == ']') out += '`';
    out += c;
  }
  return out;
}

// Returns only the inside of the literal; the caller writes the surrounding quotes. The backtick
// keeps $env:PATH from being expanded and a double quote from ending the string.
std::string ps_double_quoted_body(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '`' || c == '$' || c == '"') out += '`';
    out += c;
  }
  return out;
}

std::string admin_check_script() {
  return "[bool](([Security.Principal.WindowsPrincipal] [Security.Principal.WindowsIdentity]::GetCurrent())."
         "IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator))";
}

std::string default_route_script() {
  return "$r = Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric,ifMetric | "
         "Select-Object -First 1; if ($null -eq $r) { throw 'No default IPv4 route' }; Write-Output "
         "\"$($r.NextHop)|$($r.ifIndex)\"";
}

// Expects a finished literal with its quotes. The script looks for the name up to 80 times with
// pauses of 250 ms, about 20 seconds, and tries the description once only after that. Sorting
// upwards and taking the last gives the highest index.
std::string adapter_discovery_script(const std::string& quoted_name) {
  return "$a = $null; for($i=0; $i -lt 80; $i++) { $a = Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue "
         "| Where-Object { $_.Name -eq " +
         quoted_name +
         " } | Sort-Object ifIndex | Select-Object -Last 1; if ($null "
         "-ne $a) { break }; Start-Sleep -Milliseconds 250 }; if ($null -eq $a) { $a = Get-NetAdapter -IncludeHidden "
         "-ErrorAction SilentlyContinue | Where-Object { $_.InterfaceDescription -like '*Wintun*' } | Sort-Object "
         "ifIndex | Select-Object -Last 1 }; if ($null -eq $a) { $dump = Get-NetAdapter "
         "-IncludeHidden -ErrorAction SilentlyContinue | Select-Object Name,InterfaceDescription,Status,ifIndex | "
         "Format-Table -HideTableHeaders | Out-String; throw ('Wintun adapter not found. Current adapters:' + "
         "[Environment]::NewLine + $dump) }; Write-Output ($a.Name + '|' + $a.ifIndex)";
}

// The alias comes in twice because it is used in two syntaxes: `a` is a whole quoted pattern for
// the cmdlets, `alias_dq` the bare inside of netsh's double quotes. `dns` is a comma-separated
// list of quoted addresses.
std::string interface_script(const std::string& a, const std::string& alias_dq, std::uint32_t mtu,
                             const std::string& dns) {
  auto route = [&](const std::string& prefix) {
    return "Get-NetRoute -InterfaceAlias " + a + " -AddressFamily IPv4 -DestinationPrefix '" + prefix +
           "' -ErrorAction SilentlyContinue | Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue";
  };
  // Two /1 routes together cover all IPv4 addresses and are more specific than a /0, so they win
  // over the existing default route without removing it.
  auto split = [&](const std::string& prefix) {
    auto add = [&](const std::string& hop) {
      // A cmdlet error normally doesn't end a statement; -ErrorAction Stop is what makes it reach
      // the catch.
      return "New-NetRoute -InterfaceAlias " + a + " -AddressFamily IPv4 -DestinationPrefix '" + prefix +
             "' -NextHop '" + hop + "' -RouteMetric 1 -PolicyStore ActiveStore -ErrorAction Stop | Out-Null";
    };
    return "try { " + add("0.0.0.0") + " } catch { " + add("198.18.0.2") + " }";
  };
  // The order matters: old addresses and routes go before new ones are added, because an entry
  // that already exists would make the add fail.
  const std::vector<std::string> statements = {
      "$ErrorActionPreference='Stop'",
      "Get-NetIPAddress -InterfaceAlias " + a +
          " -AddressFamily IPv4 -ErrorAction SilentlyContinue | Remove-NetIPAddress -Confirm:$false -ErrorAction "
          "SilentlyContinue",
      "New-NetIPAddress -InterfaceAlias " + a +
          " -IPAddress '198.18.0.1' -PrefixLength 15 -AddressFamily IPv4 -ErrorAction SilentlyContinue | Out-Null",
      "netsh interface ipv4 set subinterface \"" + alias_dq + "\" mtu=" + std::to_string(mtu) +
          " store=active | Out-Null",
      "Set-NetIPInterface -InterfaceAlias " + a +
          " -AddressFamily IPv4 -AutomaticMetric Disabled -InterfaceMetric 1 -ErrorAction SilentlyContinue | Out-Null",
      route("0.0.0.0/0"),
      route("0.0.0.0/1"),
      route("128.0.0.0/1"),
      split("0.0.0.0/1"),
      split("128.0.0.0/1"),
      "Set-DnsClientServerAddress -InterfaceAlias " + a + " -ServerAddresses @(" + dns +
          ") -ErrorAction SilentlyContinue | Out-Null",
  };
  std::string out;
  for (std::size_t i = 0; i < statements.size(); ++i) out += (i ? "; " : "") + statements[i];
  return out;
}

std::string interface_script_for(const std::string& name, std::uint32_t mtu, const std::string& dns_list) {
  // Escape first, then quote: the quoting is undone when PowerShell reads the string, and the
  // wildcard escapes when the cmdlet matches it. The netsh name is no pattern, so it gets no
  // wildcard escapes.
  return interface_script(ps_single_quoted(ps_wildcard_escaped(name)), ps_double_quoted_body(name), mtu, dns_list);
}

// A /32 is more specific than the tunnel's /1 routes, so traffic to this one address keeps using
// the given gateway. Errors are silenced, so adding a route twice does not stop the script.
std::string bypass_add_script(const std::string& ip, std::uint32_t if_index, const std::string& gateway) {
  return "$ErrorActionPreference='SilentlyContinue'; New-NetRoute -AddressFamily IPv4 -DestinationPrefix '" + ip +
         "/32' -InterfaceIndex " + std::to_string(if_index) + " -NextHop '" + gateway +
         "' -RouteMetric 1 -PolicyStore ActiveStore | Out-Null";
}

std::string route_listing_script() {
  return "Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/1','128.0.0.0/1' | Sort-Object "
         "ifIndex,DestinationPrefix | Select-Object ifIndex,DestinationPrefix,NextHop,RouteMetric | Format-Table "
         "-HideTableHeaders | Out-String";
}

// Works by interface index, so no name needs quoting. It touches only the default and split
// prefixes, the DNS servers and the IPv4 addresses of that interface.
std::string interface_cleanup_script(std::uint32_t if_index) {
  const auto i = std::to_string(if_index);
  return "$ErrorActionPreference='SilentlyContinue'; Get-NetRoute -InterfaceIndex " + i +
         " -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' | Remove-NetRoute -Confirm:$false; Get-NetRoute "
         "-InterfaceIndex " + i +
         " -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/1' | Remove-NetRoute -Confirm:$false; Get-NetRoute "
         "-InterfaceIndex " + i +
         " -AddressFamily IPv4 -DestinationPrefix '128.0.0.0/1' | Remove-NetRoute -Confirm:$false; "
         "Set-DnsClientServerAddress -InterfaceIndex " + i +
         " -ResetServerAddresses -ErrorAction SilentlyContinue | Out-Null; Get-NetIPAddress -InterfaceIndex " + i +
         " -AddressFamily IPv4 | Remove-NetIPAddress -Confirm:$false";
}

// Names the destination, interface and next hop together, so another route to the same address is
// left alone.
std::string bypass_remove_script(const std::string& ip, std::uint32_t if_index, const std::string& gateway) {
  return "$ErrorActionPreference='SilentlyContinue'; Remove-NetRoute -AddressFamily IPv4 -DestinationPrefix '" + ip +
         "/32' -InterfaceIndex " + std::to_string(if_index) + " -NextHop '" + gateway + "' -Confirm:$false";
}

}  // namespace nimbra::test
