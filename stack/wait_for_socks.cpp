#include "stack/wait_for_socks.h"

#include <thread>

#include "platform/net.h"

namespace nimbra {

bool wait_for_socks(std::uint16_t port, const ReadinessTiming& timing) {
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (platform::tcp_connect("127.0.0.1", port, timing.attempt)) return true;
    std::this_thread::sleep_for(timing.pause);
  }
  return false;
}

}  // namespace nimbra
