#include "core/stack_status.h"

namespace nimbra {

StackStatus current_status(const StateRecord& record) {
  StackStatus status;
  if (record.engine_child) status.tavrelPid = child_pid(*record.engine_child);
  if (record.tun2socks_child) status.tun2socksPid = child_pid(*record.tun2socks_child);
  status.running = record.engine_child.has_value() && (record.tun2socks_child.has_value() || !record.wintun_mode);
  // While a child is being started again the tunnel counts as on: its routes and leak guard are in
  // place, and the page's power button then stops it.
  status.reconnecting = record.reconnecting;
  status.running = status.running || record.reconnecting;
  return status;
}

}  // namespace nimbra
