// The order in which watched processes ended, as the system recorded it. Polling cannot tell the
// order of two ends that come close together; on Windows a kill may end a process at once (under
// Wine always), so the tun2socks-then-engine order is read from the processes' exit times there.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace nimbra::test {

#ifdef _WIN32
class EndTimes {
 public:
  EndTimes() = default;
  EndTimes(const EndTimes&) = delete;
  EndTimes& operator=(const EndTimes&) = delete;
  ~EndTimes() {
    for (const auto& w : watched_) CloseHandle(w.handle);
  }

  // Keeps a handle, so the exit time stays readable after the process has ended. False when the
  // process could not be opened (it must be watched while the program still holds it).
  bool watch(std::uint32_t pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return false;
    watched_.push_back({pid, h});
    return true;
  }

  // The ended processes, earliest end first; `tied` is set when two ends carry the same time.
  std::vector<std::uint32_t> order(bool& tied) const {
    std::vector<std::pair<ULONGLONG, std::uint32_t>> ends;
    for (const auto& w : watched_) {
      if (WaitForSingleObject(w.handle, 0) != WAIT_OBJECT_0) continue;
      FILETIME created, exited, kernel, user;
      if (!GetProcessTimes(w.handle, &created, &exited, &kernel, &user)) continue;
      ends.push_back({(ULONGLONG{exited.dwHighDateTime} << 32) | exited.dwLowDateTime, w.pid});
    }
    std::sort(ends.begin(), ends.end());
    tied = std::adjacent_find(ends.begin(), ends.end(), [](const auto& a, const auto& b) { return a.first == b.first; }) !=
           ends.end();
    std::vector<std::uint32_t> out;
    for (const auto& e : ends) out.push_back(e.second);
    return out;
  }

 private:
  struct Watched {
    std::uint32_t pid;
    HANDLE handle;
  };
  std::vector<Watched> watched_;
};
#endif

}  // namespace nimbra::test
