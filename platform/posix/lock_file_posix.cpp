#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/lock_file.h"

namespace nimbra::platform {
namespace {

std::string lock_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

LockFile::~LockFile() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = other.native_;
    other.native_ = -1;
  }
  return *this;
}

std::expected<std::optional<LockFile>, std::string> try_lock_file(const std::filesystem::path& path) {
  // flock belongs to the open file description: a second open of the same file, even in this
  // process, is another holder, and a child would share it were the descriptor not closed on exec.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(lock_error_text(errno));
  LockFile held(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(lock_error_text(errno));
  }
  return held;
}

}  // namespace nimbra::platform
