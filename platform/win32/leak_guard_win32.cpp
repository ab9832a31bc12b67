// The leak guard over the Windows Filtering Platform (fwpuclnt, loaded from System32 at the first
// call). One dynamic session holds our provider, our sublayer and every filter; the system deletes
// them when the session is closed or this process ends, however it ends.
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <fwpmu.h>
#include <rpc.h>
#include <sddl.h>

#include <array>
#include <cstdio>

#include "platform/leak_guard.h"
#include "platform/win32/os_error.h"
#include "platform/win32/wfp_errors_win32.h"
#include "platform/win32/wfp_ids_win32.h"

namespace nimbra::platform {

struct LeakGuard::Session {
  HANDLE engine = nullptr;
  ~Session() {
    if (engine) FwpmEngineClose0(engine);
  }
};

namespace {

// Sublayers are consulted from the heaviest down; ours goes above the system's default one.
constexpr UINT16 SUBLAYER_WEIGHT = 0xFFFF;
// Filter weights as range numbers (0-15; the engine fills in the rest, so only a higher range is
// sure to be weighed first). Within our sublayer the heaviest matching filter decides:
// - the tunnel, loopback and our own programs: nothing of ours stops them;
constexpr UINT8 OWN_WEIGHT = 15;
// - name lookups beside the tunnel and strangers at the SOCKS port: refused even where a narrow
//   permit below would match (a router that gives its link-local address as the resolver);
constexpr UINT8 HARD_BLOCK_WEIGHT = 14;
// - the narrow permits that keep the local network's IPv6 working;
constexpr UINT8 NARROW_PERMIT_WEIGHT = 12;
// - and all other IPv6, refused last.
constexpr UINT8 IPV6_BLOCK_WEIGHT = 0;
constexpr UINT8 UDP = 17, TCP = 6, ICMPV6 = 58;

// One filter to add. Conditions on different fields must all hold; conditions repeated on one
// field are alternatives ("FWPM_FILTER0", Remarks).
struct Filter {
  const wchar_t* name;
  GUID layer;
  FWP_ACTION_TYPE action;
  UINT8 weight;
  std::vector<FWPM_FILTER_CONDITION0> conditions;
};

FWPM_FILTER_CONDITION0 equal_u8(const GUID& field, UINT8 value) {
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = field;
  c.matchType = FWP_MATCH_EQUAL;
  c.conditionValue.type = FWP_UINT8;
  c.conditionValue.uint8 = value;
  return c;
}

FWPM_FILTER_CONDITION0 u16(const GUID& field, UINT16 value, FWP_MATCH_TYPE match = FWP_MATCH_EQUAL) {
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = field;
  c.matchType = match;
  c.conditionValue.type = FWP_UINT16;
  c.conditionValue.uint16 = value;
  return c;
}

FWPM_FILTER_CONDITION0 on_interface(UINT64* luid) {
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = wfp::CONDITION_IP_LOCAL_INTERFACE;
  c.matchType = FWP_MATCH_EQUAL;
  c.conditionValue.type = FWP_UINT64;
  c.conditionValue.uint64 = luid;
  return c;
}

FWPM_FILTER_CONDITION0 is_loopback() {
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = wfp::CONDITION_FLAGS;
  c.matchType = FWP_MATCH_FLAGS_ALL_SET;
  c.conditionValue.type = FWP_UINT32;
  c.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
  return c;
}

FWPM_FILTER_CONDITION0 from_program(FWP_BYTE_BLOB* app_id) {
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = wfp::CONDITION_ALE_APP_ID;
  c.matchType = FWP_MATCH_EQUAL;
  c.conditionValue.type = FWP_BYTE_BLOB_TYPE;
  c.conditionValue.byteBlob = app_id;
  return c;
}

FWPM_FILTER_CONDITION0 as_account(FWP_BYTE_BLOB* descriptor) {
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = wfp::CONDITION_ALE_USER_ID;
  c.matchType = FWP_MATCH_EQUAL;
  c.conditionValue.type = FWP_SECURITY_DESCRIPTOR_TYPE;
  c.conditionValue.sd = descriptor;
  return c;
}

FWPM_FILTER_CONDITION0 v6_prefix(const GUID& field, FWP_V6_ADDR_AND_MASK* prefix) {
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = field;
  c.matchType = FWP_MATCH_EQUAL;
  c.conditionValue.type = FWP_V6_ADDR_MASK;
  c.conditionValue.v6AddrMask = prefix;
  return c;
}

FWPM_FILTER_CONDITION0 remote_is(FWP_BYTE_ARRAY16* address) {
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = wfp::CONDITION_IP_REMOTE_ADDRESS;
  c.matchType = FWP_MATCH_EQUAL;
  c.conditionValue.type = FWP_BYTE_ARRAY16_TYPE;
  c.conditionValue.byteArray16 = address;
  return c;
}

// A self-relative security descriptor whose DACL grants FWP_ACTRL_MATCH_FILTER to this program's
// own account alone: a user condition holding it matches sockets of processes running as that
// account, and no other's. Freed with LocalFree.
struct AccountDescriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  FWP_BYTE_BLOB blob{};
  AccountDescriptor() = default;
  AccountDescriptor(const AccountDescriptor&) = delete;
  AccountDescriptor& operator=(const AccountDescriptor&) = delete;
  ~AccountDescriptor() {
    if (sd) LocalFree(sd);
  }
};

std::expected<void, std::string> describe_own_account(AccountDescriptor& out) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return std::unexpected("cannot read this program's token: " + os_error_text(GetLastError()));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size ? size : 1);
  const BOOL read = GetTokenInformation(token, TokenUser, user.data(), size, &size);
  const DWORD read_error = GetLastError();
  CloseHandle(token);
  if (!read) return std::unexpected("cannot read this program's account: " + os_error_text(read_error));
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid))
    return std::unexpected("cannot write this program's account: " + os_error_text(GetLastError()));
  char access[16];
  std::snprintf(access, sizeof access, "0x%x", static_cast<unsigned>(FWP_ACTRL_MATCH_FILTER));
  const std::wstring sddl = L"D:(A;;" + std::wstring(access, access + std::char_traits<char>::length(access)) + L";;;" + sid + L")";
  LocalFree(sid);
  ULONG length = 0;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &out.sd, &length))
    return std::unexpected("cannot build the account's security descriptor: " + os_error_text(GetLastError()));
  out.blob.size = length;
  out.blob.data = static_cast<UINT8*>(out.sd);
  return {};
}

