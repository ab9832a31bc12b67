/*
 * Reduces what is known about a port's listeners to one verdict by tests in a fixed order, where
 * the first match wins.
 */
#include "stack/endpoint_verdict.h"

namespace nimbra {

EndpointVerdict judge_engine_endpoint(const EndpointFacts& facts) {
  for (const auto& listener : facts.listeners)
    if (listener.holder && !listener.of_engine) return {EndpointVerdictKind::foreign_holder, *listener.holder};
  // Skipped where holders are never named, since a nameless listener tells nothing there.
  if (facts.holders_are_named)
    for (const auto& listener : facts.listeners)
      if (!listener.holder) return {EndpointVerdictKind::unnamed_holder};
  if (facts.listeners.empty()) return {EndpointVerdictKind::listener_gone};
  if (facts.engine_exit) return {EndpointVerdictKind::engine_ended, *facts.engine_exit};
  return {};
}

}  // namespace nimbra
