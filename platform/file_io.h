// Whole-file reads and crash-safe whole-file replacement. Errors are the system's message
// followed by " (os error {code})".
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbra::platform {

// True when the file's attributes can be read (it exists and is reachable).
bool file_attributes_readable(const std::filesystem::path& path);

// Creates the folder and any missing parents; nothing happens when it exists.
std::expected<void, std::string> create_folders(const std::filesystem::path& folder);

// All bytes of the file.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Writes the bytes to a new file in the same folder, flushes it to the disk and then puts it in
// place of `path` in one step. A crash or a full disk at any moment leaves either the old file
// whole or the new one whole; on failure the temporary file is removed.
std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path, std::string_view bytes);

// The path as UTF-8 text for messages; what cannot be shown becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace nimbra::platform
