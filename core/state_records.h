// The records that the state's slots hold. They live here, beside AppState, so that the ground
// never reaches up to the stack that fills them: the stack starts children and configures
// routes, the core only keeps what it is handed.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace nimbra {

// A started child of the stack as the core holds it: the process and, until the start sequence
// hands them to the output readers, the reading ends of its two output pipes.
// Move-only; dropping it closes what it still holds and leaves the process running.
struct ChildProcess {
  platform::Process process;
  platform::PipeReader stdout_pipe;  // open until handed to a reader
  platform::PipeReader stderr_pipe;
};

inline std::uint32_t child_pid(const ChildProcess& child) { return child.process.pid(); }

// The watch over a running stack (stack/stack_watch.h) as the record holds it. Dropping the last
// share ends the watch: it stops waiting and its thread is joined.
class StackWatchHandle {
 public:
  virtual ~StackWatchHandle() = default;
};

// What a Wintun start changed and a stop must give back.
struct WintunRoutes {
  std::string adapter_name;
  std::uint32_t adapter_if_index = 0;
  std::string gateway;                 // next hop of the system's default route
  std::uint32_t gateway_if_index = 0;
  std::vector<std::string> bypass_ips; // dotted IPv4, unique, ascending by byte-wise comparison

  bool operator==(const WintunRoutes&) const = default;
};

}  // namespace nimbra
