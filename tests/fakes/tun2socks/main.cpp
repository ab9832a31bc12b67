// tun2socks stand-in: checks its command line, adds its Wintun adapter to the simulated network
// while it runs and takes it away when it ends. Switches: NIMBRA_FAKE_TUN2SOCKS_* (see README.md).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/common/fake_io.h"
#include "tests/fakes/common/host_loopback.h"
#include "tests/fakes/common/stand_in_marker.h"
#include "tests/fakes/simnet/simnet.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using namespace nimbra::fakes;
namespace simnet = nimbra::simnet;

// Set from a signal handler, or on Windows from the separate thread that runs console handlers,
// and polled by main; hence atomic.
std::atomic<bool> stop_requested{false};

#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD) {
  stop_requested = true;
  // TRUE marks the event as handled, so Ctrl+C does not end the process at once and main gets to
  // remove its adapter.
  return TRUE;
}
#else
void on_signal(int) { stop_requested = true; }
#endif

bool all_digits(const std::string& s) {
  // The limit of five digits keeps std::stoul from overflowing. "99999" passes here and is refused
  // by the callers' comparison with 65535.
  return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos;
}

// -device tun://NAME -proxy socks5://127.0.0.1:PORT -mtu N -udp-timeout 3s -loglevel LEVEL
std::string check_command_line(const std::vector<std::string>& a, std::string& device) {
  // The count is checked first because everything below indexes the arguments by position.
  if (a.size() != 10) return "expected 10 arguments, got " + std::to_string(a.size());
  const std::array<std::pair<std::size_t, const char*>, 5> flags = {
      {{0, "-device"}, {2, "-proxy"}, {4, "-mtu"}, {6, "-udp-timeout"}, {8, "-loglevel"}}};
  for (const auto& [pos, flag] : flags)
    if (a[pos] != flag) return "argument " + std::to_string(pos + 1) + " must be " + flag + ", got " + a[pos];
  const std::string tun = "tun://", socks = "socks5://127.0.0.1:";
  if (a[1].rfind(tun, 0) != 0 || a[1].size() == tun.size()) return "bad device " + a[1];
  // The digits are checked before std::stoul runs, so it is not handed text it would throw on. For
  // port 1080 the part after the prefix is "1080".
  if (a[3].rfind(socks, 0) != 0 || !all_digits(a[3].substr(socks.size())) || std::stoul(a[3].substr(socks.size())) > 65535)
    return "bad proxy " + a[3];
  if (!all_digits(a[5]) || std::stoul(a[5]) > 65535) return "bad mtu " + a[5];
  if (a[7] != "3s") return "bad udp timeout " + a[7];
  // The caller's device is written after the last check, so a refused command line leaves it
  // untouched.
  device = a[1].substr(tun.size());
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  binary_std_streams();
  const auto args = utf8_arguments(argc, argv);
  std::string device;
  if (const auto why = check_command_line(args, device); !why.empty()) {
    write_err("tun2socks: invalid command line: " + why + "\n");
    return 2;
  }
  write_err("level=info msg=\"[STACK] tun://" + device + " <-> " + args[3] + "\" loglevel=" + args[9] + "\n");
  // An exit code alone means failing at the start, before an adapter exists. Together with a
  // lifetime it is kept for the return at the end.
  if (const auto code = env_number("NIMBRA_FAKE_TUN2SOCKS_EXIT_CODE"); code && !env("NIMBRA_FAKE_TUN2SOCKS_EXIT_AFTER_MS")) {
    write_err("level=fatal msg=\"failed to open wintun device\"\n");
    return static_cast<int>(*code);
  }

#ifdef _WIN32
  // The handlers are installed before the adapter is added, so a stop request that arrives
  // afterwards still leads through the removal below.
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
#endif

  const auto pid = static_cast<std::uint32_t>(current_pid());
  const auto file = simnet::state_path();
  if (file) {
    simnet::Adapter adapter;
    adapter.name = env("NIMBRA_FAKE_TUN2SOCKS_ADAPTER_NAME").value_or(device);
    adapter.description = env("NIMBRA_FAKE_TUN2SOCKS_ADAPTER_DESCRIPTION").value_or("Wintun Userspace Tunnel");
    adapter.mtu = 65535;
    // The pid is how the removal at the end recognises this program's adapter, and how
    // drop_dead_owners() can tell that its owner is gone.
    adapter.owner_pid = pid;
    if (const auto looks = env("NIMBRA_FAKE_TUN2SOCKS_ADAPTER_AFTER_LOOKS"))
      adapter.looks_until_visible = *looks == "never" ? -1 : static_cast<std::int32_t>(
                                                                 env_number("NIMBRA_FAKE_TUN2SOCKS_ADAPTER_AFTER_LOOKS").value_or(0));
    std::uint32_t index = 0;
    auto added = simnet::update(*file, [&](simnet::State& s) {
      // Done before the index is chosen: an adapter left by a killed run could otherwise still
      // hold the loopback's index.
      simnet::drop_dead_owners(s);
      // The adapter is this machine's loopback under another name, so its traffic counters are
      // real: the engine stand-in's SOCKS traffic runs there. A fresh index if that one is taken.
      const auto loopback = nimbra::fakes::host_loopback_index();
      // Interface indexes must stay unique within the state, since routes refer to an adapter by
      // its index.
      const bool free = loopback && std::none_of(s.adapters.begin(), s.adapters.end(),
                                                 [&](const simnet::Adapter& a) { return a.if_index == *loopback; });
      adapter.if_index = index = free ? *loopback : simnet::fresh_if_index(s);
      s.adapters.push_back(adapter);
    });
    if (added) write_out("created adapter " + adapter.name + " (ifIndex " + std::to_string(index) + ")\n");
    else write_err("level=error msg=\"" + added.error() + "\"\n");
  } else {
    write_err("level=warning msg=\"no simulated network: " + file.error() + "\"\n");
  }
  if (env("NIMBRA_FAKE_TUN2SOCKS_UDP_NOISE"))
    for (int i = 0; i < 3; ++i)
      write_err("level=warning msg=\"[UDP] dial 8.8.8.8:53: UDP ASSOCIATE: command not supported\"\n");

  // The default is 15 * 60 * 1000 = 900000 ms, a quarter of an hour, after which a forgotten
  // process ends by itself.
  const auto lifetime_ms = env_number("NIMBRA_FAKE_TUN2SOCKS_EXIT_AFTER_MS").value_or(15 * 60 * 1000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetime_ms);
  while (!stop_requested && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  if (file)
    (void)simnet::update(*file, [&](simnet::State& s) {
      // Routes go first: finding those that belong to this program needs its adapter to be still
      // in the list.
      std::erase_if(s.routes, [&](const simnet::Route& r) {
        return std::any_of(s.adapters.begin(), s.adapters.end(),
                           [&](const simnet::Adapter& a) { return a.owner_pid == pid && a.if_index == r.if_index; });
      });
      std::erase_if(s.adapters, [&](const simnet::Adapter& a) { return a.owner_pid == pid; });
    });
  write_err("level=info msg=\"[STACK] closed\"\n");
  // A requested stop counts as success even when an exit code is set; that code is for a lifetime
  // that ran out.
  return stop_requested ? 0 : static_cast<int>(env_number("NIMBRA_FAKE_TUN2SOCKS_EXIT_CODE").value_or(0));
}
