// A stand-in for the Windows Filtering Platform's client DLL (fwpuclnt.dll): it filters nothing,
// and records each call the product makes as one JSON line in NIMBRA_FAKE_FWPUCLNT_LOG (nothing
// without it). Like the engine, it refuses a filter it could not add (a condition whose field the
// layer lacks or whose value or match type does not fit the field, a user condition whose
// security descriptor is not a valid self-relative one, a weight or action outside the allowed
// ones), a provider or sublayer whose key an open session already holds, and a commit or abort
// with no transaction begun, each with the engine's code. It records where each block it
// allocates lies and each FwpmFreeMemory0, so a test can hold the frees against the allocations,
// and whether each object was added inside a transaction.
// NIMBRA_FAKE_FWPUCLNT_FAIL="CALL=0xCODE" or "CALL#N=0xCODE" makes the first (or the N-th) call of
// that function since the variable took that value answer CODE. Placed in the test prefix's
// System32 (the product loads it from nowhere else) and preferred to Wine's own copy with
// WINEDLLOVERRIDES fwpuclnt=n,b.
#include <windows.h>
#include <fwpmu.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

std::mutex lock;
std::map<std::string, int> calls;  // per function since the failure rule last changed
std::string current_rule;
UINT_PTR next_engine = 0x7000;

// What each open session holds: whether a transaction is under way, and the provider and
// sublayer keys it added (those of the transaction under way apart, as an abort drops them).
struct SessionState {
  bool in_transaction = false;
  std::set<std::string> keys;
  std::set<std::string> pending_keys;
};
std::map<UINT_PTR, SessionState> sessions;

