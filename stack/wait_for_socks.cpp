#include "stack/wait_for_socks.h"

#include <thread>

#include "platform/net.h"

namespace nimbra {
namespace {

using Clock = std::chrono::steady_clock;

// Pause between knocks within one attempt.
constexpr std::chrono::milliseconds kKnockPause{1};

// One connection attempt of at most `attempt`. A closed loopback port refuses at once on Linux,
// while Windows itself keeps retrying a refused loopback connection for longer than the attempt
// lasts; knocking again until the attempt's time is used up gives both systems the same attempt,
// and an endpoint that opens during it is taken within a few milliseconds.
bool attempt_connect(std::uint16_t port, std::chrono::milliseconds attempt) {
  const auto end = Clock::now() + attempt;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    if (platform::tcp_connect("127.0.0.1", port, left)) return true;
    if (Clock::now() + kKnockPause >= end) return false;
    std::this_thread::sleep_for(kKnockPause);
  }
}

}  // namespace

bool wait_for_socks(std::uint16_t port, const ReadinessTiming& timing) {
  const auto deadline = Clock::now() + timing.deadline;
  while (Clock::now() < deadline) {
    if (attempt_connect(port, timing.attempt)) return true;
    std::this_thread::sleep_for(timing.pause);
  }
  return false;
}

}  // namespace nimbra
