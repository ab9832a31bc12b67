/*
 * Turns the JSON text of an environment variable into probe targets for test builds. Parsing is
 * all or nothing: the first entry that breaks a rule ends it with an error, which
 * test_snapshot_targets replaces with empty targets. Without the hooks the parser is not compiled
 * and the lookup finds nothing, so callers need no conditional code.
 */
#include "probes/snapshot_test_targets.h"

#include <cstdlib>
#include <limits>

#include "core/json.h"
#include "core/text.h"

namespace nimbra {

// A release build has no test hooks, and so not even the variable's name in its binary.
#if NIMBRA_TEST_HOOKS
std::expected<SnapshotTargets, std::string> parse_test_snapshot_targets(std::string_view json_text) {
  const std::string prefix = std::string(TEST_SNAPSHOT_TARGETS_VARIABLE) + ": ";
  // With exceptions off, malformed text comes back as a discarded value, which the next line turns
  // into an error.
  const Json j = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(prefix + "not a JSON object");
  // Refusing unknown keys means a misspelled optional certificateFile is reported, not silently
  // ignored.
  for (const auto& [key, value] : j.items())
    if (key != "echoUrls" && key != "pingHost" && key != "pingPort" && key != "certificateFile")
      return std::unexpected(prefix + "unknown key `" + quote_input(key) + "`");

  SnapshotTargets targets;
  const auto urls = j.find("echoUrls");
  if (urls == j.end() || !urls->is_array()) return std::unexpected(prefix + "`echoUrls` must be a list of texts");
  for (const auto& url : *urls) {
    if (!url.is_string()) return std::unexpected(prefix + "`echoUrls` must be a list of texts");
    targets.echo_urls.push_back(url.get<std::string>());
  }
  const auto host = j.find("pingHost");
  if (host == j.end() || !host->is_string() || host->get<std::string>().empty())
    return std::unexpected(prefix + "`pingHost` must be a text");
  targets.ping_host = host->get<std::string>();
  const auto port = j.find("pingPort");
  // Negative and fractional numbers are not unsigned and fail here. The range is compared at 64
  // bits, before the narrowing, which would turn 65979 into 443.
  if (port == j.end() || !port->is_number_unsigned() || port->get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(prefix + "`pingPort` must be a port number");
  targets.ping_port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  if (const auto cert = j.find("certificateFile"); cert != j.end()) {
    if (!cert->is_string() || cert->get<std::string>().empty())
      return std::unexpected(prefix + "`certificateFile` must be a path");
    targets.pinned_certificate_file = std::filesystem::u8path(cert->get<std::string>());
  }
  return targets;
}
#endif

std::optional<SnapshotTargets> test_snapshot_targets() {
#if NIMBRA_TEST_HOOKS
  const char* value = std::getenv(TEST_SNAPSHOT_TARGETS_VARIABLE);
  if (!value || !*value) return std::nullopt;
  auto targets = parse_test_snapshot_targets(value);
  // Returning nothing here would make network_snapshot fall back to the product targets.
  if (!targets) return SnapshotTargets{};  // no URL and no ping host: nothing is probed
  return *targets;
#else
  return std::nullopt;
#endif
}

}  // namespace nimbra
