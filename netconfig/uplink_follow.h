// Following the uplink while a Wintun stack runs. When Wi-Fi gives way to Ethernet, or one access
// point to another, the default route moves; the bypass /32 routes must move with it, or the split
// routes send the engine's own traffic to its server into the tunnel, which loops. The routes are
// re-pointed, never rebuilt: every new bypass route is in place before an old one goes, so while a
// usable uplink exists the server is never routed into the tunnel.
#pragma once
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/state_records.h"
#include "netconfig/bypass_routes.h"
#include "netconfig/discovery.h"

namespace nimbra {

// The uplink now, our own adapter left out (its split routes are not a default route, but some
// systems give a tunnel adapter one), and the /32 routes that already go through it, in one run:
// first line "nexthop|ifIndex", then one prefix a line. Throws "No default IPv4 route" without one.
std::string uplink_script(std::uint32_t tunnel_if_index);

struct Uplink {
  DefaultRoute route;
  std::set<std::string> existing_bypass;  // dotted addresses of /32 routes already through it

  bool operator==(const Uplink&) const = default;
};

// The script's answer: the first line as the default route's answer, the rest as a listing.
std::expected<Uplink, std::string> parse_uplink_answer(std::string_view answer);

enum class UplinkOutcome {
  unchanged,   // same gateway on the same interface: nothing ran beyond the discovery
  moved,       // the bypass routes now go through the new uplink
  no_uplink,   // no default route at all: everything is left as it was, for the next change
};

struct UplinkFollowUp {
  UplinkOutcome outcome = UplinkOutcome::unchanged;
  WintunRoutes routes;  // what is applied now
};

// Re-points `routes` at the uplink found now. On a move: the new plan goes to `keep_plan` first
// (recorded addresses plus `engine_peers`, minus the user's own /32 routes through the new
// uplink, which stay untouched), then every bypass route is added through the new gateway, then
// the old ones are removed, then the result goes to `keep_plan` again, with the journal line
// "Network changed: bypass routes now go through {gateway} (interface {index})". Costs one
// discovery run, and on a move one run per route added and one per route removed. A failed
// discovery changes nothing and comes back as the error.
std::expected<UplinkFollowUp, std::string> follow_uplink(const AppState& state, const WintunRoutes& routes,
                                                         const std::set<std::string>& engine_peers,
                                                         const RoutePlanKeeper& keep_plan = {});

}  // namespace nimbra