// The values the conditions point at; they live until the transaction is committed.
struct FilterValues {
  UINT64 tunnel_luid = 0;
  UINT16 socks_port = 0;
  FWP_BYTE_BLOB* engine = nullptr;  // application IDs, owned by the platform's allocator
  FWP_BYTE_BLOB* tun2socks = nullptr;
  FWP_BYTE_BLOB* own_program = nullptr;
  AccountDescriptor account;
  FWP_V6_ADDR_AND_MASK link_local{{0xfe, 0x80}, 10};
  FWP_V6_ADDR_AND_MASK ipv4_mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};
  FWP_BYTE_ARRAY16 all_routers{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}};
  FWP_BYTE_ARRAY16 dhcp_agents{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0x02}};
  FWP_BYTE_ARRAY16 dhcp_servers{{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0x03}};

  FilterValues() = default;
  FilterValues(const FilterValues&) = delete;
  FilterValues& operator=(const FilterValues&) = delete;
  ~FilterValues() {
    for (FWP_BYTE_BLOB** blob : {&engine, &tun2socks, &own_program})
      if (*blob) FwpmFreeMemory0(reinterpret_cast<void**>(blob));
  }
};

std::vector<Filter> guard_filters(FilterValues& v) {
  const GUID connect_v4 = wfp::LAYER_ALE_AUTH_CONNECT_V4, connect_v6 = wfp::LAYER_ALE_AUTH_CONNECT_V6;
  const GUID accept_v4 = wfp::LAYER_ALE_AUTH_RECV_ACCEPT_V4, accept_v6 = wfp::LAYER_ALE_AUTH_RECV_ACCEPT_V6;
  const std::array<GUID, 4> flows{connect_v4, connect_v6, accept_v4, accept_v6};
  const auto permit = FWP_ACTION_PERMIT;
  const auto block = FWP_ACTION_BLOCK;
  std::vector<Filter> filters;

  // Our own: the tunnel, loopback (but for the SOCKS port, below) and the two children, which run
  // from our runtime copies as our account (a copy started by anyone else is not theirs).
  for (const GUID& layer : flows) {
    filters.push_back({L"Permit the tunnel adapter", layer, permit, OWN_WEIGHT, {on_interface(&v.tunnel_luid)}});
    const bool outgoing = layer == connect_v4 || layer == connect_v6;
    if (outgoing)
      filters.push_back({L"Permit loopback", layer, permit, OWN_WEIGHT,
                         {is_loopback(), u16(wfp::CONDITION_IP_REMOTE_PORT, v.socks_port, FWP_MATCH_NOT_EQUAL)}});
    else
      filters.push_back({L"Permit loopback", layer, permit, OWN_WEIGHT, {is_loopback()}});
    for (FWP_BYTE_BLOB* child : {v.engine, v.tun2socks})
      filters.push_back({L"Permit the tunnel's own programs", layer, permit, OWN_WEIGHT,
                         {from_program(child), as_account(&v.account.blob)}});
  }

  // The SOCKS port: only the engine listens on it; besides tun2socks (permitted above) only this
  // program connects to it.
  for (const GUID& layer : {wfp::LAYER_ALE_AUTH_LISTEN_V4, wfp::LAYER_ALE_AUTH_LISTEN_V6}) {
    filters.push_back({L"Permit the engine to listen on the SOCKS port", layer, permit, OWN_WEIGHT,
                       {from_program(v.engine), as_account(&v.account.blob), u16(wfp::CONDITION_IP_LOCAL_PORT, v.socks_port)}});
    filters.push_back({L"Block other listeners on the SOCKS port", layer, block, HARD_BLOCK_WEIGHT,
                       {u16(wfp::CONDITION_IP_LOCAL_PORT, v.socks_port)}});
  }
  for (const GUID& layer : {connect_v4, connect_v6}) {
    filters.push_back({L"Permit this program to the SOCKS port", layer, permit, OWN_WEIGHT,
                       {from_program(v.own_program), as_account(&v.account.blob),
                        u16(wfp::CONDITION_IP_REMOTE_PORT, v.socks_port)}});
    filters.push_back({L"Block others from the SOCKS port", layer, block, HARD_BLOCK_WEIGHT,
                       {is_loopback(), u16(wfp::CONDITION_IP_REMOTE_PORT, v.socks_port)}});
  }

  // Name lookups outside the tunnel, each way: DNS, LLMNR, mDNS and the NetBIOS name service.
  struct NameService {
    const wchar_t* name;
    UINT16 port;
    bool tcp_too;
  };
  for (const NameService& service : {NameService{L"Block DNS outside the tunnel", 53, true},
                                     NameService{L"Block LLMNR outside the tunnel", 5355, true},
                                     NameService{L"Block mDNS outside the tunnel", 5353, false},
                                     NameService{L"Block NetBIOS names outside the tunnel", 137, false}})
    for (const GUID& layer : flows) {
      Filter f{service.name, layer, block, HARD_BLOCK_WEIGHT, {equal_u8(wfp::CONDITION_IP_PROTOCOL, UDP)}};
      if (service.tcp_too) f.conditions.push_back(equal_u8(wfp::CONDITION_IP_PROTOCOL, TCP));
      f.conditions.push_back(u16(wfp::CONDITION_IP_REMOTE_PORT, service.port));
      filters.push_back(std::move(f));
    }

  // The local network's IPv6 keeps working: neighbour discovery with the address limits of
  // RFC 4861 (router solicitations to all routers; advertisements, redirects from link-local
  // addresses), DHCPv6 between link-local addresses and the agents' multicast groups, and
  // dual-stack sockets reaching IPv4 through mapped addresses.
  auto ndp = [&](UINT16 type) {
    return std::vector{equal_u8(wfp::CONDITION_IP_PROTOCOL, ICMPV6), u16(wfp::CONDITION_ICMP_TYPE, type),
                       u16(wfp::CONDITION_ICMP_CODE, 0)};
  };
  auto with = [](std::vector<FWPM_FILTER_CONDITION0> conditions, FWPM_FILTER_CONDITION0 more) {
    conditions.push_back(more);
    return conditions;
  };
  filters.push_back({L"Permit router solicitation", connect_v6, permit, NARROW_PERMIT_WEIGHT, with(ndp(133), remote_is(&v.all_routers))});
  filters.push_back({L"Permit router advertisement", accept_v6, permit, NARROW_PERMIT_WEIGHT,
                     with(ndp(134), v6_prefix(wfp::CONDITION_IP_REMOTE_ADDRESS, &v.link_local))});
  for (const GUID& layer : {connect_v6, accept_v6}) {
    filters.push_back({L"Permit neighbour solicitation", layer, permit, NARROW_PERMIT_WEIGHT, ndp(135)});
    filters.push_back({L"Permit neighbour advertisement", layer, permit, NARROW_PERMIT_WEIGHT, ndp(136)});
  }
  filters.push_back({L"Permit redirect", accept_v6, permit, NARROW_PERMIT_WEIGHT,
                     with(ndp(137), v6_prefix(wfp::CONDITION_IP_REMOTE_ADDRESS, &v.link_local))});
  filters.push_back({L"Permit DHCPv6 requests", connect_v6, permit, NARROW_PERMIT_WEIGHT,
                     {equal_u8(wfp::CONDITION_IP_PROTOCOL, UDP), remote_is(&v.dhcp_agents), remote_is(&v.dhcp_servers),
                      u16(wfp::CONDITION_IP_REMOTE_PORT, 547), v6_prefix(wfp::CONDITION_IP_LOCAL_ADDRESS, &v.link_local),
                      u16(wfp::CONDITION_IP_LOCAL_PORT, 546)}});
  filters.push_back({L"Permit DHCPv6 replies", accept_v6, permit, NARROW_PERMIT_WEIGHT,
                     {equal_u8(wfp::CONDITION_IP_PROTOCOL, UDP), v6_prefix(wfp::CONDITION_IP_REMOTE_ADDRESS, &v.link_local),
                      u16(wfp::CONDITION_IP_REMOTE_PORT, 547), v6_prefix(wfp::CONDITION_IP_LOCAL_ADDRESS, &v.link_local),
                      u16(wfp::CONDITION_IP_LOCAL_PORT, 546)}});
  for (const GUID& layer : {connect_v6, accept_v6})
    filters.push_back({L"Permit IPv4 through dual-stack sockets", layer, permit, NARROW_PERMIT_WEIGHT,
                       {v6_prefix(wfp::CONDITION_IP_REMOTE_ADDRESS, &v.ipv4_mapped)}});

  // Nothing routes IPv6 into the tunnel, so any other IPv6 flow, either way, leaves beside it.
  for (const GUID& layer : {connect_v6, accept_v6})
    filters.push_back({L"Block IPv6 outside the tunnel", layer, block, IPV6_BLOCK_WEIGHT, {}});
  return filters;
}

