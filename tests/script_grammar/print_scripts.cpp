// Prints, as one JSON document, every PowerShell script the program can build, once with a plain
// value and once with each hostile value in every place where outside text is inserted. The
// grammar check (check_scripts.mjs) parses them with a PowerShell grammar that is not ours.
#include <cstdint>
#include <expected>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "netconfig/bypass_routes.h"
#include "netconfig/discovery.h"
#include "netconfig/powershell.h"
#include "netconfig/restore_routes.h"
#include "netconfig/tunnel_interface.h"
#include "netconfig/uplink_follow.h"

namespace nimbra {
namespace {

struct HostileValue {
  std::string_view label;
  std::string value;
};

// Everything that could end a string, open code inside one, or end the statement, alone and inside
// an otherwise ordinary name. PowerShell takes U+2018..U+201B as single and U+201C..U+201E as double
// quotes, and the en dash as a dash, so they are here beside their ASCII forms.
std::vector<HostileValue> hostile_values() {
  using namespace std::string_literals;
  return {
      {"single quote", "it's"},
      {"single quote breaking out", "x'; Stop-Computer; '"},
      {"two single quotes", "''"},
      {"double quote", "a\"b"},
      {"double quote breaking out", "x\"; Stop-Computer; \""},
      {"left single quote U+2018", "x\u2018; Stop-Computer; \u2018"},
      {"right single quote U+2019", "x\u2019; Stop-Computer; \u2019"},
      {"low single quote U+201A", "x\u201A; Stop-Computer; \u201A"},
      {"reversed single quote U+201B", "x\u201B; Stop-Computer; \u201B"},
      {"left double quote U+201C", "x\u201C; Stop-Computer; \u201C"},
      {"right double quote U+201D", "x\u201D; Stop-Computer; \u201D"},
      {"low double quote U+201E", "x\u201E; Stop-Computer; \u201E"},
      {"mixed quotes", "'\u2019\"\u201D`'"},
      {"subexpression", "$(Stop-Computer)"},
      {"braced variable", "${env:ComSpec}"},
      {"variable", "$true"},
      {"lone dollar at the end", "x$"},
      {"backtick", "a`b"},
      {"backtick before a quote", "x`'; Stop-Computer; `'"},
      {"backtick at the end", "x`"},
      {"semicolon", "a;b"},
      {"pipe", "a | Stop-Computer"},
      {"ampersand", "a & Stop-Computer"},
      {"call operator", "& { Stop-Computer }"},
      {"line feed", "a\nStop-Computer\n"},
      {"carriage return", "a\rStop-Computer\r"},
      {"CR LF and quote", "x'\r\nStop-Computer\r\n'"},
      {"NUL", "a\0'; Stop-Computer; '"s},
      {"comment", "a # b"},
      {"block comment", "a <# b #> c"},
      {"here-string opener", "@'\nx\n'@"},
      {"wildcard characters", "Wintun*[1]?"},
      {"non-ASCII name", "Сеть Ethernet 2 — 隧道 \u00A0\u2013x"},
      {"cut UTF-8 sequence", "x\xE2\x80"},
      {"empty", ""},
      {"blank", " "},
  };
}

using Producer = std::function<std::expected<std::string, std::string>(std::string_view)>;

struct Place {
  std::string_view producer;   // the function or constant that builds the script
  std::string_view parameter;  // empty for a script with no outside text
  std::string plain;           // an ordinary value, found nowhere else in the script
  Producer build;
};

// Every script producer of netconfig/ and probes/ (check_scripts.mjs fails on one that is missing
// here). The numbers they take cannot carry text, so they stay ordinary.
std::vector<Place> places() {
  const auto fixed = [](std::string_view script) {
    return [script](std::string_view) -> std::expected<std::string, std::string> { return std::string(script); };
  };
  const std::vector<std::string> dns{"192.0.2.53", "1.1.1.1"};
  return {
      {"ADMIN_CHECK_SCRIPT", "", "", fixed(ADMIN_CHECK_SCRIPT)},
      {"DEFAULT_ROUTE_SCRIPT", "", "", fixed(DEFAULT_ROUTE_SCRIPT)},
      {"ROUTE_LISTING_SCRIPT", "", "", fixed(ROUTE_LISTING_SCRIPT)},
      {"interface_cleanup_script", "", "", [](std::string_view) -> std::expected<std::string, std::string> {
         return interface_cleanup_script(4294967295u);
       }},
      {"adapter_name_script", "", "", [](std::string_view) -> std::expected<std::string, std::string> {
         return adapter_name_script(7);
       }},
      {"uplink_script", "", "", [](std::string_view) -> std::expected<std::string, std::string> {
         return uplink_script(4294967295u);
       }},
      {"wintun_adapter_script", "adapter_name", "Ethernet 3",
       [](std::string_view v) -> std::expected<std::string, std::string> { return wintun_adapter_script(v); }},
      {"tunnel_interface_script", "adapter_name", "Ethernet 3",
       [dns](std::string_view v) -> std::expected<std::string, std::string> {
         return tunnel_interface_script(v, 1400, dns);
       }},
      {"tunnel_interface_script", "dns_servers", "192.0.2.53",
       [](std::string_view v) -> std::expected<std::string, std::string> {
         const std::vector<std::string> with{std::string(v), "1.1.1.1"};
         const std::vector<std::string> without{"1.1.1.1"};
         // The list keeps only dotted IPv4 addresses: a value it drops is refused there.
         if (tunnel_dns_list(with) == tunnel_dns_list(without)) return std::unexpected("dropped from the DNS list");
         return tunnel_interface_script("tavrel", 1400, with);
       }},
      {"bypass_add_script", "ip", "203.0.113.7",
       [](std::string_view v) -> std::expected<std::string, std::string> {
         return bypass_add_script(v, 12, "192.0.2.254");
       }},
      {"bypass_add_script", "gateway", "192.0.2.254",
       [](std::string_view v) -> std::expected<std::string, std::string> {
         return bypass_add_script("203.0.113.7", 12, v);
       }},
      {"existing_bypass_routes_script", "gateway", "192.0.2.254",
       [](std::string_view v) -> std::expected<std::string, std::string> {
         return existing_bypass_routes_script(12, v);
       }},
      {"bypass_remove_script", "ip", "203.0.113.7",
       [](std::string_view v) -> std::expected<std::string, std::string> {
         return bypass_remove_script(v, 12, "192.0.2.254");
       }},
      {"bypass_remove_script", "gateway", "192.0.2.254",
       [](std::string_view v) -> std::expected<std::string, std::string> {
         return bypass_remove_script("203.0.113.7", 12, v);
       }},
  };
}

nlohmann::json outcome(const std::expected<std::string, std::string>& built) {
  if (built) return {{"script", *built}};
  return {{"error", built.error()}};
}

nlohmann::json all_scripts() {
  const auto values = hostile_values();
  nlohmann::json out = nlohmann::json::array();
  for (const Place& place : places()) {
    nlohmann::json entry{{"producer", place.producer}, {"parameter", place.parameter}, {"plain", place.plain}};
    entry["plain_outcome"] = outcome(place.build(place.plain));
    nlohmann::json cases = nlohmann::json::array();
    if (!place.parameter.empty()) {
      for (const HostileValue& v : values) {
        nlohmann::json one = outcome(place.build(v.value));
        one["label"] = v.label;
        one["value"] = v.value;
        cases.push_back(std::move(one));
      }
    }
    entry["cases"] = std::move(cases);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace
}  // namespace nimbra

int main() {
  try {
    // A cut UTF-8 sequence leaves as U+FFFD, as the Windows command line's conversion does.
    std::cout << nimbra::all_scripts().dump(1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "print-scripts: " << e.what() << '\n';
    return 1;
  }
}
