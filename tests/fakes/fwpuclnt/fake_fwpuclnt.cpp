// A stand-in for the Windows Filtering Platform's client DLL (fwpuclnt.dll): it filters nothing,
// and records each call the product makes as one JSON line in NIMBRA_FAKE_FWPUCLNT_LOG (nothing
// without it). NIMBRA_FAKE_FWPUCLNT_FAIL="CALL=0xCODE" or "CALL#N=0xCODE" makes the first (or the
// N-th) call of that function since the variable took that value answer CODE. Placed in the test prefix's System32 (the product loads
// it from nowhere else) and preferred to Wine's own copy with WINEDLLOVERRIDES fwpuclnt=n,b.
#include <windows.h>
#include <fwpmu.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

std::mutex lock;
std::map<std::string, int> calls;  // per function since the failure rule last changed
std::string current_rule;
UINT_PTR next_engine = 0x7000;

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

// Records the call with its answer and gives the answer back.
DWORD called(const std::string& function, json details = json::object()) {
  std::lock_guard hold(lock);
  const DWORD result = answer_for(function);
  details["call"] = function;
  details["result"] = result;
  record(details);
  return result;
}

json handle_text(HANDLE engine) { return static_cast<std::uint64_t>(reinterpret_cast<UINT_PTR>(engine)); }

std::string v6_prefix_text(const FWP_V6_ADDR_AND_MASK& mask) {
  std::string text;
  for (int i = 0; i < 16; i += 2) {
    char group[8];
    std::snprintf(group, sizeof group, "%s%x", i ? ":" : "", (mask.addr[i] << 8) | mask.addr[i + 1]);
    text += group;
  }
  return text + "/" + std::to_string(mask.prefixLength);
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
    default: return {{"type", static_cast<int>(v.type)}};
  }
}

std::string match_text(FWP_MATCH_TYPE match) {
  switch (match) {
    case FWP_MATCH_EQUAL: return "equal";
    case FWP_MATCH_FLAGS_ALL_SET: return "flags_all_set";
    default: return std::to_string(static_cast<int>(match));
  }
}

std::string action_text(FWP_ACTION_TYPE action) {
  if (action == FWP_ACTION_PERMIT) return "permit";
  if (action == FWP_ACTION_BLOCK) return "block";
  return std::to_string(action);
}

json weight_json(const FWP_VALUE0& w) {
  switch (w.type) {
    case FWP_EMPTY: return {{"type", "empty"}};
    case FWP_UINT8: return {{"type", "uint8"}, {"value", w.uint8}};
    case FWP_UINT64: return {{"type", "uint64"}, {"value", w.uint64 ? *w.uint64 : 0}};
    default: return {{"type", static_cast<int>(w.type)}};
  }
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
  const DWORD result = called("FwpmEngineOpen0", details);
  if (result == ERROR_SUCCESS) {
    *engine = made;
    next_engine += 4;
  }
  return result;
}

__declspec(dllexport) DWORD WINAPI FwpmEngineClose0(HANDLE engine) {
  return called("FwpmEngineClose0", {{"engine", handle_text(engine)}});
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionBegin0(HANDLE engine, UINT32 flags) {
  return called("FwpmTransactionBegin0", {{"engine", handle_text(engine)}, {"flags", flags}});
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionCommit0(HANDLE engine) {
  return called("FwpmTransactionCommit0", {{"engine", handle_text(engine)}});
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionAbort0(HANDLE engine) {
  return called("FwpmTransactionAbort0", {{"engine", handle_text(engine)}});
}

__declspec(dllexport) DWORD WINAPI FwpmProviderAdd0(HANDLE engine, const FWPM_PROVIDER0* provider, PSECURITY_DESCRIPTOR) {
  return called("FwpmProviderAdd0", {{"engine", handle_text(engine)},
                                     {"key", guid_text(provider->providerKey)},
                                     {"flags", provider->flags},
                                     {"name", provider->displayData.name ? utf8(provider->displayData.name) : ""}});
}

__declspec(dllexport) DWORD WINAPI FwpmSubLayerAdd0(HANDLE engine, const FWPM_SUBLAYER0* sublayer, PSECURITY_DESCRIPTOR) {
  return called("FwpmSubLayerAdd0", {{"engine", handle_text(engine)},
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
  const DWORD result = called("FwpmFilterAdd0", {{"engine", handle_text(engine)},
                                                 {"name", filter->displayData.name ? utf8(filter->displayData.name) : ""},
                                                 {"provider", filter->providerKey ? guid_text(*filter->providerKey) : ""},
                                                 {"layer", guid_text(filter->layerKey)},
                                                 {"sublayer", guid_text(filter->subLayerKey)},
                                                 {"action", action_text(filter->action.type)},
                                                 {"weight", weight_json(filter->weight)},
                                                 {"flags", filter->flags},
                                                 {"conditions", conditions}});
  if (result == ERROR_SUCCESS && id) *id = next_id++;
  return result;
}

// The application ID is, as on Windows, a byte blob the caller frees with FwpmFreeMemory0; here it
// holds the file name given (UTF-16, with its terminating zero left out).
__declspec(dllexport) DWORD WINAPI FwpmGetAppIdFromFileName0(const wchar_t* file, FWP_BYTE_BLOB** app_id) {
  const DWORD result = called("FwpmGetAppIdFromFileName0", {{"file", file ? utf8(file) : ""}});
  if (result != ERROR_SUCCESS) return result;
  const std::wstring name(file ? file : L"");
  auto* blob = static_cast<FWP_BYTE_BLOB*>(HeapAlloc(GetProcessHeap(), 0, sizeof(FWP_BYTE_BLOB) + name.size() * sizeof(wchar_t)));
  blob->size = static_cast<UINT32>(name.size() * sizeof(wchar_t));
  blob->data = reinterpret_cast<UINT8*>(blob + 1);
  CopyMemory(blob->data, name.data(), blob->size);
  *app_id = blob;
  return ERROR_SUCCESS;
}

__declspec(dllexport) void WINAPI FwpmFreeMemory0(void** memory) {
  if (memory && *memory) {
    HeapFree(GetProcessHeap(), 0, *memory);
    *memory = nullptr;
  }
}

}  // extern "C"
