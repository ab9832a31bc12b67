// Bypass scripts, netstat parsing and the bypass list (pure; the runs are in bypass_routes.cpp).
#include <algorithm>
#include <iterator>

#include "core/text.h"
#include "core/utf8_lossy.h"
#include "netconfig/bypass_routes.h"
#include "netconfig/decimal.h"
#include "netconfig/ipv4_text.h"
#include "netconfig/ps_quote.h"

namespace nimbra {
namespace {

// No newline here, because the callers' text has already been cut into lines.
bool is_field_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && is_field_space(line[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && !is_field_space(line[pos])) ++pos;
    // Trailing blanks leave start equal to pos, and the test keeps them from adding an empty
    // field.
    if (pos > start) fields.push_back(line.substr(start, pos - start));
  }
  return fields;
}

// The host of a foreign address "host:port" or "[host]:port"; empty when it has neither form.
std::string_view foreign_host(std::string_view address) {
  // "[::1]:443" gives "::1", which the dotted IPv4 test in parse_engine_tcp_peers then drops.
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    return close == std::string_view::npos ? std::string_view{} : address.substr(1, close - 1);
  }
  const std::size_t colon = address.rfind(':');
  return colon == std::string_view::npos ? std::string_view{} : address.substr(0, colon);
}

}  // namespace

std::set<std::string> parse_engine_tcp_peers(std::string_view netstat_bytes, std::uint32_t engine_pid) {
  // Must outlive the loop, since the lines, fields and hosts below are views into it; only emplace
  // makes a copy.
  const std::string decoded = decode_utf8_lossy(netstat_bytes);
  const std::string_view netstat_output = decoded;
  std::set<std::string> peers;
  std::size_t pos = 0;
  while (pos <= netstat_output.size()) {
    // Clamping npos to the size matters for a last line without a newline: npos + 1 would wrap to
    // 0 and the loop would start over without end.
    const std::size_t end = std::min(netstat_output.find('\n', pos), netstat_output.size());
    const std::string_view line = trim_unicode_white_space(netstat_output.substr(pos, end - pos));
    pos = end + 1;

    if (!line.starts_with("TCP")) continue;
    const auto fields = split_fields(line);
    if (fields.size() < 5) continue;
    const auto pid = parse_u32_decimal(fields.back());
    if (!pid || *pid != engine_pid) continue;
    const std::string_view host = foreign_host(fields[2]);
    if (!is_dotted_ipv4(host) || host.starts_with("127.") || host == "0.0.0.0") continue;
    peers.emplace(host);
  }
  return peers;
}

std::vector<std::string> bypass_list(const std::set<std::string>& engine_peers,
                                     const std::set<std::string>& service_addresses) {
  // std::string orders by unsigned bytes, so both sets are already in byte-wise text order.
  std::vector<std::string> list;
  // set_union needs both inputs sorted the same way, and it writes an address found in both sets
  // once.
  std::ranges::set_union(engine_peers, service_addresses, std::back_inserter(list));
  return list;
}

// The quoting helper supplies only what stands between the single quotes; the literals around it
// write the quotes themselves. ActiveStore keeps the route out of the persistent store, so a
// reboot clears it.
std::string bypass_add_script(std::string_view ip, std::uint32_t gateway_if_index, std::string_view gateway) {
  std::string script = "$ErrorActionPreference='SilentlyContinue'; New-NetRoute -AddressFamily IPv4 -DestinationPrefix '";
  script += ps_single_quoted_content(ip);
  script += "/32' -InterfaceIndex ";
  script += std::to_string(gateway_if_index);
  script += " -NextHop '";
  script += ps_single_quoted_content(gateway);
  script += "' -RouteMetric 1 -PolicyStore ActiveStore | Out-Null";
  return script;
}

// Get-NetRoute reports an error when nothing matches, so errors are silenced and an interface
// without routes simply prints nothing.
std::string existing_bypass_routes_script(std::uint32_t gateway_if_index, std::string_view gateway) {
  return "Get-NetRoute -AddressFamily IPv4 -InterfaceIndex " + std::to_string(gateway_if_index) +
         " -ErrorAction SilentlyContinue | Where-Object { $_.DestinationPrefix -like '*/32' -and $_.NextHop -eq '" +
         ps_single_quoted_content(gateway) + "' } | ForEach-Object { $_.DestinationPrefix }";
}

std::set<std::string> parse_existing_bypass_routes(std::string_view output) {
  const std::string decoded = decode_utf8_lossy(output);
  std::set<std::string> addresses;
  std::size_t pos = 0;
  while (pos < decoded.size()) {
    const std::size_t end = std::min(decoded.find('\n', pos), decoded.size());
    const std::string_view line = trim_unicode_white_space(std::string_view(decoded).substr(pos, end - pos));
    pos = end + 1;
    if (!line.ends_with("/32")) continue;
    const std::string_view host = line.substr(0, line.size() - 3);
    if (is_dotted_ipv4(host)) addresses.emplace(host);
  }
  return addresses;
}

// With A and B planned and B already there, only A is recorded. The planned order is kept, so a
// sorted list without duplicates stays that way, as WintunRoutes expects of bypass_ips.
std::vector<std::string> bypass_ips_to_record(const std::vector<std::string>& planned,
                                              const std::set<std::string>& already_there) {
  std::vector<std::string> out;
  for (const auto& ip : planned)
    if (!already_there.contains(ip)) out.push_back(ip);
  return out;
}

// The two /1 prefixes together cover all of IPv4, and being longer than the default route's /0
// they win over it without replacing it.
const std::string_view ROUTE_LISTING_SCRIPT =
    "Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/1','128.0.0.0/1' | Sort-Object "
    "ifIndex,DestinationPrefix | Select-Object ifIndex,DestinationPrefix,NextHop,RouteMetric | Format-Table "
    "-HideTableHeaders | Out-String";

}  // namespace nimbra
