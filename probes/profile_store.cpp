/*
 * Loads and saves one settings record as a JSON file. Both directions start at
 * resolve_profile_path, so even a load creates the folder. Loading then reads the bytes under a
 * size limit and passes them through checks in order: encoding, JSON syntax, repeated keys,
 * conversion to the record. Saving builds the whole text before it touches the file, so a record
 * that cannot be serialised leaves the old file alone.
 */
#include "probes/profile_store.h"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "core/text.h"
#include "platform/file_io.h"

namespace nimbra {
namespace {

// Offset of the first byte that breaks well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), or nothing when the whole text is well formed.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      // Each bound shuts out one kind of bad value: E0 9F BF would be an overlong U+07FF, and ED
      // A0 80 would be the surrogate U+D800.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      // In the same way F0 8F BF BF would be an overlong U+FFFF, and F4 90 80 80 would be
      // U+110000, just past the last code point.
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      // Lands here for a continuation byte without a lead, for C0 and C1, which could only start
      // overlong forms, and for F5 and above.
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte; this check also
    // keeps the reads below in bounds.
    if (i + len > text.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<std::uint8_t>(text[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return std::nullopt;
}

// Parses JSON text, refusing the same key twice in one object (the DOM would keep only one).
std::expected<Json, std::string> parse_without_duplicate_keys(std::string_view text) {
  // A stack with one key set per open object, so a nested object may reuse a name: {"a":{"a":1}}
  // passes, {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    // The callback only observes; returning false would make the parser drop the element.
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), watch);
    // Looked at only after the parse has finished, so a syntax error later in the text is reported
    // in preference to the duplicate.
    if (duplicate) return std::unexpected("duplicate key `" + quote_input(*duplicate) + "` in one object");
    return value;
  } catch (const Json::exception& e) {
    return std::unexpected(shorten_parser_message(e.what()));
  }
}

}  // namespace

std::expected<LaunchConfig, std::string> parse_profile_bytes(std::string_view bytes) {
  if (auto bad = first_invalid_utf8(bytes))
    return std::unexpected("cannot read profile: stream did not contain valid UTF-8 (invalid byte at offset " +
                           std::to_string(*bad) + ")");
  // The parser would skip a UTF-8 byte-order mark silently; JSON text must not begin with one.
  if (bytes.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("invalid profile json: expected value at line 1 column 1 (byte-order mark)"));
  auto parsed = parse_without_duplicate_keys(bytes);
  if (!parsed) return std::unexpected("invalid profile json: " + parsed.error());
  auto config = launch_config_from_json(*parsed);
  if (!config) return std::unexpected("invalid profile json: " + config.error());
  return config;
}

std::expected<std::filesystem::path, std::string> resolve_profile_path(const AppHandle& app) {
  if (!app.app_config_dir) return std::unexpected(std::string("app config dir error: no configuration folder query"));
  auto folder = app.app_config_dir();
  if (!folder) return std::unexpected("app config dir error: " + folder.error());
  if (auto made = platform::create_folders(*folder); !made)
    return std::unexpected("cannot create config dir: " + made.error());
  return *folder / PROFILE_FILE_NAME;
}

std::expected<LaunchConfig, std::string> load_profile(const AppHandle& app) {
  auto path = resolve_profile_path(app);
  if (!path) return std::unexpected(path.error());
  // Only this check leads to the defaults. A file that passes it but cannot be read or parsed
  // gives an error, so a damaged profile is not mistaken for a missing one.
  if (!platform::file_attributes_readable(*path)) return LaunchConfig{};
  auto bytes = platform::read_whole_file(*path, MAX_PROFILE_BYTES);
  if (!bytes) return std::unexpected("cannot read profile: " + bytes.error());
  return parse_profile_bytes(*bytes);
}

std::expected<std::string, std::string> profile_text(const LaunchConfig& config) {
  try {
    return to_json(config).dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return std::unexpected("json error: " + std::string(e.what()));
  }
}

std::expected<std::string, std::string> save_profile(const AppHandle& app, const LaunchConfig& config) {
  auto path = resolve_profile_path(app);
  if (!path) return std::unexpected(path.error());
  auto text = profile_text(config);
  if (!text) return std::unexpected(text.error());
  if (auto written = platform::replace_file_contents(*path, *text); !written)
    return std::unexpected("cannot write profile: " + written.error());
  return platform::path_text(*path);
}

}  // namespace nimbra
