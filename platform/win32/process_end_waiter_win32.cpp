/*
 * Blocks a thread until one of a set of processes ends or the wait is cancelled.
 * wait_for_process_ends opens a handle to each process up front, and the waiter owns these and a
 * cancel event until it is destroyed. The answer of wait says that some process ended, not which
 * one.
 */
#include "platform/process_end_waiter.h"

#include <windows.h>

#include <vector>

#include "platform/win32/os_error.h"

namespace nimbra::platform {
namespace {

struct WaitHandleCloser {
  void operator()(HANDLE h) const noexcept {
    if (h) CloseHandle(h);
  }
};
using OwnedWaitHandle = std::unique_ptr<void, WaitHandleCloser>;

class Win32ProcessEndWaiter final : public ProcessEndWaiter {
 public:
  Win32ProcessEndWaiter(std::vector<OwnedWaitHandle> processes, OwnedWaitHandle cancel)
      : processes_(std::move(processes)), cancel_(std::move(cancel)) {}

  std::expected<bool, std::string> wait() override {
    // The event first: when it is set along with an ended process, the lowest index answers.
    std::vector<HANDLE> handles{cancel_.get()};
    for (const auto& p : processes_) handles.push_back(p.get());
    const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) return false;
    // With two processes there are three handles, so results 1 and 2 mean an ended process. Its
    // handle stays signalled, so a further wait returns true at once unless cancelled.
    if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + handles.size()) return true;
    return std::unexpected("cannot wait for the processes' end: " + os_error_text(GetLastError()));
  }

  void cancel() noexcept override { SetEvent(cancel_.get()); }

 private:
  std::vector<OwnedWaitHandle> processes_;
  OwnedWaitHandle cancel_;
};

}  // namespace

std::expected<std::unique_ptr<ProcessEndWaiter>, std::string> wait_for_process_ends(
    std::span<const std::uint32_t> pids) {
  // The cancel event takes one of the 64 places a single wait allows, so 63 processes are accepted
  // and 64 refused.
  if (pids.size() + 1 > MAXIMUM_WAIT_OBJECTS) return std::unexpected(std::string("too many processes to watch at once"));
  std::vector<OwnedWaitHandle> processes;
  for (const std::uint32_t pid : pids) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return std::unexpected("cannot watch process " + std::to_string(pid) + ": " + os_error_text(GetLastError()));
    processes.emplace_back(h);
  }
  HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // manual reset: stays set once cancelled
  if (!cancel) return std::unexpected("cannot make the watch's wake-up: " + os_error_text(GetLastError()));
  return std::make_unique<Win32ProcessEndWaiter>(std::move(processes), OwnedWaitHandle(cancel));
}

}  // namespace nimbra::platform
