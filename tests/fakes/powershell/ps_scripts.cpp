/*
 * Answers a fixed set of PowerShell scripts by editing a simulated network kept in a state file.
 * run_script compares the text with the templates in turn, takes the hole values from the one that
 * fits, and passes them to the handler apply_for gives for its kind. The handler changes State
 * inside simnet::update and builds the exit code and console text. Adapter discovery needs several
 * updates with pauses between them, so it runs after that first update. A failure listed in the
 * state replaces the handler, and the outcome is logged in an update of its own.
 */
#include "tests/fakes/powershell/ps_scripts.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "tests/fakes/common/fake_io.h"
#include "tests/fakes/simnet/simnet.h"

namespace nimbra::fakes {
namespace {

using simnet::Adapter;
using simnet::Route;
using simnet::State;
namespace kind = simnet::kind;

// The separator goes before each part but the first, so nothing trails the last statement.
// match_template rejects text left over at the end, which makes this matter.
std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

// Builds the text the interface script must equal, character for character, outside its holes.
// alias and metric occur several times, and match_template demands one value for each repeated
// name. interface_config mirrors these statements by hand, so a change to the steps here needs the
// same change there.
std::string interface_config_template() {
  const std::string on_alias = "-InterfaceAlias '<sq:alias>' -AddressFamily IPv4";
  auto remove_routes = [&](const char* prefix) {
    return "Get-NetRoute " + on_alias + " -DestinationPrefix '" + prefix +
           "' -ErrorAction SilentlyContinue | Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue";
  };
  auto new_route = [&](const char* prefix, const char* next_hop) {
    return "New-NetRoute " + on_alias + " -DestinationPrefix '" + prefix + "' -NextHop '" + next_hop +
           "' -RouteMetric <int:metric> -PolicyStore ActiveStore -ErrorAction Stop | Out-Null";
  };
  auto split_route = [&](const char* prefix) {
    return "try { " + new_route(prefix, "0.0.0.0") + " } catch { " + new_route(prefix, "<sq:nexthop>") + " }";
  };
  return join(
      {
          "$ErrorActionPreference='Stop'",
          "Get-NetIPAddress " + on_alias +
              " -ErrorAction SilentlyContinue | Remove-NetIPAddress -Confirm:$false -ErrorAction SilentlyContinue",
          "New-NetIPAddress -InterfaceAlias '<sq:alias>' -IPAddress '<sq:address>' -PrefixLength <int:prefix> "
          "-AddressFamily IPv4 -ErrorAction SilentlyContinue | Out-Null",
          "netsh interface ipv4 set subinterface \"<dq:netsh_alias>\" mtu=<int:mtu> store=active | Out-Null",
          "Set-NetIPInterface " + on_alias +
              " -AutomaticMetric Disabled -InterfaceMetric <int:metric> -ErrorAction SilentlyContinue | Out-Null",
          remove_routes("0.0.0.0/0"),
          remove_routes("0.0.0.0/1"),
          remove_routes("128.0.0.0/1"),
          split_route("0.0.0.0/1"),
          split_route("128.0.0.0/1"),
          "Set-DnsClientServerAddress -InterfaceAlias '<sq:alias>' -ServerAddresses @(<sqlist:dns>) "
          "-ErrorAction SilentlyContinue | Out-Null",
      },
      "; ");
}

// Works by interface index where the configuration script works by alias. The preference set in
// the first statement keeps a missing route or address from stopping the ones after it, which is
// why interface_cleanup has no failing path.
std::string cleanup_template() {
  auto remove_routes = [](const char* prefix) {
    return std::string("Get-NetRoute -InterfaceIndex <int:ifindex> -AddressFamily IPv4 -DestinationPrefix '") +
           prefix + "' | Remove-NetRoute -Confirm:$false";
  };
  return "$ErrorActionPreference='SilentlyContinue'; " + remove_routes("0.0.0.0/0") + "; " +
         remove_routes("0.0.0.0/1") + "; " + remove_routes("128.0.0.0/1") +
         "; Set-DnsClientServerAddress -InterfaceIndex <int:ifindex> -ResetServerAddresses -ErrorAction "
         "SilentlyContinue | Out-Null; Get-NetIPAddress -InterfaceIndex <int:ifindex> -AddressFamily IPv4 | "
         "Remove-NetIPAddress -Confirm:$false";
}

// ---- small parsers -------------------------------------------------------------------------

bool valid_ipv4(std::string_view text) {
  // Each turn of the loop reads one number and then needs a dot, except after the fourth, which
  // must end the text.
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const auto start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) value = value * 10 + (text[i++] - '0');
    // An empty part, a value above 255 and a leading zero are refused: "0" passes, "01" does not.
    // At most three digits are read, so value stays below 1000, and a fourth digit fails the dot
    // test below.
    if (i == start || value > 255 || (i - start > 1 && text[start] == '0')) return false;
    if (++parts == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

bool valid_ipv4_prefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || !valid_ipv4(text.substr(0, slash))) return false;
  const auto bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 2 || !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoi(std::string(bits)) <= 32;
}

// Saturates instead of failing: 4294967296 becomes 4294967295, and so does text that std::stoull
// can't read or that overflows it. A too large interface index therefore doesn't wrap round to a
// small one that may exist.
std::uint32_t to_u32(const std::string& digits) {
  try {
    const auto v = std::stoull(digits);
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
  } catch (...) {
    return 0xFFFFFFFFu;
  }
}

// Text longer than the width is kept whole, so a long name shifts the later columns of its row
// rather than being cut.
std::string pad_right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}
std::string pad_left(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// An error record the way powershell.exe -Command writes one to standard error.
std::string error_record(const std::string& command, const std::string& message, const std::string& category,
                         const std::string& error_id) {
  std::string out = command.empty() ? message : command + " : " + message;
  out += "\r\nAt line:1 char:1\r\n";
  out += "    + CategoryInfo          : " + category + "\r\n";
  out += "    + FullyQualifiedErrorId : " + error_id + "\r\n \r\n";
  return out;
}

// A positive count means the adapter has not shown up yet. adapter_discovery lowers it by one for
// each look that misses.
bool visible(const Adapter& a) { return a.looks_until_visible == 0; }

// With alias_wildcards set, the alias is a pattern: "net[1]" finds an adapter called net1 but not
// one called net[1]. Without it, names are compared whole, ignoring case. Callers must handle
// none, one or several results. The pointers refer into s.adapters, so that vector must not grow
// or shrink while they are in use.
std::vector<Adapter*> adapters_like(State& s, const std::string& alias) {
  std::vector<Adapter*> out;
  for (auto& a : s.adapters)
    if (visible(a) && (s.alias_wildcards ? wildcard_match(alias, a.name) : iequals(alias, a.name))) out.push_back(&a);
  return out;
}

// These are the prefixes that interface_config and interface_cleanup remove. The comparison is on
// text, so other routes of the same adapter, such as bypass routes, stay.
bool is_split_or_default(const std::string& prefix) {
  return prefix == "0.0.0.0/0" || prefix == "0.0.0.0/1" || prefix == "128.0.0.0/1";
}

// ---- the scripts ---------------------------------------------------------------------------

ScriptOutput admin_check(State& s, const Values&) { return {0, s.elevated ? "True\r\n" : "False\r\n", ""}; }

// The default route as Get-NetRoute | Sort-Object RouteMetric,ifMetric picks it, leaving out the
// routes of `skip_if_index` (0: none).
ScriptOutput pick_default_route(State& s, std::uint32_t skip_if_index) {
  // Routes whose adapter no longer exists are left out here, and the sort relies on that:
  // if_metric dereferences the adapter without a null check.
  std::vector<const Route*> candidates;
  for (const auto& r : s.routes)
    if (r.prefix == "0.0.0.0/0" && r.store == "ActiveStore" && r.if_index != skip_if_index &&
        simnet::find_adapter_by_index(s, r.if_index))
      candidates.push_back(&r);
  auto if_metric = [&](const Route* r) { return simnet::find_adapter_by_index(s, r->if_index)->interface_metric; };
  // The interface metric only breaks ties between equal route metrics; the two are not added. A
  // route with metric 0 on an interface with metric 50 beats one with metric 5 on an interface
  // with metric 1. The stable sort leaves full ties in the order of the state file.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const Route* a, const Route* b) {
    return a->metric != b->metric ? a->metric < b->metric : if_metric(a) < if_metric(b);
  });
  // Two records are written because the script fails twice: Get-NetRoute reports that nothing was
  // found, then the script's own throw follows.
  if (candidates.empty()) {
    return {1, "",
            error_record("Get-NetRoute",
                         "No matching MSFT_NetRoute objects found by CIM query for instances of the "
                         "ROOT/StandardCimv2/MSFT_NetRoute class on the  CIM server: SELECT * FROM MSFT_NetRoute  "
                         "WHERE ((DestinationPrefix LIKE '0.0.0.0/0')) AND ((AddressFamily = 2)). Verify query "
                         "parameters and retry.",
                         "ObjectNotFound: (MSFT_NetRoute:String) [Get-NetRoute], CimJobException",
                         "CmdletizationQuery_NotFound,Get-NetRoute") +
                error_record("", "No default IPv4 route",
                             "OperationStopped: (No default IPv4 route:String) [], RuntimeException",
                             "No default IPv4 route")};
  }
  return {0, candidates.front()->next_hop + "|" + std::to_string(candidates.front()->if_index) + "\r\n", ""};
}

