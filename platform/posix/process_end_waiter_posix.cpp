/*
 * Blocks a thread until one of several processes ends or another thread cancels the wait. Each
 * process is held through a process descriptor, which poll reports as readable once it has ended,
 * and an eventfd beside them serves as the wake-up. The waiter owns all these descriptors; if
 * opening one fails, those already opened are closed on return.
 */
#include "platform/process_end_waiter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace nimbra::platform {
namespace {

std::string waiter_error_text(int error) { return std::strerror(error); }

// Moving leaves -1 behind, which the destructor skips, so a descriptor is closed once even when a
// vector moves its elements.
class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(int fd) noexcept : fd_(fd) {}
  ~OwnedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedDescriptor& operator=(OwnedDescriptor&&) = delete;
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

class PosixProcessEndWaiter final : public ProcessEndWaiter {
 public:
  PosixProcessEndWaiter(std::vector<OwnedDescriptor> processes, OwnedDescriptor cancel)
      : processes_(std::move(processes)), cancel_(std::move(cancel)) {}

  std::expected<bool, std::string> wait() override {
    std::vector<pollfd> watched;
    for (const auto& p : processes_) watched.push_back({p.get(), POLLIN, 0});
    // The wake-up must stay last, because the check after poll finds it with back(). With no
    // processes given, only a cancel ends the wait.
    watched.push_back({cancel_.get(), POLLIN, 0});
    for (;;) {
      const int ready = ::poll(watched.data(), watched.size(), -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected("cannot wait for the processes' end: " + waiter_error_text(errno));
      if (watched.back().revents != 0) return false;  // cancelled: wins over an end seen at the same time
      return true;
    }
  }

  void cancel() noexcept override {
    // Nothing reads the counter back, so a cancel lasts: a wait begun afterwards returns false at
    // once.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(cancel_.get(), &one, sizeof one);
  }

 private:
  std::vector<OwnedDescriptor> processes_;
  OwnedDescriptor cancel_;
};

}  // namespace

std::expected<std::unique_ptr<ProcessEndWaiter>, std::string> wait_for_process_ends(
    std::span<const std::uint32_t> pids) {
  std::vector<OwnedDescriptor> processes;
  for (const std::uint32_t pid : pids) {
    // The descriptor keeps naming this process even if its ID is later reused.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return std::unexpected("cannot watch process " + std::to_string(pid) + ": " + waiter_error_text(errno));
    processes.emplace_back(fd);
  }
  const int cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancel < 0) return std::unexpected("cannot make the watch's wake-up: " + waiter_error_text(errno));
  return std::make_unique<PosixProcessEndWaiter>(std::move(processes), OwnedDescriptor(cancel));
}

}  // namespace nimbra::platform
