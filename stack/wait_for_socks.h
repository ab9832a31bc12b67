// Readiness of the engine: its SOCKS5 endpoint on 127.0.0.1 accepts a TCP connection.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nimbra {

struct ReadinessTiming {
  std::chrono::milliseconds deadline{12000};  // after the wait begins
  std::chrono::milliseconds attempt{300};     // time-out of one connection attempt
  std::chrono::milliseconds pause{120};       // after each unsuccessful round
};

// Asked after each failed attempt: the engine's exit code once it has ended, none while it runs.
using EngineEnd = std::function<std::optional<std::uint32_t>()>;

struct Readiness {
  bool ready = false;
  std::optional<std::uint32_t> engine_exit;  // the wait gave up because the engine had ended
};

// Ready as soon as a connection to 127.0.0.1:port succeeds (closed at once, no byte sent); not
// ready when the deadline passes first, or at once when the engine has ended, since no one is
// left to open the endpoint. Whoever answers counts: the caller asks who listens
// (stack/engine_endpoint.h). The deadline is checked before each round only.
Readiness wait_for_socks(std::uint16_t port, const EngineEnd& engine_end, const ReadinessTiming& timing = {});

// The answer of a start whose engine never became ready.
std::string socks_not_ready_message(std::uint16_t port);

}  // namespace nimbra