ScriptOutput default_route(State& s, const Values&) { return pick_default_route(s, 0); }

// Both the cmdlet name and the alias are repeated inside the record, so the message fits whichever
// command missed the adapter.
ScriptOutput not_found_alias(const std::string& command, const std::string& alias) {
  return {1, "",
          error_record(command,
                       "No MSFT_NetAdapter objects found with property 'InterfaceAlias' equal to '" + alias +
                           "'.  Verify the value of the property and retry.",
                       "ObjectNotFound: (" + alias + ":String) [" + command + "], CimJobException",
                       "CmdletizationQuery_NotFound_InterfaceAlias," + command)};
}

// Follows the statements of interface_config_template in order. Steps the script silences do
// nothing on a miss, while the route adds can end it with code 1. Changes made to s before such a
// failure are not undone here, just as a script that stops halfway leaves its earlier effects.
ScriptOutput interface_config(State& s, const Values& v) {
  const auto& alias = v.at("alias");
  auto matches = adapters_like(s, alias);
  // Routes refer to adapters by index, so the indexes of the matches are gathered for the removal
  // further down.
  std::set<std::uint32_t> indexes;
  for (auto* a : matches) indexes.insert(a->if_index);

  // Old addresses go from every match, but a new one is added only when exactly one adapter
  // matches. If the alias fits two adapters, both end up without an address.
  for (auto* a : matches) a->ipv4.clear();
  if (matches.size() == 1 && valid_ipv4(v.at("address")))
    matches.front()->ipv4.push_back({v.at("address"), to_u32(v.at("prefix"))});
  // netsh looks the name up itself: exact, without wildcards; a miss only prints to the discarded output.
  for (auto& a : s.adapters)
    if (visible(a) && iequals(a.name, v.at("netsh_alias"))) a.mtu = to_u32(v.at("mtu"));
  // The same metric is set on the interfaces and on the split routes added below.
  const auto metric = to_u32(v.at("metric"));
  for (auto* a : matches) {
    a->automatic_metric = false;
    a->interface_metric = metric;
  }
  // Removing the old routes before the adds lets the script be run again without piling up
  // duplicates. Other prefixes on these adapters are kept.
  std::erase_if(s.routes, [&](const Route& r) { return indexes.contains(r.if_index) && is_split_or_default(r.prefix); });

  for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1"}) {
    if (matches.empty()) return not_found_alias("New-NetRoute", alias);
    for (auto* a : matches) {
      // refuse_on_link plays the failing try branch, so the route gets the next hop of the catch
      // branch instead. A bad address there ends the script with an error, and routes pushed
      // earlier in the loop remain.
      const std::string next_hop = a->refuse_on_link ? v.at("nexthop") : "0.0.0.0";
      if (!valid_ipv4(next_hop))
        return {1, "",
                error_record("New-NetRoute", "The parameter is incorrect.",
                             "InvalidArgument: (MSFT_NetRoute:ROOT/StandardCimv2/MSFT_NetRoute) [New-NetRoute], "
                             "CimException",
                             "Windows System Error 87,New-NetRoute")};
      s.routes.push_back({prefix, next_hop, a->if_index, metric, "ActiveStore"});
    }
  }
  // match_template joins the list items with newlines: 'a','b' arrives as "a\nb" and gives two
  // entries. An empty list arrives as an empty string, for which getline yields nothing, so the
  // servers are cleared.
  std::vector<std::string> dns;
  std::istringstream list(v.at("dns"));
  for (std::string line; std::getline(list, line);) dns.push_back(line);
  for (auto* a : matches) a->dns_servers = dns;
  return {0, "", ""};
}

