#include "stack/wait_for_socks.h"

#include <thread>

#include "platform/net.h"

namespace nimbra {
namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

bool wait_for_socks(std::uint16_t port, const ReadinessTiming& timing) {
  const auto deadline = Clock::now() + timing.deadline;
  while (Clock::now() < deadline) {
    if (platform::tcp_connect("127.0.0.1", port, timing.attempt)) return true;
    std::this_thread::sleep_for(timing.pause);
  }
  return false;
}

}  // namespace nimbra
