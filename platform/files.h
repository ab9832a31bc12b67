// File services for the payload: attribute queries and whole-file copies (folder creation and
// path text are in platform/file_io.h).
// Every failure is the system's message followed by " (os error {code})".
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace nimbra::platform {

struct FileAttributes {
  bool directory = false;
  bool regular_file = false;  // a plain file: neither a folder nor a device or other special file
};

// The attributes of what the path names, following links; an error when the system cannot
// answer (the path does not exist, a parent is not a folder, access is denied, ...).
std::expected<FileAttributes, std::string> file_attributes(const std::filesystem::path& path);

// Copies the file's content and attributes to `to`, replacing a file already there. A target
// that an earlier copy left read-only is still replaced. Windows: the target keeps the source's
// attributes (read-only, hidden, ...). Linux: the target gets the source's permission bits and is
// put in place by rename, so a program still running from the old copy keeps its own.
std::expected<void, std::string> copy_file_replacing(const std::filesystem::path& from,
                                                     const std::filesystem::path& to);

// A file held open so that it stays what it was while held. Windows: opened for reading with
// reading shared only, so nobody can write it, replace it, rename it or delete it, yet a process
// can still be started from it or load it as a library. POSIX: an open descriptor, which refuses
// nothing (the content check is all it gives). Closed on destruction.
class HeldFile {
 public:
  HeldFile() noexcept = default;
  explicit HeldFile(std::intptr_t native) noexcept : native_(native) {}
  ~HeldFile();
  HeldFile(HeldFile&& other) noexcept : native_(other.native_) { other.native_ = -1; }
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // All bytes of the held file, read through the hold.
  std::expected<std::string, std::string> read_all();

 private:
  std::intptr_t native_ = -1;
};

std::expected<HeldFile, std::string> hold_file(const std::filesystem::path& path);

}  // namespace nimbra::platform
