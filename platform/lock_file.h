// A lock whose holder is a process, not a thread: an open file that no other opener may hold at the
// same time. The program's start runs on one pool thread and its stop on another, so a lock owned
// by a thread (a mutex) would be the wrong kind; an open file belongs to the process, is closed
// with it, and so a crash frees the lock too.
// - Windows: the file opened with no sharing, created readable and writable by SYSTEM and
//   Administrators only, so that a user without elevation cannot open it and hold it first.
// - Linux: flock(LOCK_EX) on the file, created 0600.
// The handle is never inherited: a child of the program cannot keep the lock after it ends.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace nimbra::platform {

class LockFile {
 public:
  explicit LockFile(std::intptr_t native) noexcept : native_(native) {}
  ~LockFile();
  LockFile(LockFile&& other) noexcept : native_(other.native_) { other.native_ = -1; }
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  std::intptr_t native_ = -1;
};

// Creates the file if it is missing and takes the lock without waiting: the lock, or nullopt
// while another holder (another process, or another LockFile of this one) has it. The folder is
// the caller's to check. Errors: the system's message with " (os error {code})".
std::expected<std::optional<LockFile>, std::string> try_lock_file(const std::filesystem::path& path);

}  // namespace nimbra::platform
