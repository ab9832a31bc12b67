#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/posix/program_guard.h"
#include "platform/process_lifetime.h"

namespace nimbra::platform {
namespace {

std::string lifetime_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// One message to the guard: 'A' (guard) or 'R' (release) and the group in 4 bytes.
constexpr std::size_t kMessageSize = 5;

// The groups the guard holds. It grows without bound: a group the guard could not hold would be
// a child that outlives the program, so there is no count past which a start goes unguarded. It
// lives in pages of its own, since the guard may not allocate (see run_guard).
struct GroupList {
  pid_t* items = nullptr;
  std::size_t count = 0;
  std::size_t capacity = 0;

  bool add(pid_t group) noexcept {
    if (count == capacity && !grow()) return false;
    items[count++] = group;
    return true;
  }
  void remove(pid_t group) noexcept {
    for (std::size_t i = 0; i < count; ++i)
      if (items[i] == group) {
        items[i] = items[--count];
        return;
      }
  }
  bool grow() noexcept {
    const std::size_t bigger = capacity == 0 ? 64 : capacity * 2;
    void* pages = ::mmap(nullptr, bigger * sizeof(pid_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return false;
    if (items) {
      std::memcpy(pages, items, count * sizeof(pid_t));
      ::munmap(items, capacity * sizeof(pid_t));
    }
    items = static_cast<pid_t*>(pages);
    capacity = bigger;
    return true;
  }
};

// The guard's whole life. It runs in a child forked from a program with many threads, so it
// uses nothing but system calls that are safe after such a fork: no allocation, no locks.
[[noreturn]] void run_guard(int channel) noexcept {
  // Terminal signals go to the program's own process group, not to the guard's.
  ::setpgid(0, 0);
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGQUIT}) ::signal(sig, SIG_IGN);
  GroupList groups;
  unsigned char buffer[kMessageSize * 64];
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = ::read(channel, buffer + filled, sizeof buffer - filled);
    if (n == 0) break;  // the program is gone
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += static_cast<std::size_t>(n);
    std::size_t used = 0;
    for (; filled - used >= kMessageSize; used += kMessageSize) {
      pid_t group = 0;
      std::memcpy(&group, buffer + used + 1, sizeof group);
      if (buffer[used] == 'A') {
        // Out of memory, the group cannot be held until the program ends; it is ended now
        // rather than left to outlive the program unnoticed (the start then sees its child end).
        if (!groups.add(group)) ::kill(-group, SIGKILL);
      } else {
        groups.remove(group);
      }
    }
    std::memmove(buffer, buffer + used, filled - used);
    filled -= used;
  }
  for (std::size_t i = 0; i < groups.count; ++i) ::kill(-groups.items[i], SIGKILL);
  ::_exit(0);
}

struct Guard {
  int channel = -1;
  std::string error;
};

Guard start_guard() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {-1, lifetime_error_text(errno)};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Keep only the guard's end, as descriptor 3: every other descriptor of the program (pipes of
    // children being started by other threads, the program's end of the pair, standard streams)
    // is closed, so the guard holds nothing whose closing someone waits for.
    if (pair[1] != 3 && ::dup2(pair[1], 3) < 0) ::_exit(1);
    ::syscall(SYS_close_range, 0u, 2u, 0u);
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    run_guard(3);
  }
  const int fork_error = errno;
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    return {-1, lifetime_error_text(fork_error)};
  }
  return {pair[0], {}};
}

const Guard& program_guard() {
  static const Guard guard = start_guard();
  return guard;
}

void tell_guard(char what, pid_t group) {
  const Guard& guard = program_guard();
  if (guard.channel < 0) return;
  unsigned char message[kMessageSize];
  message[0] = static_cast<unsigned char>(what);
  std::memcpy(message + 1, &group, sizeof group);
  // Five bytes go in one piece; a guard that has died must not take this program with it.
  while (::send(guard.channel, message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

}  // namespace

namespace posix {

std::expected<void, std::string> ensure_program_guard() {
  const Guard& guard = program_guard();
  if (guard.channel < 0) return std::unexpected("cannot start the child guard: " + guard.error);
  return {};
}

void guard_group(pid_t group) { tell_guard('A', group); }
void release_group(pid_t group) { tell_guard('R', group); }

}  // namespace posix

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::expected<std::filesystem::path, std::string> process_image_path(std::uint32_t pid) {
  if (pid == 0) return std::unexpected(lifetime_error_text(ESRCH));
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::array<char, 4096> target{};
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return std::unexpected(lifetime_error_text(errno));
  if (static_cast<std::size_t>(n) == target.size()) return std::unexpected(lifetime_error_text(ENAMETOOLONG));
  return std::filesystem::path(std::string(target.data(), static_cast<std::size_t>(n)));
}

std::expected<bool, std::string> end_process_if_image(std::uint32_t pid, const std::filesystem::path& image) {
  if (pid == 0) return false;
  // A process descriptor names one process for good: if the ID is freed and taken over after
  // this point, the check below reads the newcomer but the signal goes to the ended process and
  // is refused.
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
  if (handle < 0) {
    if (errno == ESRCH) return false;
    return std::unexpected(lifetime_error_text(errno));
  }
  auto now = process_image_path(pid);
  bool ended = false;
  std::string error;
  if (now && *now == image) {
    if (::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0u) == 0)
      ended = true;
    else if (errno != ESRCH)
      error = lifetime_error_text(errno);
  }
  ::close(handle);
  if (!error.empty()) return std::unexpected(error);
  return ended;
}

}  // namespace nimbra::platform