// Aborts an uncommitted transaction, so a failed opening adds nothing.
struct Transaction {
  HANDLE engine;
  bool committed = false;
  ~Transaction() {
    if (!committed) FwpmTransactionAbort0(engine);
  }
};

std::expected<void, std::string> app_id(const std::filesystem::path& program, FWP_BYTE_BLOB** out) {
  if (const DWORD rc = FwpmGetAppIdFromFileName0(program.c_str(), out); rc != ERROR_SUCCESS) {
    *out = nullptr;
    return std::unexpected(wfp::call_failed("FwpmGetAppIdFromFileName0", rc));
  }
  return {};
}

// A key of its own for each session's provider and sublayer: the objects of a session whose
// process was just killed may still be there when the next start adds its own.
std::expected<GUID, std::string> fresh_key() {
  UUID key{};
  if (const RPC_STATUS rc = UuidCreate(&key); rc != RPC_S_OK)
    return std::unexpected("UuidCreate failed: " + os_error_text(static_cast<DWORD>(rc)));
  return key;
}

std::expected<void, std::string> add_everything(HANDLE engine, const LeakGuardPlan& plan) {
  FilterValues values;
  NET_LUID luid{};
  if (const DWORD rc = ConvertInterfaceIndexToLuid(plan.tunnel_if_index, &luid); rc != NO_ERROR)
    return std::unexpected(wfp::call_failed("ConvertInterfaceIndexToLuid", rc));
  values.tunnel_luid = luid.Value;
  values.socks_port = plan.socks_port;
  wchar_t own[MAX_PATH * 2];
  const DWORD own_length = GetModuleFileNameW(nullptr, own, static_cast<DWORD>(std::size(own)));
  if (own_length == 0 || own_length >= std::size(own))
    return std::unexpected("cannot find this program's own file: " + os_error_text(GetLastError()));
  for (const auto& [program, blob] : {std::pair{plan.engine, &values.engine}, std::pair{plan.tun2socks, &values.tun2socks},
                                      std::pair{std::filesystem::path(own), &values.own_program}})
    if (auto got = app_id(program, blob); !got) return got;
  if (auto described = describe_own_account(values.account); !described) return described;

  auto provider_key = fresh_key();
  if (!provider_key) return std::unexpected(provider_key.error());
  auto sublayer_key = fresh_key();
  if (!sublayer_key) return std::unexpected(sublayer_key.error());

  if (const DWORD rc = FwpmTransactionBegin0(engine, 0); rc != ERROR_SUCCESS)
    return std::unexpected(wfp::call_failed("FwpmTransactionBegin0", rc));
  Transaction transaction{engine};

  FWPM_PROVIDER0 provider{};
  provider.providerKey = *provider_key;
  provider.displayData.name = const_cast<wchar_t*>(L"Nimbra VPN");
  provider.displayData.description = const_cast<wchar_t*>(L"Keeps IPv6 and DNS inside the tunnel while it runs");
  if (const DWORD rc = FwpmProviderAdd0(engine, &provider, nullptr); rc != ERROR_SUCCESS)
    return std::unexpected(wfp::call_failed("FwpmProviderAdd0", rc));

  FWPM_SUBLAYER0 sublayer{};
  sublayer.subLayerKey = *sublayer_key;
  sublayer.displayData.name = const_cast<wchar_t*>(L"Nimbra VPN leak guard");
  sublayer.providerKey = &*provider_key;
  sublayer.weight = SUBLAYER_WEIGHT;
  if (const DWORD rc = FwpmSubLayerAdd0(engine, &sublayer, nullptr); rc != ERROR_SUCCESS)
    return std::unexpected(wfp::call_failed("FwpmSubLayerAdd0", rc));

  for (Filter& f : guard_filters(values)) {
    FWPM_FILTER0 filter{};
    filter.displayData.name = const_cast<wchar_t*>(f.name);
    filter.providerKey = &*provider_key;
    filter.layerKey = f.layer;
    filter.subLayerKey = *sublayer_key;
    filter.weight.type = FWP_UINT8;
    filter.weight.uint8 = f.weight;
    // Our permits only decide within our sublayer (the firewall keeps its say); our blocks are final.
    filter.flags = f.action == FWP_ACTION_PERMIT ? 0 : wfp::FILTER_FLAG_CLEAR_ACTION_RIGHT;
    filter.numFilterConditions = static_cast<UINT32>(f.conditions.size());
    filter.filterCondition = f.conditions.empty() ? nullptr : f.conditions.data();
    filter.action.type = f.action;
    UINT64 id = 0;
    if (const DWORD rc = FwpmFilterAdd0(engine, &filter, nullptr, &id); rc != ERROR_SUCCESS)
      return std::unexpected(wfp::call_failed("FwpmFilterAdd0", rc));
  }

  if (const DWORD rc = FwpmTransactionCommit0(engine); rc != ERROR_SUCCESS)
    return std::unexpected(wfp::call_failed("FwpmTransactionCommit0", rc));
  transaction.committed = true;
  return {};
}

}  // namespace

