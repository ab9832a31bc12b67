// The leak guard: while a Wintun tunnel runs, IPv6 and name lookups must not leave beside it.
// Nothing routes IPv6 into the tunnel, and a resolver on the local network is on-link, so both
// would reach the network directly and show the user's address or queries. It also keeps the
// engine's SOCKS port to the engine, tun2socks and this program: only the engine may listen on it,
// and nothing else on this machine may reach it while the tunnel runs. Windows: filters of the
// Windows Filtering Platform in a dynamic session, which the system removes when the session's
// process ends however it ends, so no record of them is kept. Linux filters nothing (see the
// POSIX file).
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
  // The children, by the runtime copies they run, allowed everywhere while they run as this
  // program's own account: the engine, the only listener on the SOCKS port, and tun2socks, which
  // with this program alone may connect to it.
  std::filesystem::path engine;
  std::filesystem::path tun2socks;
  std::uint16_t socks_port = 0;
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
// and its code (in hex, with the platform's name for it where it has one); nothing of the guard
// stays behind then.
std::expected<LeakGuard, std::string> open_leak_guard(const LeakGuardPlan& plan);

}  // namespace nimbra::platform