ScriptOutput bypass_add(State& s, const Values& v) {
  const auto index = to_u32(v.at("ifindex"));
  // Errors are silenced by the script itself: a bad value or a duplicate adds nothing.
  if (!valid_ipv4_prefix(v.at("destination")) || !valid_ipv4(v.at("gateway")) || !simnet::find_adapter_by_index(s, index))
    return {0, "", ""};
  // The metric of 1 is written out in the script's fixed text, so it has no hole and no entry in
  // the values.
  const Route route{v.at("destination"), v.at("gateway"), index, 1, "ActiveStore"};
  // A route is known by its prefix, interface and next hop: one that differs only in its metric
  // already exists, and the add fails.
  const bool exists = std::any_of(s.routes.begin(), s.routes.end(), [&](const Route& r) {
    return r.prefix == route.prefix && r.next_hop == route.next_hop && r.if_index == route.if_index && r.store == route.store;
  });
  // The result is code 0 with no output whether or not the route was added, so a caller can't tell
  // the cases apart from the answer.
  if (!exists) s.routes.push_back(route);
  return {0, "", ""};
}

ScriptOutput route_listing(State& s, const Values&) {
  std::vector<const Route*> rows;
  for (const auto& r : s.routes)
    if ((r.prefix == "0.0.0.0/1" || r.prefix == "128.0.0.0/1") && r.store == "ActiveStore") rows.push_back(&r);
  if (rows.empty())
    return {1, "\r\n",
            error_record("Get-NetRoute",
                         "No matching MSFT_NetRoute objects found by CIM query for instances of the "
                         "ROOT/StandardCimv2/MSFT_NetRoute class on the  CIM server: SELECT * FROM MSFT_NetRoute  "
                         "WHERE ((DestinationPrefix LIKE '0.0.0.0/1') OR (DestinationPrefix LIKE '128.0.0.0/1')) AND "
                         "((AddressFamily = 2)). Verify query parameters and retry.",
                         "ObjectNotFound: (MSFT_NetRoute:String) [Get-NetRoute], CimJobException",
                         "CmdletizationQuery_NotFound,Get-NetRoute")};
  std::stable_sort(rows.begin(), rows.end(), [](const Route* a, const Route* b) {
    return a->if_index != b->if_index ? a->if_index < b->if_index : a->prefix < b->prefix;
  });
  // The blank lines around the rows belong to the answer, as Format-Table piped to Out-String
  // prints them. Numbers are aligned right and text left.
  std::string out = "\r\n";
  for (const auto* r : rows)
    out += pad_left(std::to_string(r->if_index), 7) + " " + pad_right(r->prefix, 17) + " " + pad_right(r->next_hop, 15) +
           " " + pad_left(std::to_string(r->metric), 11) + "\r\n";
  return {0, out + "\r\n\r\n", ""};
}