LeakGuard::LeakGuard() = default;
LeakGuard::LeakGuard(std::unique_ptr<Session> session) : session_(std::move(session)) {}
LeakGuard::LeakGuard(LeakGuard&&) noexcept = default;
LeakGuard& LeakGuard::operator=(LeakGuard&& other) noexcept {
  if (this != &other) session_ = std::move(other.session_);
  return *this;
}
LeakGuard::~LeakGuard() = default;

void LeakGuard::close() { session_.reset(); }

std::expected<LeakGuard, std::string> open_leak_guard(const LeakGuardPlan& plan) {
  FWPM_SESSION0 session{};
  session.displayData.name = const_cast<wchar_t*>(L"Nimbra VPN leak guard");
  session.flags = wfp::SESSION_FLAG_DYNAMIC;
  auto opened = std::make_unique<LeakGuard::Session>();
  if (const DWORD rc = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &opened->engine); rc != ERROR_SUCCESS) {
    opened->engine = nullptr;
    return std::unexpected(wfp::call_failed("FwpmEngineOpen0", rc));
  }
  // On failure the transaction is aborted and closing the session removes anything left.
  if (auto added = add_everything(opened->engine, plan); !added) return std::unexpected(added.error());
  return LeakGuard(std::move(opened));
}

}  // namespace nimbra::platform
