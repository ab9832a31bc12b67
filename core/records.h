// The records that cross between page and core, with their JSON rules.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "nimbra/launch_defaults.h"

namespace nimbra {

// Launch settings of the stack. The member initialisers are the built-in defaults, used for every
// key a decoded object lacks, when no profile is saved, and (from the same build setting) by the page.
struct LaunchConfig {
  bool useWintunTunnel = true;
  std::string roomId{build::kDefaultRoomId};
  std::string keyHex{build::kDefaultKeyHex};
  std::uint16_t socksPort = 8809;
  std::uint16_t mtu = 1500;
  std::vector<std::string> dnsServers{"1.1.1.1", "8.8.8.8"};
  std::string tunLogLevel = "warn";
  // Wintun mode only: while the tunnel runs, IPv6 and DNS outside it are blocked. A profile
  // written before the setting existed lacks the key and so gets the guard.
  bool leakGuard = true;
  // When the engine or tun2socks ends on its own, start it again (a few times, with pauses) while
  // the routes and the leak guard stay in place. A profile without the key reconnects.
  bool reconnect = true;

  bool operator==(const LaunchConfig&) const = default;
};

struct StackStatus {
  bool running = false;
  std::optional<std::uint32_t> tavrelPid;
  std::optional<std::uint32_t> tun2socksPid;
  // A child ended and is being started again: the tunnel is not whole, yet nothing was given back.
  bool reconnecting = false;

  bool operator==(const StackStatus&) const = default;
};

struct NetworkSnapshot {
  std::optional<std::string> ip;
  std::optional<std::uint32_t> pingMs;

  bool operator==(const NetworkSnapshot&) const = default;
};

// Byte counters of the adapter that carries the tunnel's traffic, since the adapter came up.
struct StackTraffic {
  std::uint64_t receivedBytes = 0;
  std::uint64_t sentBytes = 0;

  bool operator==(const StackTraffic&) const = default;
};

// Bounds of the texts and the list that reach the children's command lines and the interface
// script. Windows takes at most 32,767 characters in a command line: with these, the longest engine
// line and the longest interface script stay far within it, whatever a profile or the page sends.
inline constexpr std::size_t MAX_LAUNCH_TEXT_BYTES = 1024;  // roomId, keyHex, tunLogLevel
inline constexpr std::size_t MAX_DNS_SERVERS = 64;
inline constexpr std::size_t MAX_DNS_SERVER_BYTES = 64;

// Decodes an object key by key: missing keys keep their default, unknown keys are skipped, a
// wrong type, out-of-range number or text or list over its bound above is an error whose text
// names the key.
std::expected<LaunchConfig, std::string> launch_config_from_json(const Json& value);

Json to_json(const LaunchConfig& config);
Json to_json(const StackStatus& status);
Json to_json(const NetworkSnapshot& snapshot);
Json to_json(const StackTraffic& traffic);

}  // namespace nimbra
