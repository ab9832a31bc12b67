// Gives back what a Wintun start changed: the adapter's routes, DNS and address, and every
// bypass route.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/state_records.h"

namespace nimbra {

// Without a record: nothing runs and nothing is logged. Otherwise the interface clean-up script,
// one bypass-remove script per stored address (outcomes ignored), then the "system" line
// "Restored system routes (adapter={adapter_name})". Never fails; never holds the state lock
// while a script runs.
void restore_system_routes(const AppState& state, std::optional<WintunRoutes> routes);

// The scripts it runs, with the values inserted.
std::string interface_cleanup_script(std::uint32_t adapter_if_index);
std::string bypass_remove_script(std::string_view ip, std::uint32_t gateway_if_index, std::string_view gateway);

}  // namespace nimbra
