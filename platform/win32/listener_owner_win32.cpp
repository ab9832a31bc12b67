#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "platform/listener_owner.h"
#include "platform/win32/os_error.h"
#include "platform/win32/program_job.h"

namespace nimbra::platform {
namespace {

enum class Binding { loopback, any, other };

struct Found {
  std::vector<std::optional<std::uint32_t>> loopback;
  std::vector<std::optional<std::uint32_t>> any;

  void add(Binding binding, DWORD pid) {
    // No process has ID 0 on Windows; Wine answers 0 for a socket of a process outside Wine.
    const std::optional<std::uint32_t> owner = pid ? std::optional<std::uint32_t>(pid) : std::nullopt;
    if (binding == Binding::loopback) loopback.push_back(owner);
    if (binding == Binding::any) any.push_back(owner);
  }
};

// One table of listeners with their owners, grown until the system's answer fits.
std::expected<std::vector<unsigned char>, std::string> listener_table(ULONG family) {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return std::unexpected("GetExtendedTcpTable: " + os_error_text(rc));
    buffer.resize(size + 4096);  // listeners may come and go between two calls
  }
  return std::unexpected(std::string("GetExtendedTcpTable: the table kept growing"));
}

Binding binding_v4(DWORD network_order_address) {
  const u_long address = ntohl(network_order_address);
  if (address == INADDR_LOOPBACK) return Binding::loopback;
  if (address == INADDR_ANY) return Binding::any;
  return Binding::other;
}

Binding binding_v6(const UCHAR (&address)[16]) {
  static constexpr unsigned char zero[16] = {};
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(address, zero, 16) == 0) return Binding::any;
  if (std::memcmp(address, mapped, 12) != 0) return Binding::other;
  DWORD v4 = 0;
  std::memcpy(&v4, address + 12, 4);
  return binding_v4(v4);
}

struct OwnerProcessHandle {
  HANDLE h = nullptr;
  ~OwnerProcessHandle() {
    if (h) CloseHandle(h);
  }
};

}  // namespace

std::expected<std::vector<std::optional<std::uint32_t>>, std::string> loopback_listener_owners(
    std::uint16_t port, std::uint32_t /*likely_holder: the table names every owner at once*/) {
  Found found;
  auto v4 = listener_table(AF_INET);
  if (!v4) return std::unexpected(v4.error());
  const auto* table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
  for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
    const auto& row = table4->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port) found.add(binding_v4(row.dwLocalAddr), row.dwOwningPid);
  }
  // A system without IPv6 has no such table; the IPv4 one is then the whole answer.
  if (auto v6 = listener_table(AF_INET6)) {
    const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
    for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
      const auto& row = table6->table[i];
      if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port) found.add(binding_v6(row.ucLocalAddr), row.dwOwningPid);
    }
  }
  return found.loopback.empty() ? found.any : found.loopback;
}

bool belongs_to_child(std::uint32_t pid, std::uint32_t child) {
  if (pid == 0 || child == 0) return false;
  if (pid == child) return true;
  auto job = win32::program_job();
  if (!job) return false;
  // Full query rights, which Wine's IsProcessInJob needs (Windows takes the limited ones too);
  // every child of this program grants them, so a process that refuses is none of its children.
  OwnerProcessHandle process{OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid)};
  if (!process.h) return false;
  BOOL in_job = FALSE;
  return IsProcessInJob(process.h, *job, &in_job) && in_job;
}

bool listener_holders_are_named() {
  // Wine's ntdll exports its version; Windows' never does.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return !(ntdll && GetProcAddress(ntdll, "wine_get_version"));
}

}  // namespace nimbra::platform
