/*
 * Reads, replaces, renames and removes whole files through POSIX calls, and turns file names into
 * text that can be shown. A failed system call comes back as the system's message with its errno
 * code. Replacing goes through a temporary file in the target's folder, which is written, flushed,
 * closed and only then renamed over the target, so that a reader opening the path gets the old
 * contents or the new, not a mix. OpenFile owns the descriptors, so an early return does not leak
 * one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/file_io.h"

namespace nimbra::platform {
namespace {

std::string io_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() { close(); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const { return fd_; }
  // May be called more than once: the first call closes and reports the result, later ones (the
  // destructor's included) find -1 and return 0. The descriptor is forgotten even when close
  // fails, because Linux has released the number by then and another thread may already have it.
  int close() {
    if (fd_ < 0) return 0;
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// A write may take only part of the bytes, so the view is shortened by what was taken and the rest
// is offered again. EINTR means nothing was written yet and is simply retried.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Appends one code point as UTF-8.
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For example U+20AC is split into 4, 6 and 6 bits and becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Linux file names are bytes; anything that is not well-formed UTF-8 is shown as U+FFFD.
std::string lossy_utf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    // The high bits of the first byte give the sequence's length; 0 marks a byte that cannot start
    // one, such as a stray continuation byte.
    const std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      ok = (b & 0xC0) == 0x80;
      c = (c << 6) | (b & 0x3F);
    }
    // Reject overlong forms, surrogates and values past U+10FFFF.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length and holds the smallest value that needs that many bytes. C0 AF
    // decodes to 0x2F, below the 0x80 for two bytes, so it is refused. A length of 0 never gets to
    // the table, since ok is already false.
    if (ok && (c < kMin[len] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)) ok = false;
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Skip one byte only, so that a good character after a broken start survives: C3 41 gives
      // U+FFFD and then "A".
      ++i;
      continue;
    }
    put_utf8(out, c);
    i += len;
  }
  return out;
}

}  // namespace

// Follows symbolic links, and needs no read permission on the file itself, so true does not
// promise that the file can be opened.
bool file_attributes_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<void, std::string> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error_text(ec.value()));
  return {};
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  OpenFile fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error_text(errno));
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_text(errno));
    }
    if (n == 0) return out;
    // Checked before appending, so out never grows past max_bytes and the subtraction cannot wrap.
    // With a limit of 10 and 8 bytes held, a chunk of 2 is taken and one of 3 is refused.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return std::unexpected(file_too_large_text(max_bytes));
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path, std::string_view bytes,
                                                       FileReaders readers) {
  // Keep the permissions of the file being replaced; a new file gets the usual umask-derived ones.
  mode_t mode = 0666;
  bool keep_mode = false;
  if (readers == FileReaders::administrators_only) {
    mode = 0600;
    keep_mode = true;
  } else if (struct stat st {}; ::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    keep_mode = true;
  }

  std::random_device random;
  std::filesystem::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temp = path;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
    // O_EXCL refuses a name that already exists, even as a symbolic link, so no other file is
    // written through. Only that clash draws a new random name, up to 16 times; any other error
    // ends the call.
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) return std::unexpected(io_error_text(errno));
  }
  if (raw < 0) return std::unexpected(io_error_text(EEXIST));
  OpenFile fd(raw);

  // The code is passed by value, so errno is read before close and unlink can overwrite it.
  auto fail = [&](int code) -> std::expected<void, std::string> {
    fd.close();
    ::unlink(temp.c_str());
    return std::unexpected(io_error_text(code));
  };
  if (auto written = write_all(fd.get(), bytes); !written) {
    fd.close();
    ::unlink(temp.c_str());
    return written;
  }
  // The umask may have removed bits from the mode given to open, so the exact mode is set here,
  // before the file appears under its final name.
  if (keep_mode && ::fchmod(fd.get(), mode) != 0) return fail(errno);
  // The contents must reach the disk before the rename does; otherwise a crash could leave the
  // target's name on an incomplete file.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(io_error_text(code));
  }
  // Make the rename itself durable; the new file is already complete, so a failure here is not reported.
  if (OpenFile dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dir.get() >= 0)
    ::fsync(dir.get());
  return {};
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error_text(errno));
  return {};
}

// Works within one file system only; across two, rename fails and nothing is copied instead.
std::expected<void, std::string> rename_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(io_error_text(errno));
  return {};
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace nimbra::platform
