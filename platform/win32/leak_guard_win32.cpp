// The leak guard over the Windows Filtering Platform (fwpuclnt, loaded from System32 at the first
// call). One dynamic session holds our provider, our sublayer and every filter; the system deletes
// them when the session is closed or this process ends, however it ends.
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <fwpmu.h>

#include <array>
#include <cstdio>

#include "platform/leak_guard.h"
#include "platform/win32/wfp_ids_win32.h"

namespace nimbra::platform {

struct LeakGuard::Session {
  HANDLE engine = nullptr;
  ~Session() {
    if (engine) FwpmEngineClose0(engine);
  }
};

namespace {

constexpr GUID PROVIDER_KEY{0x5c033902, 0x7dcc, 0x4a73, {0xb4, 0x47, 0xb4, 0xbd, 0xe7, 0xa3, 0x04, 0x22}};
constexpr GUID SUBLAYER_KEY{0x1ae0b298, 0xd5b5, 0x4117, {0xba, 0x08, 0x4a, 0xe9, 0xce, 0xf0, 0xf5, 0xea}};
// Sublayers are consulted from the heaviest down; ours goes above the system's default one.
constexpr UINT16 SUBLAYER_WEIGHT = 0xFFFF;
// Filter weights as range numbers (0-15, the engine fills in the rest): every permit outweighs
// every block in our sublayer, so the tunnel, loopback and the two programs are never blocked.
constexpr UINT8 PERMIT_WEIGHT = 15;
constexpr UINT8 BLOCK_WEIGHT = 1;
constexpr UINT8 UDP = 17, TCP = 6;

std::string failed(const char* call, DWORD code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
  return std::string(call) + " failed with " + text;
}

// One filter to add: its layer, action, weight and conditions (conditions on different fields
// must all hold).
struct Filter {
  const wchar_t* name;
  GUID layer;
  FWP_ACTION_TYPE action;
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

FWPM_FILTER_CONDITION0 equal_u16(const GUID& field, UINT16 value) {
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = field;
  c.matchType = FWP_MATCH_EQUAL;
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

FWPM_FILTER_CONDITION0 loopback() {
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

FWPM_FILTER_CONDITION0 remote_in(FWP_V6_ADDR_AND_MASK* prefix) {
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = wfp::CONDITION_IP_REMOTE_ADDRESS;
  c.matchType = FWP_MATCH_EQUAL;
  c.conditionValue.type = FWP_V6_ADDR_MASK;
  c.conditionValue.v6AddrMask = prefix;
  return c;
}

// The values the conditions point at; they live until the transaction is committed.
struct FilterValues {
  UINT64 tunnel_luid = 0;
  std::vector<FWP_BYTE_BLOB*> app_ids;  // owned by the engine's allocator
  FWP_V6_ADDR_AND_MASK link_local{{0xfe, 0x80}, 10};
  FWP_V6_ADDR_AND_MASK multicast{{0xff}, 8};

  FilterValues() = default;
  FilterValues(const FilterValues&) = delete;
  FilterValues& operator=(const FilterValues&) = delete;
  ~FilterValues() {
    for (FWP_BYTE_BLOB*& blob : app_ids) FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
  }
};

std::vector<Filter> guard_filters(FilterValues& v) {
  const std::array<GUID, 2> v4{wfp::LAYER_ALE_AUTH_CONNECT_V4, wfp::LAYER_ALE_AUTH_RECV_ACCEPT_V4};
  const std::array<GUID, 2> v6{wfp::LAYER_ALE_AUTH_CONNECT_V6, wfp::LAYER_ALE_AUTH_RECV_ACCEPT_V6};
  std::vector<Filter> filters;
  for (const GUID& layer : {v4[0], v6[0], v4[1], v6[1]}) {
    filters.push_back({L"Permit the tunnel adapter", layer, FWP_ACTION_PERMIT, {on_interface(&v.tunnel_luid)}});
    filters.push_back({L"Permit loopback", layer, FWP_ACTION_PERMIT, {loopback()}});
    for (FWP_BYTE_BLOB* app : v.app_ids)
      filters.push_back({L"Permit the tunnel's own programs", layer, FWP_ACTION_PERMIT, {from_program(app)}});
  }
  // The local network keeps working: its address configuration and neighbour discovery.
  for (const GUID& layer : v6) {
    filters.push_back({L"Permit IPv6 link-local", layer, FWP_ACTION_PERMIT, {remote_in(&v.link_local)}});
    filters.push_back({L"Permit IPv6 multicast", layer, FWP_ACTION_PERMIT, {remote_in(&v.multicast)}});
    filters.push_back({L"Permit DHCPv6", layer, FWP_ACTION_PERMIT,
                       {equal_u8(wfp::CONDITION_IP_PROTOCOL, UDP), equal_u16(wfp::CONDITION_IP_LOCAL_PORT, 546),
                        equal_u16(wfp::CONDITION_IP_REMOTE_PORT, 547)}});
  }
  for (const GUID& layer : v4)
    filters.push_back({L"Permit DHCP", layer, FWP_ACTION_PERMIT,
                       {equal_u8(wfp::CONDITION_IP_PROTOCOL, UDP), equal_u16(wfp::CONDITION_IP_LOCAL_PORT, 68),
                        equal_u16(wfp::CONDITION_IP_REMOTE_PORT, 67)}});
  // Nothing routes IPv6 into the tunnel, so any other IPv6 flow, either way, leaves beside it.
  for (const GUID& layer : v6) filters.push_back({L"Block IPv6 outside the tunnel", layer, FWP_ACTION_BLOCK, {}});
  for (const GUID& layer : {v4[0], v6[0]})
    for (const UINT8 protocol : {UDP, TCP})
      filters.push_back({L"Block DNS outside the tunnel", layer, FWP_ACTION_BLOCK,
                         {equal_u8(wfp::CONDITION_IP_PROTOCOL, protocol), equal_u16(wfp::CONDITION_IP_REMOTE_PORT, 53)}});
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

std::expected<void, std::string> add_everything(HANDLE engine, const LeakGuardPlan& plan) {
  FilterValues values;
  NET_LUID luid{};
  if (const DWORD rc = ConvertInterfaceIndexToLuid(plan.tunnel_if_index, &luid); rc != NO_ERROR)
    return std::unexpected(failed("ConvertInterfaceIndexToLuid", rc));
  values.tunnel_luid = luid.Value;
  for (const auto& program : plan.permitted_programs) {
    FWP_BYTE_BLOB* app_id = nullptr;
    if (const DWORD rc = FwpmGetAppIdFromFileName0(program.c_str(), &app_id); rc != ERROR_SUCCESS)
      return std::unexpected(failed("FwpmGetAppIdFromFileName0", rc));
    values.app_ids.push_back(app_id);
  }

  if (const DWORD rc = FwpmTransactionBegin0(engine, 0); rc != ERROR_SUCCESS)
    return std::unexpected(failed("FwpmTransactionBegin0", rc));
  Transaction transaction{engine};

  GUID provider_key = PROVIDER_KEY;
  FWPM_PROVIDER0 provider{};
  provider.providerKey = provider_key;
  provider.displayData.name = const_cast<wchar_t*>(L"Nimbra VPN");
  provider.displayData.description = const_cast<wchar_t*>(L"Keeps IPv6 and DNS inside the tunnel while it runs");
  if (const DWORD rc = FwpmProviderAdd0(engine, &provider, nullptr); rc != ERROR_SUCCESS)
    return std::unexpected(failed("FwpmProviderAdd0", rc));

  FWPM_SUBLAYER0 sublayer{};
  sublayer.subLayerKey = SUBLAYER_KEY;
  sublayer.displayData.name = const_cast<wchar_t*>(L"Nimbra VPN leak guard");
  sublayer.providerKey = &provider_key;
  sublayer.weight = SUBLAYER_WEIGHT;
  if (const DWORD rc = FwpmSubLayerAdd0(engine, &sublayer, nullptr); rc != ERROR_SUCCESS)
    return std::unexpected(failed("FwpmSubLayerAdd0", rc));

  for (Filter& f : guard_filters(values)) {
    FWPM_FILTER0 filter{};
    filter.displayData.name = const_cast<wchar_t*>(f.name);
    filter.providerKey = &provider_key;
    filter.layerKey = f.layer;
    filter.subLayerKey = SUBLAYER_KEY;
    filter.weight.type = FWP_UINT8;
    const bool permit = f.action == FWP_ACTION_PERMIT;
    filter.weight.uint8 = permit ? PERMIT_WEIGHT : BLOCK_WEIGHT;
    // Our permits only decide within our sublayer (the firewall keeps its say); our blocks are final.
    filter.flags = permit ? 0 : wfp::FILTER_FLAG_CLEAR_ACTION_RIGHT;
    filter.numFilterConditions = static_cast<UINT32>(f.conditions.size());
    filter.filterCondition = f.conditions.empty() ? nullptr : f.conditions.data();
    filter.action.type = f.action;
    UINT64 id = 0;
    if (const DWORD rc = FwpmFilterAdd0(engine, &filter, nullptr, &id); rc != ERROR_SUCCESS)
      return std::unexpected(failed("FwpmFilterAdd0", rc));
  }

  if (const DWORD rc = FwpmTransactionCommit0(engine); rc != ERROR_SUCCESS)
    return std::unexpected(failed("FwpmTransactionCommit0", rc));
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
    return std::unexpected(failed("FwpmEngineOpen0", rc));
  }
  // On failure the transaction is aborted and closing the session removes anything left.
  if (auto added = add_everything(opened->engine, plan); !added) return std::unexpected(added.error());
  return LeakGuard(std::move(opened));
}

}  // namespace nimbra::platform
