// The leak guard: while a Wintun tunnel runs, IPv6 and DNS must not leave beside it. Nothing routes
// IPv6 into the tunnel, and a resolver on the local network is on-link, so both would reach the
// network directly and show the user's address or queries. Windows: filters of the Windows
// Filtering Platform in a dynamic session, which the system removes when the session's process
// ends however it ends, so no record of them is kept. Linux filters nothing (see the POSIX file).
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nimbra::platform {

struct LeakGuardPlan {
  std::uint32_t tunnel_if_index = 0;  // the Wintun adapter: everything on it is allowed
  // Programs allowed everywhere: the engine and tun2socks, by the runtime copies they run.
  std::vector<std::filesystem::path> permitted_programs;
};

// An open guard; move-only. Dropping it (or close()) ends the session, and its filters with it.
class LeakGuard {
 public:
  struct Session;  // each system's own
  LeakGuard();
  explicit LeakGuard(std::unique_ptr<Session> session);
  LeakGuard(LeakGuard&&) noexcept;
  LeakGuard& operator=(LeakGuard&&) noexcept;
  ~LeakGuard();
  void close();

 private:
  std::unique_ptr<Session> session_;
};

// Opens the session and adds every filter in one transaction. Errors name the call that failed
// and its code in hex; nothing of the guard stays behind then.
std::expected<LeakGuard, std::string> open_leak_guard(const LeakGuardPlan& plan);

}  // namespace nimbra::platform
