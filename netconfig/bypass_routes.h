// Wintun route configuration: discover, configure the adapter, then keep the engine's own
// connections and the service hosts outside the tunnel with /32 routes via the default gateway.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/records.h"
#include "core/state_records.h"

namespace nimbra {

// The real-time-communication service the engine signals through (Cloudflare Realtime): its
// API host (the documented SFU/TURN HTTPS API), its web host, and its public STUN host. They
// must stay reachable outside the tunnel. Resolved with port 443.
inline constexpr std::array<std::string_view, 3> BYPASS_HOSTS{
    "rtc.live.cloudflare.com",
    "www.cloudflare.com",
    "stun.cloudflare.com",
};

// The remote IPv4 addresses of `engine_pid`'s TCP connections in `netstat -ano -p tcp` output:
// loopback, 0.0.0.0 (listening sockets), bracketed IPv6 and other processes' lines drop out.
std::set<std::string> parse_engine_tcp_peers(std::string_view netstat_output, std::uint32_t engine_pid);

// Runs netstat and parses it; a netstat that cannot start yields the empty set.
std::set<std::string> engine_tcp_peers(std::uint32_t engine_pid);

// The system resolver's IPv4 addresses of the given names; a name that does not resolve is skipped.
std::set<std::string> resolve_hosts_ipv4(std::span<const std::string_view> hosts);
// The same for BYPASS_HOSTS. A test-hook build resolves the names in NIMBRA_TEST_SERVICE_HOSTS
// (comma-separated) instead when it is set, so that test runs stay on the machine.
std::set<std::string> resolve_service_hosts();

// Both sets as one list, each address once, ascending by byte-wise text order.
std::vector<std::string> bypass_list(const std::set<std::string>& engine_peers,
                                     const std::set<std::string>& service_addresses);

// A /32 route to `ip` through the default gateway, route metric 1, active store, errors silenced.
std::string bypass_add_script(std::string_view ip, std::uint32_t gateway_if_index, std::string_view gateway);

// Lists the /32 routes that already go through the gateway on its interface: one prefix a line.
std::string existing_bypass_routes_script(std::uint32_t gateway_if_index, std::string_view gateway);
// The addresses of those lines ("a.b.c.d/32"); anything else is dropped.
std::set<std::string> parse_existing_bypass_routes(std::string_view output);

// The bypass addresses this start adds and so must remove at stop: the planned list without the
// routes the user already had. Adding one of those fails silently (it exists), and removing it at
// stop would delete the user's own route.
std::vector<std::string> bypass_ips_to_record(const std::vector<std::string>& planned,
                                              const std::set<std::string>& already_there);

// Every split route of every interface as a header-less table.
extern const std::string_view ROUTE_LISTING_SCRIPT;

// Called with what the configuration is about to change, before it changes it: once with no bypass
// address, right before the interface script, and once with every bypass address planned, right
// before the first is added. The caller keeps it on disk, so that whenever the program dies, the
// next start finds a record that covers what was changed.
using RoutePlanKeeper = std::function<void(const WintunRoutes&)>;

// Runs once the tunnel interface is configured, before anything is resolved or bypassed; an
// error stops the configuration there.
using InterfaceReadyStep = std::function<std::expected<void, std::string>(const WintunRoutes&)>;

// Points the system's IPv4 traffic at the Wintun adapter and answers what a stop must undo.
// Only discovery, the interface script and `after_interface` can fail it; their error comes back
// unchanged.
std::expected<WintunRoutes, std::string> configure_wintun_routes(const AppState& state, std::uint32_t engine_pid,
                                                                const LaunchConfig& config,
                                                                const RoutePlanKeeper& keep_plan = {},
                                                                const InterfaceReadyStep& after_interface = {});

}  // namespace nimbra
