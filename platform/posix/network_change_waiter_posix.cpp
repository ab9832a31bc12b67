// Linux: the only network this program follows is a test run's simulated Windows network.
#include <cstdlib>

#include "platform/network_change_waiter.h"

namespace nimbra::platform {

std::expected<std::unique_ptr<NetworkChangeWaiter>, std::string> watch_network_changes() {
#if NIMBRA_TEST_HOOKS
  if (const char* file = std::getenv("NIMBRA_SIMNET"); file != nullptr && *file != 0)
    return watch_simulated_network(file);
#endif
  return network_that_stands_still();
}

}  // namespace nimbra::platform