// Routes are removed by index even if the adapter itself is gone; only addresses and DNS servers
// need the adapter to exist. Running it twice gives the same state and the same answer.
ScriptOutput interface_cleanup(State& s, const Values& v) {
  const auto index = to_u32(v.at("ifindex"));
  std::erase_if(s.routes, [&](const Route& r) { return r.if_index == index && is_split_or_default(r.prefix); });
  if (auto* a = simnet::find_adapter_by_index(s, index)) {
    a->dns_servers.clear();
    a->ipv4.clear();
  }
  return {0, "", ""};
}

// Prefix, interface and next hop must all agree, so a route to the same destination through
// another gateway survives. The metric is not compared. Removing nothing still answers 0.
ScriptOutput bypass_remove(State& s, const Values& v) {
  const auto index = to_u32(v.at("ifindex"));
  std::erase_if(s.routes, [&](const Route& r) {
    return r.prefix == v.at("destination") && r.if_index == index && r.next_hop == v.at("gateway");
  });
  return {0, "", ""};
}

// The user's own /32 routes through the gateway: "a.b.c.d/32" lines, as ForEach-Object prints them.
ScriptOutput bypass_existing(State& s, const Values& v) {
  // An unknown index or a gateway without such routes gives empty output and code 0, which here
  // means an empty list and not an error.
  const auto index = to_u32(v.at("ifindex"));
  std::string out;
  for (const auto& r : s.routes)
    if (r.if_index == index && r.next_hop == v.at("gateway") && r.prefix.ends_with("/32")) out += r.prefix + "\r\n";
  return {0, out, ""};
}

