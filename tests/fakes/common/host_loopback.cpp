/*
 * Walks the system's list of network interfaces and returns the index of the first one marked as
 * loopback, or nothing if the list cannot be read or has no match.
 */
#include "tests/fakes/common/host_loopback.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#else
#include <ifaddrs.h>
#include <net/if.h>
#endif

namespace nimbra::fakes {

#ifdef _WIN32
// GetBestInterfaceEx(127.0.0.1) names the outside adapter under Wine; the table's type does not lie.
std::optional<std::uint32_t> host_loopback_index() {
  MIB_IF_TABLE2* table = nullptr;
  if (GetIfTable2(&table) != NO_ERROR) return std::nullopt;
  std::optional<std::uint32_t> found;
  for (ULONG i = 0; i < table->NumEntries && !found; ++i)
    if (table->Table[i].Type == IF_TYPE_SOFTWARE_LOOPBACK) found = table->Table[i].InterfaceIndex;
  // The system allocated the table, so it is freed here whether or not a match was found; `found`
  // holds a copy of the index.
  FreeMibTable(table);
  return found;
}
#else
std::optional<std::uint32_t> host_loopback_index() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  // The list has an entry per address, so one interface can appear several times. An index of 0
  // means the name lookup failed, and the search moves on.
  std::optional<std::uint32_t> found;
  for (const ifaddrs* a = list; a && !found; a = a->ifa_next)
    if (a->ifa_name && (a->ifa_flags & IFF_LOOPBACK))
      if (const unsigned index = if_nametoindex(a->ifa_name); index != 0) found = index;
  freeifaddrs(list);
  return found;
}
#endif

}  // namespace nimbra::fakes
