/*
 * Turns launch settings from JSON into a LaunchConfig, and turns the records back into JSON.
 * Decoding begins with a config full of defaults and hands each known key to a reader for its
 * type, which writes to its field only after the value has passed. The first failed reader ends
 * the decoding, so a caller gets a whole config or an error text, not a half-filled one. Encoding
 * does no checks, and its key names must match those the decoder looks for, or a saved setting
 * silently returns to its default.
 */
#include "core/records.h"

#include <limits>

#include "core/text.h"

namespace nimbra {
namespace {

// A socksPort of 70000 gives "`socksPort`: expected a whole number from 0 to 65535, got number
// 70000". The replace handler matters because dump would otherwise throw on text that is not valid
// UTF-8, and quote_input keeps a huge value from filling the message.
std::string type_error(std::string_view key, std::string_view expected, const Json& got) {
  return std::string("`") + std::string(key) + "`: expected " + std::string(expected) + ", got " +
         (got.is_null() ? std::string("null") : std::string(got.type_name()) + " " + quote_input(got.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

std::expected<void, std::string> read_bool(const Json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) return std::unexpected(type_error(key, "a boolean", v));
  out = v.get<bool>();
  return {};
}

// The value must already be known to hold a string, since get_ref throws on another type. The
// limit counts UTF-8 bytes, not characters, and a text of exactly the limit passes.
std::expected<void, std::string> check_text_size(const Json& v, std::string_view key, std::size_t limit) {
  const std::size_t size = v.get_ref<const std::string&>().size();
  if (size <= limit) return {};
  return std::unexpected(std::string("`") + std::string(key) + "`: expected a text of at most " + std::to_string(limit) +
                         " bytes, got " + std::to_string(size) + " bytes");
}

std::expected<void, std::string> read_text(const Json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return std::unexpected(type_error(key, "a text", v));
  // Measured by reference first, so an oversized text is refused without being copied.
  if (auto sized = check_text_size(v, key, MAX_LAUNCH_TEXT_BYTES); !sized) return sized;
  out = v.get<std::string>();
  return {};
}

// Only JSON integers count: 8809.5 and 8809.0 are floating-point numbers, not ports.
std::expected<void, std::string> read_u16(const Json& v, std::string_view key, std::uint16_t& out) {
  constexpr auto what = "a whole number from 0 to 65535";
  if (v.is_number_unsigned()) {
    // The range is tested at full width, before narrowing: 65536 cast first would become 0 and
    // pass.
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(type_error(key, what, v));
    out = static_cast<std::uint16_t>(n);
    return {};
  }
  // A Json built in C++ from a signed int also arrives here, so non-negative values must be
  // accepted too.
  if (v.is_number_integer()) {  // signed storage: nlohmann keeps negatives here
    const auto n = v.get<std::int64_t>();
    if (n < 0 || n > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(type_error(key, what, v));
    out = static_cast<std::uint16_t>(n);
    return {};
  }
  return std::unexpected(type_error(key, what, v));
}

std::expected<void, std::string> read_text_list(const Json& v, std::string_view key,
                                                std::vector<std::string>& out) {
  if (!v.is_array()) return std::unexpected(type_error(key, "an array of texts", v));
  if (v.size() > MAX_DNS_SERVERS)
    return std::unexpected(std::string("`") + std::string(key) + "`: expected at most " + std::to_string(MAX_DNS_SERVERS) +
                           " entries, got " + std::to_string(v.size()));
  // Entries are collected aside so that a bad one leaves the caller's list untouched. The result
  // replaces the defaults instead of adding to them, and an empty array therefore leaves no
  // servers.
  std::vector<std::string> items;
  items.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The index goes into the key, so a bad second entry is reported as `dnsServers[1]`.
    if (!v[i].is_string())
      return std::unexpected(type_error(std::string(key) + "[" + std::to_string(i) + "]", "a text", v[i]));
    if (auto sized = check_text_size(v[i], std::string(key) + "[" + std::to_string(i) + "]", MAX_DNS_SERVER_BYTES); !sized)
      return sized;
    items.push_back(v[i].get<std::string>());
  }
  out = std::move(items);
  return {};
}

}  // namespace

std::expected<LaunchConfig, std::string> launch_config_from_json(const Json& value) {
  if (!value.is_object())
    return std::unexpected(std::string("expected a JSON object, got ") +
                           (value.is_null() ? "null" : value.type_name()));
  LaunchConfig config;
  for (const auto& [key, v] : value.items()) {
    // Starts out as success, which is what lets an unknown key through the chain. A known key
    // holding null is not treated as missing: its reader rejects it.
    std::expected<void, std::string> r;
    if (key == "useWintunTunnel") r = read_bool(v, key, config.useWintunTunnel);
    else if (key == "roomId") r = read_text(v, key, config.roomId);
    else if (key == "keyHex") r = read_text(v, key, config.keyHex);
    else if (key == "socksPort") r = read_u16(v, key, config.socksPort);
    else if (key == "mtu") r = read_u16(v, key, config.mtu);
    else if (key == "dnsServers") r = read_text_list(v, key, config.dnsServers);
    else if (key == "tunLogLevel") r = read_text(v, key, config.tunLogLevel);
    else if (key == "leakGuard") r = read_bool(v, key, config.leakGuard);
    else if (key == "reconnect") r = read_bool(v, key, config.reconnect);
    // Any other key is skipped: newer pages and older profiles may carry more.
    if (!r) return std::unexpected(r.error());
  }
  return config;
}

Json to_json(const LaunchConfig& c) {
  Json j = Json::object();
  j["useWintunTunnel"] = c.useWintunTunnel;
  j["roomId"] = c.roomId;
  j["keyHex"] = c.keyHex;
  j["socksPort"] = c.socksPort;
  j["mtu"] = c.mtu;
  j["dnsServers"] = c.dnsServers;
  j["tunLogLevel"] = c.tunLogLevel;
  j["leakGuard"] = c.leakGuard;
  j["reconnect"] = c.reconnect;
  return j;
}

namespace {
// An empty optional becomes null and keeps its key in the object, while a held zero stays the
// number 0, so a ping of 0 ms differs from no ping.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
}  // namespace

Json to_json(const StackStatus& s) {
  Json j = Json::object();
  j["running"] = s.running;
  j["tavrelPid"] = or_null(s.tavrelPid);
  j["tun2socksPid"] = or_null(s.tun2socksPid);
  j["reconnecting"] = s.reconnecting;
  return j;
}

Json to_json(const NetworkSnapshot& s) {
  Json j = Json::object();
  j["ip"] = or_null(s.ip);
  j["pingMs"] = or_null(s.pingMs);
  return j;
}

Json to_json(const StackTraffic& t) {
  Json j = Json::object();
  j["receivedBytes"] = t.receivedBytes;
  j["sentBytes"] = t.sentBytes;
  return j;
}

}  // namespace nimbra