// The uplink with our adapter left out, then the /32 routes already through it.
ScriptOutput uplink(State& s, const Values& v) {
  // The first line comes from the same choice as the plain default route, so both scripts rank
  // routes alike. Index 0 would leave no adapter out.
  ScriptOutput out = pick_default_route(s, to_u32(v.at("ifindex")));
  if (out.exit_code != 0) return out;
  const std::string first = out.out.substr(0, out.out.find('\r'));
  const std::string gateway = first.substr(0, first.find('|'));
  const auto index = to_u32(first.substr(first.find('|') + 1));
  for (const auto& r : s.routes)
    if (r.if_index == index && r.next_hop == gateway && r.prefix.ends_with("/32")) out.out += r.prefix + "\r\n";
  return out;
}

// An adapter that is missing or not yet visible gives empty output with code 0, because the script
// prints a name only if it got an adapter.
ScriptOutput adapter_name(State& s, const Values& v) {
  const auto* a = simnet::find_adapter_by_index(s, to_u32(v.at("ifindex")));
  return {0, a && visible(*a) ? a->name + "\r\n" : "", ""};
}

using Apply = ScriptOutput (*)(State&, const Values&);

// ADAPTER_DISCOVERY is absent on purpose of the flow in run_script: the null result makes the
// first update apply nothing, and the search then runs separately. A new template needs an entry
// here, or it would answer 0 with no output.
Apply apply_for(const std::string& k) {
  if (k == kind::ADMIN_CHECK) return admin_check;
  if (k == kind::DEFAULT_ROUTE) return default_route;
  if (k == kind::INTERFACE_CONFIG) return interface_config;
  if (k == kind::BYPASS_ADD) return bypass_add;
  if (k == kind::ROUTE_LISTING) return route_listing;
  if (k == kind::INTERFACE_CLEANUP) return interface_cleanup;
  if (k == kind::BYPASS_REMOVE) return bypass_remove;
  if (k == kind::BYPASS_EXISTING) return bypass_existing;
  if (k == kind::ADAPTER_NAME) return adapter_name;
  if (k == kind::UPLINK) return uplink;
  return nullptr;
}

// ---- adapter discovery: one locked look at a time, pausing between looks ---------------------

// The visible adapter with the highest index that `matches`, if any.
template <typename Matches>
std::optional<Adapter> highest_match(const State& s, Matches matches) {
  // Returns a copy, so the result stays usable after the update that supplied the state has ended.
  // With equal indexes the later adapter wins, like Select-Object -Last 1 after a sort.
  std::optional<Adapter> found;
  for (const auto& a : s.adapters)
    if (visible(a) && matches(a) && (!found || a.if_index >= found->if_index)) found = a;
  return found;
}

// Looks for the adapter by name through every look; only when it never showed, one more look by
// the Wintun description.
ScriptOutput adapter_discovery(const std::filesystem::path& file, const Values& v, std::string& state_error) {
  // Names are compared without regard to case because PowerShell's -eq ignores it.
  const auto& name = v.at("name");
  const auto by_name = [&](const Adapter& a) { return iequals(a.name, name); };
  const auto by_description = [](const Adapter& a) { return wildcard_match("*Wintun*", a.description); };
  const auto found_text = [](const Adapter& a) {
    return ScriptOutput{0, a.name + "|" + std::to_string(a.if_index) + "\r\n", ""};
  };
  // The limit equals the loop count in the script. An adapter with looks_until_visible at 2 is
  // missed twice, going to 1 and then 0, and is found on the third look.
  for (int look = 0; look < 80; ++look) {
    std::optional<Adapter> found;
    // The pause is copied out so that the sleep happens after the update has returned. Sleeping
    // inside it would keep other programs from changing the state, such as the one that is to
    // create the adapter.
    std::uint32_t pause_ms = 0;
    auto updated = simnet::update(file, [&](State& s) {
      simnet::drop_dead_owners(s);
      found = highest_match(s, by_name);
      if (!found)
        for (auto& a : s.adapters)
          if (a.looks_until_visible > 0) --a.looks_until_visible;
      pause_ms = s.look_pause_ms;
    });
    if (!updated) {
      state_error = updated.error();
      return {};
    }
    if (found) return found_text(*found);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  // This look doesn't lower the counters, but it sees what the last one did. An adapter that
  // started at 80 reaches 0 on the final turn of the loop and can be found here by its
  // description.
  std::optional<Adapter> fallback;
  auto updated = simnet::update(file, [&](State& s) {
    simnet::drop_dead_owners(s);
    fallback = highest_match(s, by_description);
  });
  if (!updated) {
    state_error = updated.error();
    return {};
  }
  if (fallback) return found_text(*fallback);
  auto state = simnet::load(file);
  if (!state) {
    state_error = state.error();
    return {};
  }
  // Lists the visible adapters for the error text, so a failed search shows what was there. With
  // no adapter the table is just blank lines.
  std::string table = "\r\n";
  for (const auto& a : state->adapters)
    if (visible(a))
      table += pad_right(a.name, 20) + " " + pad_right(a.description, 40) + " " + pad_right(a.status, 6) + " " +
               pad_left(std::to_string(a.if_index), 7) + "\r\n";
  const std::string message = "Wintun adapter not found. Current adapters:\r\n" + table + "\r\n\r\n";
  return {1, "",
          error_record("", message, "OperationStopped: (Wintun adapter not found...:String) [], RuntimeException",
                       "Wintun adapter not found. Current adapters:")};
}

}  // namespace

