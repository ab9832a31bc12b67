// The discovery scripts and the parser of their answers (pure; the runs are in discovery.cpp).
#include <vector>

#include "core/text.h"
#include "netconfig/decimal.h"
#include "netconfig/discovery.h"
#include "netconfig/ps_quote.h"

namespace nimbra {
namespace {

struct AnswerMessages {
  std::string_view no_index;
  std::string_view bad_index;  // followed by the reason
  std::string_view empty_text;
  std::string_view long_text;  // followed by the bound
  std::size_t max_units;
};

constexpr AnswerMessages kDefaultRouteMessages{"default route parse error (ifIndex)",
                                               "default route ifIndex parse error: ",
                                               "default route gateway is empty",
                                               "default route gateway is longer than ",
                                               MAX_GATEWAY_UNITS};
constexpr AnswerMessages kAdapterMessages{"wintun parse error (ifIndex)", "wintun ifIndex parse error: ",
                                          "wintun adapter name is empty",
                                          "wintun adapter name is longer than ", MAX_ADAPTER_NAME_UNITS};

struct TextAndIndex {
  std::string text;
  std::uint32_t index = 0;
};

// `text_may_hold_bar`: the adapter's name is the only free text in these answers, and a name may
// hold "|" itself. Its answer is always "name|index", so the index is what follows the last bar;
// splitting at the first bar would pair a piece of the name with a number written inside it and
// aim every later script at some other adapter. A next hop never holds a bar, so the default
// route is split at the first bar and anything after a second bar is ignored.
std::expected<TextAndIndex, std::string> parse_answer(std::string_view answer, const AnswerMessages& messages,
                                                      bool text_may_hold_bar) {
  const std::size_t bar = text_may_hold_bar ? answer.rfind('|') : answer.find('|');
  if (bar == std::string_view::npos) return std::unexpected(std::string(messages.no_index));

  std::string_view index_piece = answer.substr(bar + 1);
  if (!text_may_hold_bar) index_piece = index_piece.substr(0, index_piece.find('|'));
  const auto index = parse_u32_decimal(trim_unicode_white_space(index_piece));
  if (!index) return std::unexpected(std::string(messages.bad_index) + index.error());

  const std::string_view text = trim_unicode_white_space(answer.substr(0, bar));
  if (text.empty()) return std::unexpected(std::string(messages.empty_text));
  if (utf16_length(text) > messages.max_units)
    return std::unexpected(std::string(messages.long_text) + std::to_string(messages.max_units) + " characters: " +
                           quote_input(text));
  return TextAndIndex{std::string(text), *index};
}

}  // namespace

const std::string_view DEFAULT_ROUTE_SCRIPT =
    "$r = Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric,ifMetric | "
    "Select-Object -First 1; if ($null -eq $r) { throw 'No default IPv4 route' }; Write-Output "
    "\"$($r.NextHop)|$($r.ifIndex)\"";

std::string wintun_adapter_script(std::string_view adapter_name) {
  std::string script =
      "$a = $null; for($i=0; $i -lt 80; $i++) { $a = Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | "
      "Where-Object { $_.Name -eq '";
  script += ps_single_quoted_content(adapter_name);
  // Our own adapter by its name, for the whole wait: it may show up late, and another product's
  // Wintun adapter (several tunnels use Wintun) must not be taken meanwhile. Only when ours never
  // showed does a match by description count, the highest index as before.
  script +=
      "' } | Sort-Object ifIndex | Select-Object -Last 1; "
      "if ($null -ne $a) { break }; Start-Sleep -Milliseconds 250 }; if ($null -eq $a) { $a = Get-NetAdapter "
      "-IncludeHidden -ErrorAction SilentlyContinue | Where-Object { $_.InterfaceDescription -like '*Wintun*' } | "
      "Sort-Object ifIndex | Select-Object -Last 1 }; if ($null -eq $a) { $dump = Get-NetAdapter "
      "-IncludeHidden -ErrorAction SilentlyContinue | Select-Object Name,InterfaceDescription,Status,ifIndex | "
      "Format-Table -HideTableHeaders | Out-String; throw ('Wintun adapter not found. Current adapters:' + "
      "[Environment]::NewLine + $dump) }; Write-Output ($a.Name + '|' + $a.ifIndex)";
  return script;
}

std::expected<DefaultRoute, std::string> parse_default_route_answer(std::string_view answer) {
  auto parsed = parse_answer(answer, kDefaultRouteMessages, false);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return DefaultRoute{std::move(parsed->text), parsed->index};
}

std::expected<WintunAdapter, std::string> parse_wintun_adapter_answer(std::string_view answer) {
  auto parsed = parse_answer(answer, kAdapterMessages, true);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return WintunAdapter{std::move(parsed->text), parsed->index};
}

}  // namespace nimbra
