/*
 * Copies a file over another and reads files through a descriptor kept open. A copy goes into a
 * temporary file beside the target, gets the source's permission bits and is then renamed into
 * place; a failure before that removes the temporary file and leaves the target as it was. OwnedFd
 * closes the descriptors of a copy, while HeldFile keeps its own until it is destroyed or assigned
 * over.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files.h"

namespace nimbra::platform {
namespace {

std::string file_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// Closes a descriptor on scope exit.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor to the caller, who must close it; the destructor then does nothing.
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

std::expected<void, std::string> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> copy_content(int in, int out, off_t size) {
  // In-kernel copy first: no trip of every byte through this process.
  off_t left = size;
  while (left > 0) {
    // With null offsets the call moves both descriptors' own positions, so the loop below carries
    // on where this one stopped. If 60 of 100 bytes were copied before a failure, the next read
    // starts at byte 60.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // unsupported here (or the file shrank): the plain loop finishes the copy
    left -= n;
  }
  char buffer[64 * 1024];
  // Runs even after a complete kernel copy, up to the real end of the file. That covers bytes
  // added since the size was taken, and files that report size 0 yet have content, as those in
  // /proc do.
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error_text(errno));
    }
    if (auto w = write_all(out, buffer, static_cast<std::size_t>(n)); !w) return w;
  }
}

}  // namespace

std::expected<FileAttributes, std::string> file_attributes(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(file_error_text(errno));
  return FileAttributes{.directory = S_ISDIR(st.st_mode), .regular_file = S_ISREG(st.st_mode)};
}

std::expected<void, std::string> copy_file_replacing(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
  OwnedFd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(file_error_text(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(file_error_text(errno));

  // Written beside the target and renamed over it: the target is replaced whole or not at all.
  const std::filesystem::path parent = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
  std::string temp = (parent / ("." + to.filename().string() + ".XXXXXX")).string();
  // mkostemp writes the chosen name over the X's in place, so temp names the real file from here
  // on.
  OwnedFd out{::mkostemp(temp.data(), O_CLOEXEC)};
  if (out.fd < 0) return std::unexpected(file_error_text(errno));

  auto fail = [&](int code) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(file_error_text(code));
  };
  if (auto copied = copy_content(in.fd, out.fd, st.st_size); !copied) {
    ::unlink(temp.c_str());
    return copied;
  }
  // mkostemp creates the file as 0600; without this the copy would lose the source's mode, such as
  // its execute bits.
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return fail(errno);
  // Released first, so the destructor cannot close the same number a second time. The result is
  // checked because a delayed write error may show up only at close.
  if (::close(out.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), to.c_str()) != 0) return fail(errno);
  return {};
}

HeldFile::~HeldFile() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

// Closes the file held so far before taking the other's, which is left at -1 so that only one
// object closes it. The self-check keeps an object assigned to itself from closing its own file.
HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = other.native_;
    other.native_ = -1;
  }
  return *this;
}

// pread takes its own offset and leaves the descriptor's position alone, so each call reads from
// the start again. An object that has been moved from answers EBADF.
std::expected<std::string, std::string> HeldFile::read_all() {
  if (native_ < 0) return std::unexpected(file_error_text(EBADF));
  std::string bytes;
  char buffer[65536];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(static_cast<int>(native_), buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error_text(errno));
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

// The descriptor stays with the file opened here, so read_all still reads that file after the path
// has been renamed over or removed.
std::expected<HeldFile, std::string> hold_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_error_text(errno));
  return HeldFile(fd);
}

}  // namespace nimbra::platform
