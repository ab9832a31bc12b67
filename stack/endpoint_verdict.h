// Whether the engine's SOCKS endpoint may be trusted, decided from what the system said about its
// listeners. Kept apart from the questions themselves so every combination of answers can be
// tried, in both builds, without a stranger really holding the port.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace nimbra {

// One listener that a connection to the endpoint reaches.
struct EndpointListener {
  std::optional<std::uint32_t> holder;  // none: the system did not name it
  bool of_engine = false;               // the holder is the engine or one of its own processes
};

struct EndpointFacts {
  std::vector<EndpointListener> listeners;
  bool holders_are_named = true;                // false where the system never names a holder (Wine)
  std::optional<std::uint32_t> engine_exit;     // asked after the listeners: the engine's exit code
};

enum class EndpointVerdictKind { trusted, foreign_holder, unnamed_holder, listener_gone, engine_ended };

struct EndpointVerdict {
  EndpointVerdictKind kind = EndpointVerdictKind::trusted;
  std::uint32_t value = 0;  // the stranger's pid (foreign_holder) or the engine's exit code (engine_ended)
};

// A named stranger wins over everything (it is named even when another holder stays hidden);
// then an unnamed holder where the system names holders; then no listener at all; last, an
// engine that has ended although its listener answered.
EndpointVerdict judge_engine_endpoint(const EndpointFacts& facts);

}  // namespace nimbra
