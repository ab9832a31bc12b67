// A simulated Windows network, held in one JSON file that the stand-ins share (powershell,
// tun2socks, netstat and the engine). Tests create a state, run the product against it and read
// it back. Every change goes through update(), which holds an inter-process lock for the whole
// read-modify-write and replaces the file atomically, so concurrent stand-ins lose no update.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::simnet {

// The environment variable that names the state file.
inline constexpr const char* STATE_ENV = "NIMBRA_SIMNET";
// Windows: the state file of the whole machine, in the Windows folder, for stand-ins started by a
// program that passes its children none of our variables (a release build).
inline constexpr const char* MACHINE_STATE_FILE = "nimbra-simnet.json";

struct Ipv4Address {
  std::string address;
  std::uint32_t prefix_length = 24;
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

struct Adapter {
  std::string name;
  std::string description;
  std::uint32_t if_index = 0;
  bool hidden = false;
  std::string status = "Up";
  std::vector<Ipv4Address> ipv4;
  std::uint32_t mtu = 1500;
  std::uint32_t interface_metric = 25;
  bool automatic_metric = true;
  std::vector<std::string> dns_servers;
  // How many discovery looks still miss this adapter before it shows; -1: it never shows.
  // While it does not show, every script behaves as if the adapter did not exist.
  std::int32_t looks_until_visible = 0;
  // The system refuses on-link routes (next hop 0.0.0.0) on this adapter.
  bool refuse_on_link = false;
  // The process that owns the adapter (tun2socks); when it is gone the adapter and its routes
  // vanish, as a Wintun adapter does when its process ends. 0: a permanent adapter.
  std::uint32_t owner_pid = 0;
  friend bool operator==(const Adapter&, const Adapter&) = default;
};

struct Route {
  std::string prefix;    // "0.0.0.0/0", "203.0.113.7/32"
  std::string next_hop;  // "0.0.0.0" for on-link
  std::uint32_t if_index = 0;
  std::uint32_t metric = 0;  // route metric
  std::string store = "ActiveStore";
  friend auto operator<=>(const Route&, const Route&) = default;
};

// One row of `netstat -ano -p tcp`.
struct TcpConnection {
  std::string proto = "TCP";
  std::string local;    // "192.168.1.10:50432"
  std::string foreign;  // "203.0.113.7:443"
  std::string state = "ESTABLISHED";
  std::uint32_t pid = 0;
  // Rows registered by a running program: shown only while that pid lives.
  bool transient = false;
  friend bool operator==(const TcpConnection&, const TcpConnection&) = default;
};

// What a script of one kind answers instead of running (failure injection).
struct InjectedFailure {
  std::uint32_t exit_code = 1;
  std::string stdout_text;
  std::string stderr_text;
  friend bool operator==(const InjectedFailure&, const InjectedFailure&) = default;
};

// One script the powershell stand-in was asked to run: its kind ("unrecognised" for an unknown
// script), the values it carried (unquoted) and its exit code.
struct ScriptRun {
  std::string kind;
  std::map<std::string, std::string> values;
  std::uint32_t exit_code = 0;
  friend bool operator==(const ScriptRun&, const ScriptRun&) = default;
};

// The leak guard as the product's Linux side records it (platform/posix/leak_guard_posix.cpp): on
// while present. Like a dynamic filter session on Windows it belongs to the process that opened
// it and is gone once that process has ended.
struct LeakGuard {
  std::uint32_t owner_pid = 0;
  std::uint32_t tunnel_if_index = 0;
  std::vector<std::string> permitted_programs;  // the engine, then tun2socks
  std::uint16_t socks_port = 0;
  friend bool operator==(const LeakGuard&, const LeakGuard&) = default;
};

struct State {
  bool elevated = true;
  std::vector<Adapter> adapters;
  std::vector<Route> routes;
  std::vector<TcpConnection> connections;
  // Script kind -> injected answer. Kinds: admin_check, default_route, adapter_discovery,
  // interface_config, bypass_add, route_listing, interface_cleanup, bypass_remove; and leak_guard,
  // which fails the guard's opening with `stderr_text` as its error.
  std::map<std::string, InjectedFailure> failures;
  // Pause after each empty discovery look (Windows pauses 250 ms); 0 keeps tests fast.
  std::uint32_t look_pause_ms = 0;
  // The -InterfaceAlias parameters of the networking cmdlets take wildcard patterns (* ? [..],
  // backtick escapes), as on Windows; false compares names literally (case-insensitive).
  bool alias_wildcards = true;
  std::vector<ScriptRun> script_log;
  std::optional<LeakGuard> leak_guard;
  // How often the machine has resumed from sleep: a test raises it to stand in for a resume, which
  // the product's test-hook builds read as one (platform/network_change_waiter.h).
  std::uint32_t resumes = 0;
  friend bool operator==(const State&, const State&) = default;
};

// Script kinds, as written in `failures` and `script_log`.
namespace kind {
inline constexpr const char* ADMIN_CHECK = "admin_check";
inline constexpr const char* DEFAULT_ROUTE = "default_route";
inline constexpr const char* ADAPTER_DISCOVERY = "adapter_discovery";
inline constexpr const char* INTERFACE_CONFIG = "interface_config";
inline constexpr const char* BYPASS_ADD = "bypass_add";
inline constexpr const char* ROUTE_LISTING = "route_listing";
inline constexpr const char* INTERFACE_CLEANUP = "interface_cleanup";
inline constexpr const char* BYPASS_REMOVE = "bypass_remove";
inline constexpr const char* BYPASS_EXISTING = "bypass_existing";
inline constexpr const char* ADAPTER_NAME = "adapter_name";
inline constexpr const char* UPLINK = "uplink";
inline constexpr const char* UNRECOGNISED = "unrecognised";
// Not a script: the leak guard's opening (failures only).
inline constexpr const char* LEAK_GUARD = "leak_guard";
}  // namespace kind

// A plain home network: adapter "Ethernet" (ifIndex 12, 192.168.1.10/24) with the default route
// through 192.168.1.1, a loopback adapter, an elevated process, and a few netstat noise rows.
State home_network();

std::string to_json(const State& state);
std::expected<State, std::string> from_json(const std::string& text);

// Whole-file access under the lock.
std::expected<State, std::string> load(const std::filesystem::path& file);
std::expected<void, std::string> save(const std::filesystem::path& file, const State& state);
// Locked read-modify-write; `change` sees the current state and may alter it. Returns the new state.
std::expected<State, std::string> update(const std::filesystem::path& file, const std::function<void(State&)>& change);

// The state file named by NIMBRA_SIMNET; on Windows without it, the machine's file
// (MACHINE_STATE_FILE in the Windows folder) when there is one. Else an error naming the variable.
std::expected<std::filesystem::path, std::string> state_path();

// Whether a process with this id is still running (a zombie counts as ended).
bool process_alive(std::uint32_t pid);
// Drops adapters (with their routes), transient connections and a leak guard whose owner process
// has ended.
// Answers whether anything was dropped.
bool drop_dead_owners(State& state);

// Adapter lookups that skip adapters not yet visible.
Adapter* find_adapter_by_index(State& state, std::uint32_t if_index);
const Adapter* find_adapter_by_name(const State& state, const std::string& name);
// A fresh interface index above every one in use.
std::uint32_t fresh_if_index(const State& state);

// Route tables compared as sets: empty when equal, else one line per route that only one side has
// ("- ..." only in `before`, "+ ..." only in `after`).
std::string route_table_diff(const std::vector<Route>& before, const std::vector<Route>& after);
std::string describe(const Route& route);

}  // namespace nimbra::simnet
