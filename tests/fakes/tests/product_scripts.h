// The product's scripts, built here the way the product builds them, with its two quoting forms.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace nimbra::test {

// A PowerShell single-quoted literal, every quote character doubled.
std::string ps_single_quoted(const std::string& value);
// A wildcard pattern that matches exactly `value`: ` * ? [ ] escaped with a backtick.
std::string ps_wildcard_escaped(const std::string& value);
// The inside of a PowerShell double-quoted string: ` $ and " escaped with a backtick.
std::string ps_double_quoted_body(const std::string& value);

std::string admin_check_script();
std::string default_route_script();
std::string adapter_discovery_script(const std::string& quoted_name);
// `alias_sq` goes between single quotes, `alias_dq` between the double quotes of the netsh statement.
std::string interface_script(const std::string& alias_sq, const std::string& alias_dq, std::uint32_t mtu,
                             const std::string& dns_list);
// The interface script for adapter `name`, quoted the safe way for each place.
std::string interface_script_for(const std::string& name, std::uint32_t mtu = 1400,
                                 const std::string& dns_list = "'1.1.1.1','8.8.8.8'");
std::string bypass_add_script(const std::string& ip, std::uint32_t if_index, const std::string& gateway);
std::string route_listing_script();
std::string interface_cleanup_script(std::uint32_t if_index);
std::string bypass_remove_script(const std::string& ip, std::uint32_t if_index, const std::string& gateway);

}  // namespace nimbra::test
