// Every script the route configuration runs, for ordinary values, exactly as Windows must get it.
#include <gtest/gtest.h>

#include "netconfig/bypass_routes.h"
#include "netconfig/discovery.h"
#include "netconfig/ps_quote.h"
#include "netconfig/tunnel_interface.h"

namespace nimbra {
namespace {

const std::string kInterfaceScript =
    "$ErrorActionPreference='Stop'; "
    "Get-NetIPAddress -InterfaceAlias 'tavrel' -AddressFamily IPv4 -ErrorAction SilentlyContinue | Remove-NetIPAddress -Confirm:$false -ErrorAction SilentlyContinue; "
    "New-NetIPAddress -InterfaceAlias 'tavrel' -IPAddress '198.18.0.1' -PrefixLength 15 -AddressFamily IPv4 -ErrorAction SilentlyContinue | Out-Null; "
    "netsh interface ipv4 set subinterface \"tavrel\" mtu=1400 store=active | Out-Null; "
    "Set-NetIPInterface -InterfaceAlias 'tavrel' -AddressFamily IPv4 -AutomaticMetric Disabled -InterfaceMetric 1 -ErrorAction SilentlyContinue | Out-Null; "
    "Get-NetRoute -InterfaceAlias 'tavrel' -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue | Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue; "
    "Get-NetRoute -InterfaceAlias 'tavrel' -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/1' -ErrorAction SilentlyContinue | Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue; "
    "Get-NetRoute -InterfaceAlias 'tavrel' -AddressFamily IPv4 -DestinationPrefix '128.0.0.0/1' -ErrorAction SilentlyContinue | Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue; "
    "try { New-NetRoute -InterfaceAlias 'tavrel' -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/1' -NextHop '0.0.0.0' -RouteMetric 1 -PolicyStore ActiveStore -ErrorAction Stop | Out-Null } catch { New-NetRoute -InterfaceAlias 'tavrel' -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/1' -NextHop '198.18.0.2' -RouteMetric 1 -PolicyStore ActiveStore -ErrorAction Stop | Out-Null }; "
    "try { New-NetRoute -InterfaceAlias 'tavrel' -AddressFamily IPv4 -DestinationPrefix '128.0.0.0/1' -NextHop '0.0.0.0' -RouteMetric 1 -PolicyStore ActiveStore -ErrorAction Stop | Out-Null } catch { New-NetRoute -InterfaceAlias 'tavrel' -AddressFamily IPv4 -DestinationPrefix '128.0.0.0/1' -NextHop '198.18.0.2' -RouteMetric 1 -PolicyStore ActiveStore -ErrorAction Stop | Out-Null }; "
    "Set-DnsClientServerAddress -InterfaceAlias 'tavrel' -ServerAddresses @('9.9.9.9','1.1.1.1') -ErrorAction SilentlyContinue | Out-Null";

// Whole scripts are compared, so any change of wording in a builder needs the same change here.
// Two of them print their answer as two fields with a bar between, next hop or name first and
// interface index second.
TEST(ScriptText, OrdinaryValuesGiveTheExactScripts) {
  const std::vector<std::string> dns{"9.9.9.9", "1.1.1.1"};
  struct Case {
    const char* what;
    std::string actual;
    std::string expected;
  };
  // The adapter script looks for the exact name up to 80 times with 250 ms between tries, about 20
  // seconds, before it settles for an adapter whose description mentions Wintun. Routes are added
  // to `ActiveStore`, which does not outlive a restart of Windows.
  const std::vector<Case> table = {
      {"default route", std::string(DEFAULT_ROUTE_SCRIPT),
       "$r = Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric,ifMetric | Select-Object -First 1; if ($null -eq $r) { throw 'No default IPv4 route' }; Write-Output \"$($r.NextHop)|$($r.ifIndex)\""},
      {"adapter", wintun_adapter_script(WINTUN_ADAPTER_NAME),
       "$a = $null; for($i=0; $i -lt 80; $i++) { $a = Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Where-Object { $_.Name -eq 'tavrel' } | Sort-Object ifIndex | Select-Object -Last 1; if ($null -ne $a) { break }; Start-Sleep -Milliseconds 250 }; if ($null -eq $a) { $a = Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Where-Object { $_.InterfaceDescription -like '*Wintun*' } | Sort-Object ifIndex | Select-Object -Last 1 }; if ($null -eq $a) { $dump = Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Select-Object Name,InterfaceDescription,Status,ifIndex | Format-Table -HideTableHeaders | Out-String; throw ('Wintun adapter not found. Current adapters:' + [Environment]::NewLine + $dump) }; Write-Output ($a.Name + '|' + $a.ifIndex)"},
      {"interface", tunnel_interface_script("tavrel", 1400, dns), kInterfaceScript},
      // A name matched by its description keeps its blanks and dashes as they are.
      {"interface, other name", tunnel_interface_script("Local Area Connection 2", 1400, dns),
       [] {
         std::string s = kInterfaceScript;
         // Replaces the name in single-quoted and double-quoted places alike; 6 is the length of
         // `tavrel`. The loop ends because the new name does not contain the old one.
         for (std::size_t p; (p = s.find("tavrel")) != std::string::npos;) s.replace(p, 6, "Local Area Connection 2");
         return s;
       }()},
      {"bypass add", bypass_add_script("203.0.113.7", 12, "192.168.1.1"),
       "$ErrorActionPreference='SilentlyContinue'; New-NetRoute -AddressFamily IPv4 -DestinationPrefix '203.0.113.7/32' -InterfaceIndex 12 -NextHop '192.168.1.1' -RouteMetric 1 -PolicyStore ActiveStore | Out-Null"},
      {"route listing", std::string(ROUTE_LISTING_SCRIPT),
       "Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/1','128.0.0.0/1' | Sort-Object ifIndex,DestinationPrefix | Select-Object ifIndex,DestinationPrefix,NextHop,RouteMetric | Format-Table -HideTableHeaders | Out-String"},
  };
  for (const auto& c : table) EXPECT_EQ(c.actual, c.expected) << c.what;
  EXPECT_EQ(DEFAULT_ROUTE_SCRIPT.size(), 225u);
  EXPECT_EQ(ROUTE_LISTING_SCRIPT.size(), 225u);
}

TEST(ScriptText, MtuIsWrittenInDecimalInTheNetshStatement) {
  const std::vector<std::string> none;
  EXPECT_NE(tunnel_interface_script("tavrel", 1500, none).find("\"tavrel\" mtu=1500 store=active"), std::string::npos);
  // The blanks on both sides make the match cover the whole number: 655350 or a grouped 65,535
  // would not be found.
  EXPECT_NE(tunnel_interface_script("tavrel", 65535, none).find(" mtu=65535 "), std::string::npos);
}

// Each hostile text, quoted for its context, must read back as the same text when PowerShell's
// own rules undo the quoting, and must leave no bare quote that could end the string.
struct QuoteCase {
  std::string raw;
  std::string single_quoted;  // content between '...'
  std::string double_quoted;  // content between "..."
};

// Between single quotes just the quote itself is special and is doubled, while `$` and the
// backtick stay as they are. Between double quotes a backtick goes before `"`, `$` and the
// backtick. PowerShell also takes curly quotes as string delimiters, so U+2018 and U+2019 are
// doubled in the first context, and U+201C and U+201D get a backtick in the second.
TEST(PsQuote, EveryContextEscapesWhatCouldEndOrExpandItsString) {
  // In the row with backtick, n, backtick, double quote, the double-quoted form has three
  // backticks in a row: two stand for the second backtick and the third escapes the quote.
  const std::vector<QuoteCase> table = {
      {"tavrel", "tavrel", "tavrel"},
      {"Ethernet 2 (Wintun)", "Ethernet 2 (Wintun)", "Ethernet 2 (Wintun)"},
      {"a'b", "a''b", "a'b"},
      {"x'; Remove-NetRoute -Confirm:$false; '", "x''; Remove-NetRoute -Confirm:$false; ''", "x'; Remove-NetRoute -Confirm:`$false; '"},
      {"a\"b", "a\"b", "a`\"b"},
      {"$(Stop-Computer)", "$(Stop-Computer)", "`$(Stop-Computer)"},
      {"`n`\"", "`n`\"", "``n```\""},
      {"a;b|c", "a;b|c", "a;b|c"},
      {"\xE2\x80\x99; evil; \xE2\x80\x98", "\xE2\x80\x99\xE2\x80\x99; evil; \xE2\x80\x98\xE2\x80\x98",
       "\xE2\x80\x99; evil; \xE2\x80\x98"},
      {"\xE2\x80\x9C x \xE2\x80\x9D", "\xE2\x80\x9C x \xE2\x80\x9D", "`\xE2\x80\x9C x `\xE2\x80\x9D"},
      {"\xE2\x80", "\xE2\x80", "\xE2\x80"},  // a cut sequence at the end is copied as it is
      {"", "", ""},
  };
  EXPECT_EQ(ps_wildcard_literal("Ethernet 2"), "Ethernet 2");
  // Wildcard escaping puts a backtick before `*`, `?`, both brackets and the backtick itself. It
  // leaves the quote and `$` alone, since quoting for the string is a separate step that is still
  // needed afterwards.
  EXPECT_EQ(ps_wildcard_literal("*?[a-z]`'$"), "`*`?`[a-z`]``'$");
  for (const auto& c : table) {
    EXPECT_EQ(ps_single_quoted_content(c.raw), c.single_quoted) << c.raw;
    EXPECT_EQ(ps_double_quoted_content(c.raw), c.double_quoted) << c.raw;
  }
}

TEST(ScriptText, HostileNameStaysInsideItsStrings) {
  // Holds a single quote, a double quote, a backtick and `$`, so one name tries the special
  // characters of both string contexts at once.
  const std::string name = "x' -or $true; Remove-NetRoute -Confirm:$false; \"`$";
  const std::vector<std::string> none;
  const std::string script = tunnel_interface_script(name, 1500, none);
  // A pattern character in the name must not let -InterfaceAlias reach other adapters.
  EXPECT_NE(tunnel_interface_script("Wintun*[1]", 1500, none).find("-InterfaceAlias 'Wintun`*`[1`]' -AddressFamily"),
            std::string::npos);
  // The netsh statement takes the name as plain text and not as a pattern, so `*` and the brackets
  // must arrive without backticks.
  EXPECT_NE(tunnel_interface_script("Wintun*[1]", 1500, none).find("subinterface \"Wintun*[1]\" mtu"), std::string::npos);
  // Both steps show here: the quote after `x` is doubled for the string, and the backtick near the
  // end is doubled for the wildcard pattern.
  EXPECT_NE(script.find("-InterfaceAlias 'x'' -or $true; Remove-NetRoute -Confirm:$false; \"``$' -AddressFamily"),
            std::string::npos);
  // The name's last three characters, double quote, backtick and `$`, each gain a backtick, which
  // gives the run of three backticks before `$`.
  EXPECT_NE(script.find("subinterface \"x' -or `$true; Remove-NetRoute -Confirm:`$false; `\"```$\" mtu=1500"),
            std::string::npos);
  // `-eq` compares without patterns, so this place needs the doubled quote and no wildcard
  // escaping.
  EXPECT_NE(wintun_adapter_script("it's").find("$_.Name -eq 'it''s' }"), std::string::npos);
  // The next hop is quoted like a name. Of the three quotes at its end, two stand for the one in
  // the text and the last closes the string.
  EXPECT_NE(bypass_add_script("10.0.0.1", 3, "fe80::1'; evil; '").find("-NextHop 'fe80::1''; evil; ''' -RouteMetric"),
            std::string::npos);
}

// Entries are trimmed, checked as strict dotted IPv4 and stripped of repeats, keeping the first of
// each. The fallback pair appears when nothing valid is left; it does not top up a short list.
TEST(DnsList, KeepsValidAddressesInOrderElseFallsBack) {
  struct Case {
    std::vector<std::string> servers;
    // The text that goes between `@(` and `)` in the interface script, each address in single
    // quotes.
    std::string list;
  };
  const std::vector<Case> table = {
      {{"8.8.8.8", "1.1.1.1"}, "'8.8.8.8','1.1.1.1'"},
      {{" 9.9.9.9\t", "9.9.9.9", "1.1.1.1", " 9.9.9.9"}, "'9.9.9.9','1.1.1.1'"},
      {{}, "'1.1.1.1','8.8.8.8'"},
      {{"1.1.1.1:53", "2001:4860:4860::8888", "dns.google", "1.1.1.256", "10.0.0.010", "1.2.3", "1.2.3.4.5", ""},
       "'1.1.1.1','8.8.8.8'"},
      {{"0.0.0.0", "255.255.255.255", "01.1.1.1", "+1.1.1.1", "1.1.1.1 "}, "'0.0.0.0','255.255.255.255','1.1.1.1'"},
      {{"1.1.1.1'); Stop-Computer; @('"}, "'1.1.1.1','8.8.8.8'"},
  };
  for (const auto& c : table) EXPECT_EQ(tunnel_dns_list(c.servers), c.list);
}

}  // namespace
}  // namespace nimbra