std::wstring environment(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD n = GetEnvironmentVariableW(name, buffer, static_cast<DWORD>(std::size(buffer)));
  return n > 0 && n < std::size(buffer) ? std::wstring(buffer, n) : std::wstring();
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::string guid_text(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

// The answer this call of `function` gives: 0, or the injected code.
DWORD answer_for(const std::string& function) {
  const std::string rule = utf8(environment(L"NIMBRA_FAKE_FWPUCLNT_FAIL"));
  if (rule != current_rule) {  // a new rule counts from its own start, whatever ran before
    current_rule = rule;
    calls.clear();
  }
  const int nth = ++calls[function];
  const auto equals = rule.find('=');
  if (equals == std::string::npos) return ERROR_SUCCESS;
  std::string target = rule.substr(0, equals);
  int wanted = 1;
  if (const auto hash = target.find('#'); hash != std::string::npos) {
    wanted = std::atoi(target.c_str() + hash + 1);
    target.resize(hash);
  }
  if (target != function || wanted != nth) return ERROR_SUCCESS;
  return static_cast<DWORD>(std::strtoul(rule.c_str() + equals + 1, nullptr, 16));
}

void record(json line) {
  const std::wstring file = environment(L"NIMBRA_FAKE_FWPUCLNT_LOG");
  if (file.empty()) return;
  const std::string text = line.dump() + "\n";
  HANDLE out = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(out);
}

// Records the call with its answer and gives the answer back: the injected code if there is one,
// else `own` (what the engine itself answers). `on_success` runs before the line is written, so
// what it adds to `details` (an allocation's address) is recorded with it.
DWORD called(const std::string& function, json details = json::object(), DWORD own = ERROR_SUCCESS,
             const std::function<void(json&)>& on_success = {}) {
  std::lock_guard hold(lock);
  DWORD result = answer_for(function);
  if (result == ERROR_SUCCESS) result = own;
  if (result == ERROR_SUCCESS && on_success) on_success(details);
  details["call"] = function;
  details["result"] = result;
  record(details);
  return result;
}

json address_json(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<UINT_PTR>(p)); }

// What the engine knows of the layers and condition fields, as Microsoft's pages "Filtering
// conditions available at each filtering layer" and "Filtering condition identifiers" give them,
// for the layers and fields the stand-in knows (the leak guard's, and the IP packet layers, which
// have no ports). A field or layer missing here is refused as one the engine does not have, so a
// new one in the product needs its line here first.
constexpr GUID CONNECT_V4{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID CONNECT_V6{0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID RECV_ACCEPT_V4{0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID RECV_ACCEPT_V6{0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID INBOUND_IPPACKET_V4{0xc86fd1bf, 0x21cd, 0x497e, {0xa0, 0xbb, 0x17, 0x42, 0x5c, 0x88, 0x5c, 0x58}};
constexpr GUID INBOUND_IPPACKET_V6{0xf52032cb, 0x991c, 0x46e7, {0x97, 0x1d, 0x26, 0x01, 0x45, 0x9a, 0x91, 0xca}};
constexpr GUID OUTBOUND_IPPACKET_V4{0x1e5c9fae, 0x8a84, 0x4135, {0xa3, 0x31, 0x95, 0x0b, 0x54, 0x22, 0x9e, 0xcd}};
constexpr GUID OUTBOUND_IPPACKET_V6{0xa3b3ab6b, 0x3564, 0x488c, {0x91, 0x17, 0xf3, 0x4e, 0x82, 0x14, 0x27, 0x63}};

constexpr GUID LISTEN_V4{0x88bb5dad, 0x76d7, 0x4227, {0x9c, 0x71, 0xdf, 0x0a, 0x3e, 0xd7, 0xbe, 0x7e}};
constexpr GUID LISTEN_V6{0x7ac9de24, 0x17dd, 0x4814, {0xb4, 0xbd, 0xa9, 0xfb, 0xc9, 0x5a, 0x32, 0x1b}};

constexpr GUID USER_ID{0xaf043a0a, 0xb34d, 0x4f86, {0x97, 0x9c, 0xc9, 0x03, 0x71, 0xaf, 0x6e, 0x66}};
constexpr GUID LOCAL_ADDRESS{0xd9ee00de, 0xc1ef, 0x4617, {0xbf, 0xe3, 0xff, 0xd8, 0xf5, 0xa0, 0x89, 0x57}};
constexpr GUID LOCAL_INTERFACE{0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID APP_ID{0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID FLAGS{0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID REMOTE_ADDRESS{0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID REMOTE_PORT{0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID LOCAL_PORT{0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID PROTOCOL{0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};

struct Layer {
  GUID key;
  bool v6;
  std::vector<GUID> fields;
};

const std::vector<Layer>& layers() {
  static const std::vector<GUID> ale{APP_ID,      USER_ID,     LOCAL_ADDRESS,   LOCAL_PORT, PROTOCOL,
                                     REMOTE_ADDRESS, REMOTE_PORT, LOCAL_INTERFACE, FLAGS};
  // A listen has no remote end and no protocol field (it is always TCP).
  static const std::vector<GUID> listen{APP_ID, USER_ID, LOCAL_ADDRESS, LOCAL_PORT, LOCAL_INTERFACE, FLAGS};
  static const std::vector<GUID> packet{FLAGS, LOCAL_INTERFACE, REMOTE_ADDRESS};
  static const std::vector<Layer> known{
      {CONNECT_V4, false, ale},          {CONNECT_V6, true, ale},           {RECV_ACCEPT_V4, false, ale},
      {RECV_ACCEPT_V6, true, ale},       {LISTEN_V4, false, listen},        {LISTEN_V6, true, listen},
      {INBOUND_IPPACKET_V4, false, packet}, {INBOUND_IPPACKET_V6, true, packet},
      {OUTBOUND_IPPACKET_V4, false, packet}, {OUTBOUND_IPPACKET_V6, true, packet}};
  return known;
}

// The value types a field takes; an address takes the layer's IP version's forms.
std::vector<FWP_DATA_TYPE> value_types(const GUID& field, bool v6) {
  if (field == LOCAL_INTERFACE) return {FWP_UINT64};
  if (field == APP_ID) return {FWP_BYTE_BLOB_TYPE};
  if (field == USER_ID) return {FWP_SECURITY_DESCRIPTOR_TYPE};
  if (field == FLAGS) return {FWP_UINT32};
  if (field == PROTOCOL) return {FWP_UINT8};
  if (field == LOCAL_PORT || field == REMOTE_PORT) return {FWP_UINT16};
  if (field == REMOTE_ADDRESS || field == LOCAL_ADDRESS)
    return v6 ? std::vector{FWP_BYTE_ARRAY16_TYPE, FWP_V6_ADDR_MASK} : std::vector{FWP_UINT32, FWP_V4_ADDR_MASK};
  return {};
}

bool unsigned_integer(FWP_DATA_TYPE type) {
  return type == FWP_UINT8 || type == FWP_UINT16 || type == FWP_UINT32 || type == FWP_UINT64;
}

// The engine's answer to adding this filter, with the reason for the log: 0 and "" when it fits.
std::pair<DWORD, std::string> judge(const FWPM_FILTER0& filter) {
  const Layer* layer = nullptr;
  for (const Layer& known : layers())
    if (known.key == filter.layerKey) layer = &known;
  if (!layer) return {static_cast<DWORD>(FWP_E_LAYER_NOT_FOUND), "no such layer"};
  if (filter.action.type != FWP_ACTION_PERMIT && filter.action.type != FWP_ACTION_BLOCK)
    return {static_cast<DWORD>(FWP_E_INVALID_ACTION_TYPE), "a filter's action is permit or block (or a callout)"};
  const FWP_VALUE0& weight = filter.weight;
  if (!(weight.type == FWP_EMPTY || (weight.type == FWP_UINT8 && weight.uint8 <= 15) ||
        (weight.type == FWP_UINT64 && weight.uint64)))
    return {static_cast<DWORD>(FWP_E_INVALID_WEIGHT), "a weight is empty, a range 0-15 or a 64-bit number"};
  if (filter.numFilterConditions && !filter.filterCondition)
    return {static_cast<DWORD>(FWP_E_NULL_POINTER), "conditions counted but not given"};
  for (UINT32 i = 0; i < filter.numFilterConditions; ++i) {
    const FWPM_FILTER_CONDITION0& c = filter.filterCondition[i];
    const std::string which = "condition " + std::to_string(i) + ": ";
    bool available = false;
    for (const GUID& field : layer->fields) available = available || field == c.fieldKey;
    if (!available) return {static_cast<DWORD>(FWP_E_CONDITION_NOT_FOUND), which + "the layer has no such field"};
    const FWP_DATA_TYPE type = c.conditionValue.type;
    bool fits = false;
    for (const FWP_DATA_TYPE wanted : value_types(c.fieldKey, layer->v6)) fits = fits || wanted == type;
    if (!fits) return {static_cast<DWORD>(FWP_E_TYPE_MISMATCH), which + "the value's type does not fit the field"};
    // Flags and orderings are for numbers only; a security descriptor is only ever matched.
    const bool number_match = c.matchType == FWP_MATCH_FLAGS_ALL_SET || c.matchType == FWP_MATCH_FLAGS_ANY_SET ||
                              c.matchType == FWP_MATCH_FLAGS_NONE_SET || c.matchType == FWP_MATCH_NOT_EQUAL ||
                              c.matchType == FWP_MATCH_GREATER || c.matchType == FWP_MATCH_LESS;
    if (c.matchType != FWP_MATCH_EQUAL && !(number_match && unsigned_integer(type)))
      return {static_cast<DWORD>(FWP_E_MATCH_TYPE_MISMATCH), which + "the match type does not fit the value's type"};
    if (type == FWP_SECURITY_DESCRIPTOR_TYPE) {
      const FWP_BYTE_BLOB* sd = c.conditionValue.sd;
      SECURITY_DESCRIPTOR_CONTROL control = 0;
      DWORD revision = 0;
      if (!sd || !sd->data || !IsValidSecurityDescriptor(sd->data) ||
          !GetSecurityDescriptorControl(sd->data, &control, &revision) || !(control & SE_SELF_RELATIVE) ||
          GetSecurityDescriptorLength(sd->data) != sd->size)
        return {static_cast<DWORD>(FWP_E_INVALID_PARAMETER),
                which + "a security descriptor is given whole, self-relative, with its length"};
    }
    if (type == FWP_V6_ADDR_MASK && (!c.conditionValue.v6AddrMask || c.conditionValue.v6AddrMask->prefixLength > 128))
      return {static_cast<DWORD>(FWP_E_INVALID_NET_MASK), which + "an IPv6 prefix is 0-128 bits"};
  }
  return {ERROR_SUCCESS, ""};
}

std::string sid_text(PSID sid) {
  char* text = nullptr;
  if (!sid || !ConvertSidToStringSidA(sid, &text)) return "?";
  std::string out(text);
  LocalFree(text);
  return out;
}

// A security descriptor as "O:owner" (when it has one) and "D:" with one "(A|D;;0xMASK;;;SID)"
// per entry of its DACL: SDDL's form, with the rights as a number and no inheritance shown.
std::string descriptor_text(const FWP_BYTE_BLOB* blob) {
  if (!blob || !blob->data) return "";
  std::string text;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(blob->data, &owner, &defaulted) && owner) text += "O:" + sid_text(owner);
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(blob->data, &present, &dacl, &defaulted) || !present) return text;
  text += "D:";
  if (!dacl) return text + "NO_ACCESS_CONTROL";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) break;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    char entry[32];
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);  // same layout for both
      std::snprintf(entry, sizeof entry, "(%s;;0x%lx;;;", header->AceType == ACCESS_ALLOWED_ACE_TYPE ? "A" : "D",
                    static_cast<unsigned long>(allowed->Mask));
      text += entry + sid_text(const_cast<DWORD*>(&allowed->SidStart)) + ")";
    } else {
      std::snprintf(entry, sizeof entry, "(type %u)", static_cast<unsigned>(header->AceType));
      text += entry;
    }
  }
  return text;
}

std::string v6_address_text(const UINT8* a) {
  std::string text;
  for (int i = 0; i < 16; i += 2) {
    char group[8];
    std::snprintf(group, sizeof group, "%s%x", i ? ":" : "", (a[i] << 8) | a[i + 1]);
    text += group;
  }
  return text;
}

json handle_text(HANDLE engine) { return static_cast<std::uint64_t>(reinterpret_cast<UINT_PTR>(engine)); }

std::string v6_prefix_text(const FWP_V6_ADDR_AND_MASK& mask) {
  return v6_address_text(mask.addr) + "/" + std::to_string(mask.prefixLength);
}

// A condition's value as the test reads it: numbers as numbers, an application ID as the text
// the stand-in's own FwpmGetAppIdFromFileName0 put into it, an IPv6 prefix as "a:b:...:h/len".
json value_json(const FWP_CONDITION_VALUE0& v) {
  switch (v.type) {
    case FWP_UINT8: return {{"type", "uint8"}, {"value", v.uint8}};
    case FWP_UINT16: return {{"type", "uint16"}, {"value", v.uint16}};
    case FWP_UINT32: return {{"type", "uint32"}, {"value", v.uint32}};
    case FWP_UINT64: return {{"type", "uint64"}, {"value", v.uint64 ? *v.uint64 : 0}};
    case FWP_BYTE_BLOB_TYPE:
      return {{"type", "byte_blob"},
              {"value", v.byteBlob ? utf8(std::wstring_view(reinterpret_cast<const wchar_t*>(v.byteBlob->data),
                                                             v.byteBlob->size / sizeof(wchar_t)))
                                   : std::string()}};
    case FWP_V6_ADDR_MASK: return {{"type", "v6_addr_mask"}, {"value", v.v6AddrMask ? v6_prefix_text(*v.v6AddrMask) : ""}};
    case FWP_BYTE_ARRAY16_TYPE:
      return {{"type", "byte_array16"}, {"value", v.byteArray16 ? v6_address_text(v.byteArray16->byteArray16) : ""}};
    case FWP_SECURITY_DESCRIPTOR_TYPE: return {{"type", "security_descriptor"}, {"value", descriptor_text(v.sd)}};
    default: return {{"type", static_cast<int>(v.type)}};
  }
}

std::string match_text(FWP_MATCH_TYPE match) {
  switch (match) {
    case FWP_MATCH_EQUAL: return "equal";
    case FWP_MATCH_FLAGS_ALL_SET: return "flags_all_set";
    case FWP_MATCH_NOT_EQUAL: return "not_equal";
    default: return std::to_string(static_cast<int>(match));
  }
}

std::string action_text(FWP_ACTION_TYPE action) {
  if (action == FWP_ACTION_PERMIT) return "permit";
  if (action == FWP_ACTION_BLOCK) return "block";
  return std::to_string(action);
}

// The weight as given, and the range (its top 4 bits, 0-15) the engine files it under: a 0-15
// number is the range itself; an empty weight gets a number the engine picks, in range 0.
json weight_json(const FWP_VALUE0& w) {
  switch (w.type) {
    case FWP_EMPTY: return {{"type", "empty"}, {"range", 0}};
    case FWP_UINT8: return {{"type", "uint8"}, {"value", w.uint8}, {"range", w.uint8}};
    case FWP_UINT64: return {{"type", "uint64"}, {"value", w.uint64 ? *w.uint64 : 0}, {"range", w.uint64 ? *w.uint64 >> 60 : 0}};
    default: return {{"type", static_cast<int>(w.type)}};
  }
}

}  // namespace

namespace {

// Reads the session's state under the lock; `called` takes it again for the change.
template <typename Read>
auto with_session(HANDLE engine, Read read) {
  std::lock_guard hold(lock);
  return read(sessions[reinterpret_cast<UINT_PTR>(engine)]);
}

SessionState& session_of(HANDLE engine) { return sessions[reinterpret_cast<UINT_PTR>(engine)]; }

// A provider or sublayer key that an open session holds already, committed or not.
bool key_held(const std::string& key) {
  std::lock_guard hold(lock);
  for (const auto& [engine, state] : sessions)
    if (state.keys.contains(key) || state.pending_keys.contains(key)) return true;
  return false;
}

DWORD add_object(const char* function, HANDLE engine, const std::string& kind, const GUID& key, json details) {
  const std::string held = kind + ":" + guid_text(key);
  const DWORD own = key_held(held) ? static_cast<DWORD>(FWP_E_ALREADY_EXISTS) : ERROR_SUCCESS;
  details["in_transaction"] = with_session(engine, [](SessionState& s) { return s.in_transaction; });
  return called(function, details, own, [&](json&) {
    SessionState& s = session_of(engine);
    (s.in_transaction ? s.pending_keys : s.keys).insert(held);
  });
}

}  // namespace

extern "C" {

__declspec(dllexport) DWORD WINAPI FwpmEngineOpen0(const wchar_t* server, UINT32 authn, SEC_WINNT_AUTH_IDENTITY_W* identity,
                                                   const FWPM_SESSION0* session, HANDLE* engine) {
  json details = {{"server", server ? utf8(server) : std::string()}, {"authn", authn}};
  if (session) {
    details["flags"] = session->flags;
    details["name"] = session->displayData.name ? utf8(session->displayData.name) : std::string();
  }
  HANDLE made = reinterpret_cast<HANDLE>(next_engine);
  details["engine"] = handle_text(made);
  const DWORD result = called("FwpmEngineOpen0", details, ERROR_SUCCESS, [&](json&) { sessions[next_engine] = {}; });
  if (result == ERROR_SUCCESS) {
    *engine = made;
    next_engine += 4;
  }
  return result;
}

// Closing a dynamic session deletes what it added.
__declspec(dllexport) DWORD WINAPI FwpmEngineClose0(HANDLE engine) {
  return called("FwpmEngineClose0", {{"engine", handle_text(engine)}}, ERROR_SUCCESS,
                [&](json&) { sessions.erase(reinterpret_cast<UINT_PTR>(engine)); });
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionBegin0(HANDLE engine, UINT32 flags) {
  const bool open = with_session(engine, [](SessionState& s) { return s.in_transaction; });
  return called("FwpmTransactionBegin0", {{"engine", handle_text(engine)}, {"flags", flags}},
                open ? static_cast<DWORD>(FWP_E_TXN_IN_PROGRESS) : ERROR_SUCCESS, [&](json&) {
                  SessionState& s = session_of(engine);
                  s.in_transaction = true;
                  s.pending_keys.clear();
                });
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionCommit0(HANDLE engine) {
  const bool open = with_session(engine, [](SessionState& s) { return s.in_transaction; });
  return called("FwpmTransactionCommit0", {{"engine", handle_text(engine)}},
                open ? ERROR_SUCCESS : static_cast<DWORD>(FWP_E_NO_TXN_IN_PROGRESS), [&](json&) {
                  SessionState& s = session_of(engine);
                  s.in_transaction = false;
                  s.keys.merge(s.pending_keys);
                  s.pending_keys.clear();
                });
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionAbort0(HANDLE engine) {
  const bool open = with_session(engine, [](SessionState& s) { return s.in_transaction; });
  return called("FwpmTransactionAbort0", {{"engine", handle_text(engine)}},
                open ? ERROR_SUCCESS : static_cast<DWORD>(FWP_E_NO_TXN_IN_PROGRESS), [&](json&) {
                  SessionState& s = session_of(engine);
                  s.in_transaction = false;
                  s.pending_keys.clear();
                });
}

__declspec(dllexport) DWORD WINAPI FwpmProviderAdd0(HANDLE engine, const FWPM_PROVIDER0* provider, PSECURITY_DESCRIPTOR) {
  return add_object("FwpmProviderAdd0", engine, "provider", provider->providerKey,
                    {{"engine", handle_text(engine)},
                     {"key", guid_text(provider->providerKey)},
                     {"flags", provider->flags},
                     {"name", provider->displayData.name ? utf8(provider->displayData.name) : ""}});
}

__declspec(dllexport) DWORD WINAPI FwpmSubLayerAdd0(HANDLE engine, const FWPM_SUBLAYER0* sublayer, PSECURITY_DESCRIPTOR) {
  return add_object("FwpmSubLayerAdd0", engine, "sublayer", sublayer->subLayerKey,
                    {{"engine", handle_text(engine)},
                     {"key", guid_text(sublayer->subLayerKey)},
                     {"provider", sublayer->providerKey ? guid_text(*sublayer->providerKey) : ""},
                     {"flags", sublayer->flags},
                     {"weight", sublayer->weight}});
}

__declspec(dllexport) DWORD WINAPI FwpmFilterAdd0(HANDLE engine, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR, UINT64* id) {
  json conditions = json::array();
  for (UINT32 i = 0; i < filter->numFilterConditions; ++i) {
    const FWPM_FILTER_CONDITION0& c = filter->filterCondition[i];
    json condition = value_json(c.conditionValue);
    condition["field"] = guid_text(c.fieldKey);
    condition["match"] = match_text(c.matchType);
    conditions.push_back(condition);
  }
  static UINT64 next_id = 1;
  const auto [refusal, why] = judge(*filter);
  json details = {{"engine", handle_text(engine)},
                                                 {"name", filter->displayData.name ? utf8(filter->displayData.name) : ""},
                                                 {"provider", filter->providerKey ? guid_text(*filter->providerKey) : ""},
                                                 {"layer", guid_text(filter->layerKey)},
                                                 {"sublayer", guid_text(filter->subLayerKey)},
                                                 {"action", action_text(filter->action.type)},
                                                 {"weight", weight_json(filter->weight)},
                                                 {"flags", filter->flags},
                                                 {"conditions", conditions},
                                                 {"in_transaction", with_session(engine, [](SessionState& s) { return s.in_transaction; })}};
  if (refusal != ERROR_SUCCESS) details["refused"] = why;
  const DWORD result = called("FwpmFilterAdd0", details, refusal);
  if (result == ERROR_SUCCESS && id) *id = next_id++;
  return result;
}

// The application ID is, as on Windows, a byte blob the caller frees with FwpmFreeMemory0; here it
// holds the file name given (UTF-16, with its terminating zero left out). The line gives the
// block's address as "allocated".
__declspec(dllexport) DWORD WINAPI FwpmGetAppIdFromFileName0(const wchar_t* file, FWP_BYTE_BLOB** app_id) {
  return called("FwpmGetAppIdFromFileName0", {{"file", file ? utf8(file) : ""}}, ERROR_SUCCESS, [&](json& details) {
    const std::wstring name(file ? file : L"");
    auto* blob = static_cast<FWP_BYTE_BLOB*>(HeapAlloc(GetProcessHeap(), 0, sizeof(FWP_BYTE_BLOB) + name.size() * sizeof(wchar_t)));
    blob->size = static_cast<UINT32>(name.size() * sizeof(wchar_t));
    blob->data = reinterpret_cast<UINT8*>(blob + 1);
    CopyMemory(blob->data, name.data(), blob->size);
    *app_id = blob;
    details["allocated"] = address_json(blob);
  });
}

// Each call is recorded with the address it was given ("memory", 0 for none), freed or not.
__declspec(dllexport) void WINAPI FwpmFreeMemory0(void** memory) {
  called("FwpmFreeMemory0", {{"memory", address_json(memory ? *memory : nullptr)}});
  if (memory && *memory) {
    HeapFree(GetProcessHeap(), 0, *memory);
    *memory = nullptr;
  }
}

}  // extern "C"
