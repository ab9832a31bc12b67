#include "stack/wait_for_socks.h"

#include <thread>

#include "platform/net.h"

namespace nimbra {
namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

Readiness wait_for_socks(std::uint16_t port, const EngineEnd& engine_end, const ReadinessTiming& timing) {
  const auto deadline = Clock::now() + timing.deadline;
  while (Clock::now() < deadline) {
    if (platform::tcp_connect("127.0.0.1", port, timing.attempt)) return {.ready = true, .engine_exit = std::nullopt};
    // Only after a failed attempt: a connection that succeeds is judged by who listens, even if
    // the engine has ended meanwhile, so a foreign listener is named whatever the engine did.
    if (auto code = engine_end()) return {.ready = false, .engine_exit = code};
    std::this_thread::sleep_for(timing.pause);
  }
  return {};
}

std::string socks_not_ready_message(std::uint16_t port) {
  return "SOCKS endpoint is not ready on 127.0.0.1:" + std::to_string(port);
}

}  // namespace nimbra
