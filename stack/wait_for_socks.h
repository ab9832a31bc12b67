// Readiness of the engine: its SOCKS5 endpoint on 127.0.0.1 accepts a TCP connection.
#pragma once
#include <chrono>
#include <cstdint>

namespace nimbra {

struct ReadinessTiming {
  std::chrono::milliseconds deadline{12000};  // after the wait begins
  std::chrono::milliseconds attempt{300};     // time-out of one connection attempt
  std::chrono::milliseconds pause{120};       // after each unsuccessful round
};

// True as soon as a connection to 127.0.0.1:port succeeds (closed at once, no byte sent);
// false when the deadline passes first. The deadline is checked before each round only.
bool wait_for_socks(std::uint16_t port, const ReadinessTiming& timing = {});

}  // namespace nimbra
