// The user's saved launch settings: one LaunchConfig as profile.json in the application
// configuration folder.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "core/records.h"

namespace nimbra {

inline constexpr std::string_view PROFILE_FILE_NAME = "profile.json";

// Far above any profile the limits on its texts and lists allow; a larger file is refused unread.
inline constexpr std::size_t MAX_PROFILE_BYTES = 1024 * 1024;

// The configuration folder (created with its parents) joined with profile.json.
std::expected<std::filesystem::path, std::string> resolve_profile_path(const AppHandle& app);

// The saved record, or the built-in defaults when no file is there (the file is not created).
std::expected<LaunchConfig, std::string> load_profile(const AppHandle& app);

// Writes the record as received and answers the file's full path as text. The old file is
// replaced in one step, so a failed or interrupted save never leaves it half written.
std::expected<std::string, std::string> save_profile(const AppHandle& app, const LaunchConfig& config);

// The file's layout: two-space indentation, keys in declared order, no newline at the end.
std::expected<std::string, std::string> profile_text(const LaunchConfig& config);

// Reads a profile's bytes: "cannot read profile: " for bytes that are not UTF-8 text,
// "invalid profile json: " for anything that is not one LaunchConfig object.
std::expected<LaunchConfig, std::string> parse_profile_bytes(std::string_view bytes);

}  // namespace nimbra
