// Waiting for the machine's IPv4 network to change (the default route or an interface) or for the
// machine to resume from sleep, after which the network has usually moved too. The stack's watch
// follows the uplink with it. Windows: NotifyRouteChange2, NotifyIpInterfaceChange and
// RegisterSuspendResumeNotification, whose callbacks only set events. Test-hook builds given a
// simulated network (NIMBRA_SIMNET) watch that file instead, reading it once a second: its default
// routes changing is a change, its `resumes` count rising a resume. Linux has no network of its own
// for this program to follow: without a simulated one, nothing is ever reported.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace nimbra::platform {

enum class NetworkEvent {
  changed,    // something changed since the last wait (several changes may be one event)
  resumed,    // the machine resumed from sleep or hibernation (wins over a change seen with it)
  quiet,      // the time-out passed without a change
  cancelled,  // cancel() was called
};

class NetworkChangeWaiter {
 public:
  virtual ~NetworkChangeWaiter() = default;
  // Blocks until a change, `timeout` (none: no limit) or cancel(), whichever comes first. A change
  // seen before the call answers at once; a cancel wins over a change.
  virtual std::expected<NetworkEvent, std::string> wait(std::optional<std::chrono::milliseconds> timeout) = 0;
  // Wakes wait() with `cancelled`, now and at every later call. Safe from any thread.
  virtual void cancel() noexcept = 0;
};

// Starts listening now: changes from this moment on are reported.
std::expected<std::unique_ptr<NetworkChangeWaiter>, std::string> watch_network_changes();

// The pieces the systems' implementations share: a waiter over the simulated network's file, and
// one that is only ever cancelled.
std::unique_ptr<NetworkChangeWaiter> watch_simulated_network(const std::filesystem::path& file);
std::unique_ptr<NetworkChangeWaiter> network_that_stands_still();

}  // namespace nimbra::platform
