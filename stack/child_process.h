// A started child of the stack as the core holds it.
#pragma once
#include <cstdint>

namespace nimbra {

// Placeholder until the process service lands: holds only what the state's status rule reads.
struct ChildProcess {
  std::uint32_t pid = 0;
};

inline std::uint32_t child_pid(const ChildProcess& child) { return child.pid; }

}  // namespace nimbra