// The list is built on the first call and lives until the program ends, so run_script may keep a
// pointer to an entry. Fixed text must agree with the product's scripts to the character, spaces
// included, and can't contain '<', which opens a hole.
const std::vector<ScriptTemplate>& script_templates() {
  static const std::vector<ScriptTemplate> all = {
      {kind::ADMIN_CHECK,
       "[bool](([Security.Principal.WindowsPrincipal] [Security.Principal.WindowsIdentity]::GetCurrent())."
       "IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator))"},
      {kind::DEFAULT_ROUTE,
       "$r = Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric,ifMetric | "
       "Select-Object -First 1; if ($null -eq $r) { throw 'No default IPv4 route' }; Write-Output "
       "\"$($r.NextHop)|$($r.ifIndex)\""},
      {kind::ADAPTER_DISCOVERY,
       "$a = $null; for($i=0; $i -lt 80; $i++) { $a = Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | "
       "Where-Object { $_.Name -eq '<sq:name>' } | Sort-Object ifIndex | "
       "Select-Object -Last 1; if ($null -ne $a) { break }; Start-Sleep -Milliseconds 250 }; if ($null -eq $a) { "
       "$a = Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Where-Object { $_.InterfaceDescription "
       "-like '*Wintun*' } | Sort-Object ifIndex | Select-Object -Last 1 }; if ($null -eq $a) { "
       "$dump = Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Select-Object "
       "Name,InterfaceDescription,Status,ifIndex | Format-Table -HideTableHeaders | Out-String; throw ('Wintun "
       "adapter not found. Current adapters:' + [Environment]::NewLine + $dump) }; Write-Output ($a.Name + '|' + "
       "$a.ifIndex)"},
      {kind::INTERFACE_CONFIG, interface_config_template()},
      {kind::BYPASS_ADD,
       "$ErrorActionPreference='SilentlyContinue'; New-NetRoute -AddressFamily IPv4 -DestinationPrefix "
       "'<sq:destination>' -InterfaceIndex <int:ifindex> -NextHop '<sq:gateway>' -RouteMetric 1 -PolicyStore "
       "ActiveStore | Out-Null"},
      {kind::ROUTE_LISTING,
       "Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/1','128.0.0.0/1' | Sort-Object "
       "ifIndex,DestinationPrefix | Select-Object ifIndex,DestinationPrefix,NextHop,RouteMetric | Format-Table "
       "-HideTableHeaders | Out-String"},
      {kind::INTERFACE_CLEANUP, cleanup_template()},
      {kind::BYPASS_REMOVE,
       "$ErrorActionPreference='SilentlyContinue'; Remove-NetRoute -AddressFamily IPv4 -DestinationPrefix "
       "'<sq:destination>' -InterfaceIndex <int:ifindex> -NextHop '<sq:gateway>' -Confirm:$false"},
      {kind::BYPASS_EXISTING,
       "Get-NetRoute -AddressFamily IPv4 -InterfaceIndex <int:ifindex> -ErrorAction SilentlyContinue | Where-Object { "
       "$_.DestinationPrefix -like '*/32' -and $_.NextHop -eq '<sq:gateway>' } | ForEach-Object { "
       "$_.DestinationPrefix }"},
      {kind::UPLINK,
       "$r = Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' | Where-Object { $_.ifIndex -ne "
       "<int:ifindex> } | Sort-Object RouteMetric,ifMetric | Select-Object -First 1; if ($null -eq $r) { throw 'No "
       "default IPv4 route' }; Write-Output \"$($r.NextHop)|$($r.ifIndex)\"; Get-NetRoute -AddressFamily IPv4 "
       "-InterfaceIndex $r.ifIndex -ErrorAction SilentlyContinue | Where-Object { $_.DestinationPrefix -like '*/32' "
       "-and $_.NextHop -eq $r.NextHop } | ForEach-Object { $_.DestinationPrefix }"},
      {kind::ADAPTER_NAME,
       "$a = Get-NetAdapter -IncludeHidden -InterfaceIndex <int:ifindex> -ErrorAction SilentlyContinue; if ($a) { "
       "$a.Name }"},
  };
  return all;
}

