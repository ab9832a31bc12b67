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
// while a script runs. The record's copy on disk is removed only when every script could be run
// (PowerShell started each time); otherwise it stays for the next start.
void restore_system_routes(const AppState& state, std::optional<WintunRoutes> routes);

// The restoration of a record that a run which died left on disk. The adapter index may have been
// given to another adapter since, so the interface clean-up runs only while the index still names
// an adapter of the recorded name; otherwise it is skipped, with a line that says so, and only the
// bypass routes are removed. Answers whether every script could be run (the caller then removes
// the record; else it stays for the next start).
bool restore_recorded_routes(const AppState& state, const WintunRoutes& routes);

// The scripts it runs, with the values inserted.
std::string interface_cleanup_script(std::uint32_t adapter_if_index);
std::string bypass_remove_script(std::string_view ip, std::uint32_t gateway_if_index, std::string_view gateway);
// Prints the name of the adapter at the index, or nothing when there is none.
std::string adapter_name_script(std::uint32_t if_index);

}  // namespace nimbra
