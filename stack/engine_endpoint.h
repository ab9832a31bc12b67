// The engine's SOCKS endpoint, trusted only once it is known to be the engine's. Any local
// program, of any user, may listen on the port before the engine does; the engine then fails to
// bind, while a start that only asked whether the port answers would route the whole machine's
// traffic to that program.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "core/app_state.h"
#include "core/state_records.h"
#include "stack/wait_for_socks.h"

namespace nimbra {

// Waits until 127.0.0.1:port answers (wait_for_socks), then requires that every listener a
// connection there reaches is held by the engine or a process of its own, and that the engine
// still runs. The error is the start's answer: "SOCKS port {port} is held by another program
// (pid {pid})" when a foreign holder is known, else the readiness message. An engine found ended
// gets the journal line "tavrel exited before its SOCKS endpoint was ready: exit code: N"; a
// listener whose holder cannot be told gets a line saying why.
std::expected<void, std::string> wait_for_engine_endpoint(const AppState& state, ChildProcess& engine,
                                                          std::uint16_t port, const ReadinessTiming& timing = {});

}  // namespace nimbra