// A script goes through matching, an optional wait at the gate, an update that applies it or a
// forced failure, and finally a log entry. If the state can't be updated while the script is
// applied, the answer is code 1 and no entry is attempted.
ScriptOutput run_script(const std::filesystem::path& state_file, std::string_view script) {
  const ScriptTemplate* recognised = nullptr;
  // match keeps the result of the last comparison, so after the break it holds the values of the
  // recognised template.
  MatchResult match, closest;
  const char* closest_kind = "";
  for (const auto& t : script_templates()) {
    match = match_template(t.text, script);
    if (match.matched) {
      recognised = &t;
      break;
    }
    // Remembers the template that agreed furthest, for the error message. The >= lets a later one
    // win a tie and makes sure a kind is recorded even when the very first character differs.
    if (match.progress >= closest.progress) {
      closest = match;
      closest_kind = t.kind;
    }
  }

  if (recognised == nullptr) {
    // The whole script goes into both the message and the log, so a test can see what was sent. A
    // failure to write the log is ignored, since the answer is an error already.
    const ScriptOutput out{1, "",
                           "fake powershell: unrecognised script (closest: " + std::string(closest_kind) +
                               ", differs at character " + std::to_string(closest.progress) + ": " + closest.why +
                               "): " + std::string(script) + "\r\n"};
    (void)simnet::update(state_file, [&](State& s) {
      s.script_log.push_back({kind::UNRECOGNISED, {{"script", std::string(script)}}, out.exit_code});
    });
    return out;
  }

  // The wait below comes before the update that applies the script, so the state can still be
  // changed by a test meanwhile, and the script then sees those changes.
  const std::string k = recognised->kind;
  // NIMBRA_FAKE_POWERSHELL_GATE=<kind>=<file>: a script of that kind waits for the file first, so a
  // test can hold the product inside one step (a stop in its restoration, say) and act meanwhile.
  if (const auto gate = env("NIMBRA_FAKE_POWERSHELL_GATE"); gate && gate->starts_with(k + "=")) wait_for_gate(gate->substr(k.size() + 1));
  ScriptOutput out;
  std::string state_error;
  bool injected = false;
  auto loaded = simnet::update(state_file, [&](State& s) {
    simnet::drop_dead_owners(s);
    // A forced failure is answered without running the handler, so the script has no effect on the
    // network. The entry isn't removed here, and it applies again the next time this kind runs.
    if (auto it = s.failures.find(k); it != s.failures.end()) {
      injected = true;
      out = {it->second.exit_code, it->second.stdout_text, it->second.stderr_text};
    } else if (auto apply = apply_for(k)) {
      out = apply(s, match.values);
    }
  });
  if (!loaded) return {1, "", "fake powershell: " + loaded.error() + "\r\n"};
  // Runs outside the update above because it makes its own, one per look. An injected failure
  // skips the search and its pauses altogether.
  if (!injected && k == kind::ADAPTER_DISCOVERY) {
    out = adapter_discovery(state_file, match.values, state_error);
    if (!state_error.empty()) return {1, "", "fake powershell: " + state_error + "\r\n"};
  }
  (void)simnet::update(state_file, [&](State& s) { s.script_log.push_back({k, match.values, out.exit_code}); });
  return out;
}

}  // namespace nimbra::fakes
