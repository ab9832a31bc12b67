/*
 * Decides whether a start may use the engine's SOCKS port. It waits for the port to answer while
 * polling the engine, then asks the platform who holds the listeners and gives these facts to
 * judge_engine_endpoint. Details of a refusal mostly go to the journal, while the caller gets the
 * general readiness message; a foreign holder is the exception and is named in the error itself.
 */
#include "stack/engine_endpoint.h"

#include <string_view>

#include "core/log_journal.h"
#include "platform/listener_owner.h"
#include "stack/child_process.h"
#include "stack/endpoint_verdict.h"

namespace nimbra {
namespace {

void log_system(const AppState& state, std::string_view text) { push_log(state, "system", text); }

// A failed question counts as still running, as everywhere else the stack asks.
std::optional<std::uint32_t> ended(ChildProcess& engine) {
  auto code = child_exit_code(engine);
  return code ? *code : std::nullopt;
}

void log_ended(const AppState& state, std::uint32_t code) {
  log_system(state, "tavrel exited before its SOCKS endpoint was ready: " + exit_status_text(code));
}


}  // namespace

std::expected<void, std::string> wait_for_engine_endpoint(const AppState& state, ChildProcess& engine,
                                                          std::uint16_t port, const ReadinessTiming& timing) {
  const std::string not_ready = socks_not_ready_message(port);
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  const Readiness readiness = wait_for_socks(port, [&] { return ended(engine); }, timing);
  // Logged before the readiness test, because a wait that did not succeed returns on the next line
  // and the exit code would be lost.
  if (readiness.engine_exit) log_ended(state, *readiness.engine_exit);
  if (!readiness.ready) return std::unexpected(not_ready);

  const std::uint32_t engine_pid = child_pid(engine);
  auto owners = platform::loopback_listener_owners(port, engine_pid);
  if (!owners) {
    log_system(state, "Cannot tell which program listens on " + endpoint + ": " + owners.error());
    return std::unexpected(not_ready);
  }
  EndpointFacts facts;
  facts.holders_are_named = platform::listener_holders_are_named();
  // The && keeps a listener without a pid away from belongs_to_child. It is stored with of_engine
  // false, and holders_are_named then decides whether that counts against the endpoint.
  for (const auto& owner : *owners)
    facts.listeners.push_back({owner, owner && platform::belongs_to_child(*owner, engine_pid)});
  // Asked last: the listener proved the engine's, the engine itself must not have gone since.
  facts.engine_exit = ended(engine);

  const EndpointVerdict verdict = judge_engine_endpoint(facts);
  switch (verdict.kind) {
    case EndpointVerdictKind::trusted:
      return {};
    case EndpointVerdictKind::foreign_holder:
      return std::unexpected("SOCKS port " + std::to_string(port) + " is held by another program (pid " +
                             std::to_string(verdict.value) + ")");
    case EndpointVerdictKind::unnamed_holder:
      log_system(state, "Cannot tell which program listens on " + endpoint + ": the system does not name its holder");
      return std::unexpected(not_ready);
    case EndpointVerdictKind::listener_gone:  // the listener that answered has gone again
      return std::unexpected(not_ready);
    case EndpointVerdictKind::engine_ended:
      log_ended(state, verdict.value);
      return std::unexpected(not_ready);
  }
  // Reached only by a kind outside the enumerators, and refuses like the other failures.
  return std::unexpected(not_ready);
}

}  // namespace nimbra
