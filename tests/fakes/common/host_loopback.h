// The interface index of this machine's loopback. The simulated tunnel adapter takes it, so the
// program's traffic counters read real traffic: the engine stand-in's SOCKS traffic runs over it.
#pragma once
#include <cstdint>
#include <optional>

namespace nimbra::fakes {

// Nothing when the system names no loopback interface.
std::optional<std::uint32_t> host_loopback_index();

}  // namespace nimbra::fakes
