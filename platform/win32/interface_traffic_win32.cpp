#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>

#include "platform/interface_traffic.h"
#include "platform/win32/os_error.h"

namespace nimbra::platform {

std::expected<InterfaceTraffic, std::string> interface_traffic(std::uint32_t if_index) {
  MIB_IF_ROW2 row{};
  row.InterfaceIndex = if_index;  // with a zero LUID, GetIfEntry2 looks the row up by index
  const DWORD rc = GetIfEntry2(&row);
  if (rc != NO_ERROR) return std::unexpected("interface " + std::to_string(if_index) + ": " + os_error_text(rc));
  return InterfaceTraffic{.received_bytes = row.InOctets, .sent_bytes = row.OutOctets};
}

}  // namespace nimbra::platform
