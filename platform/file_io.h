// Whole-file reads and crash-safe whole-file replacement. Errors are the system's message
// followed by " (os error {code})".
#pragma once
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

namespace nimbra::platform {

// True when the file's attributes can be read (it exists and is reachable).
bool file_attributes_readable(const std::filesystem::path& path);

// Creates the folder and any missing parents; nothing happens when it exists.
std::expected<void, std::string> create_folders(const std::filesystem::path& folder);

// All bytes of the file; a file holding more than max_bytes is an error (read only that far), so a
// file others can write cannot fill the program's memory.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The error text of a file over read_whole_file's limit.
inline std::string file_too_large_text(std::size_t max_bytes) {
  return "the file is larger than " + std::to_string(max_bytes) + " bytes";
}

// Who may read a file that replace_file_contents writes.
enum class FileReaders {
  as_folder,            // what the folder gives what is made in it (POSIX: the old file's mode, else the umask's)
  administrators_only,  // Windows: SYSTEM and Administrators alone, not taken from the folder; POSIX: 0600
};

// Writes the bytes to a new file in the same folder, flushes it to the disk and then puts it in
// place of `path` in one step. A crash or a full disk at any moment leaves either the old file
// whole or the new one whole; on failure the temporary file is removed. The new file has its
// readers from its creation on, so no one else can open it in between.
std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path, std::string_view bytes,
                                                       FileReaders readers = FileReaders::as_folder);

// Removes the file; a file that is already gone is no failure.
std::expected<void, std::string> remove_file(const std::filesystem::path& path);

// Renames the file to `to` in the same folder, replacing a file already there.
std::expected<void, std::string> rename_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The path as UTF-8 text for messages; what cannot be shown becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace nimbra::platform
