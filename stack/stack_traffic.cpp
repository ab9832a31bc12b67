/*
 * Copies the adapter's index out of the locked record, then asks the platform for that adapter's
 * byte counts.
 */
#include "stack/stack_traffic.h"

#include "core/stack_status.h"
#include "platform/interface_traffic.h"

namespace nimbra {

std::expected<std::optional<StackTraffic>, std::string> stack_traffic(const AppState& state) {
  std::uint32_t adapter_index = 0;
  {
    auto guard = state.lock();
    if (!guard) return std::unexpected(guard.error());
    const StateRecord& record = **guard;
    // The routes are tested here because the next line dereferences them.
    if (!record.wintun_mode || !record.wintun_routes || !current_status(record).running) return std::nullopt;
    adapter_index = record.wintun_routes->adapter_if_index;
  }
  // The stack may stop before this query; a failure then is an error, not an empty answer.
  auto counters = platform::interface_traffic(adapter_index);
  if (!counters) return std::unexpected("cannot read traffic counters: " + counters.error());
  return StackTraffic{.receivedBytes = counters->received_bytes, .sentBytes = counters->sent_bytes};
}

}  // namespace nimbra
