// Usage: dll-search-probe [--unhardened] delay-loads | load NAME | dll-directory
// Links like the programs (nimbra_platform: the hook and the late-loaded system DLLs) and hardens
// itself as they do, unless --unhardened (the tests' control). Prints one line per fact:
//   hardening DLL_SEARCH_LIMITED REDIRECTION_GUARD      (0 or 1 each)
//   delay-loads: "loaded NAME PATH" for IPHLPAPI.dll, WINHTTP.dll, CRYPT32.dll and FWPUCLNT.dll after one call
//                into each, PATH being the file the process took it from;
//   load NAME:   "loaded NAME PATH" or "not-loaded NAME" for LoadLibraryW(NAME);
//   dll-directory: first "watching SetDllDirectoryW 1" (0: this program does not import it), then,
//                for each call the hardening makes, "SetDllDirectoryW "PATH" RESULT" ("null" for no
//                path). Wine takes the empty string for no directory at all, so what it asks, not
//                what the loader then does, is what a run under Wine can show.
#include <windows.h>
#include <wincrypt.h>
#include <iphlpapi.h>
#include <winhttp.h>
#include <fwpmu.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/process_hardening.h"

namespace {

std::string utf8(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                       nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

void report(const std::wstring& name, HMODULE module) {
  if (!module) {
    std::printf("not-loaded %s\n", utf8(name).c_str());
    return;
  }
  wchar_t path[MAX_PATH * 2] = {};
  GetModuleFileNameW(module, path, static_cast<DWORD>(std::size(path)));
  std::printf("loaded %s %s\n", utf8(name).c_str(), utf8(path).c_str());
}

// The SetDllDirectoryW this program imports, while the recorder below stands in its place.
using SetDllDirectoryFn = BOOL(WINAPI*)(LPCWSTR);
SetDllDirectoryFn& real_set_dll_directory() {
  static SetDllDirectoryFn real = nullptr;
  return real;
}

BOOL WINAPI recording_set_dll_directory(LPCWSTR path) {
  const BOOL ok = real_set_dll_directory()(path);
  const std::string shown = path ? "\"" + utf8(path) + "\"" : "null";
  std::printf("SetDllDirectoryW %s %d\n", shown.c_str(), ok ? 1 : 0);
  return ok;
}

// Points this program's import of SetDllDirectoryW (the hardening's calls go through it) at the
// recorder. False when nothing here imports it.
bool watch_set_dll_directory() {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); dll->Name; ++dll) {
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + (dll->OriginalFirstThunk ? dll->OriginalFirstThunk : dll->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), "SetDllDirectoryW") != 0) continue;
      DWORD was = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &was)) return false;
      real_set_dll_directory() = reinterpret_cast<SetDllDirectoryFn>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(&recording_set_dll_directory);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, was, &was);
      return true;
    }
  }
  return false;
}

// One call into each late-loaded DLL is what loads it.
void call_each_delay_loaded_dll() {
  ULONG interfaces = 0;
  GetNumberOfInterfaces(&interfaces);
  WinHttpCheckPlatform();
  if (HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr)) CertCloseStore(store, 0);
  void* nothing = nullptr;
  FwpmFreeMemory0(&nothing);
}

}  // namespace

int main(int argc, char** argv) {
  int at = 1;
  const bool hardened = !(argc > at && std::strcmp(argv[at], "--unhardened") == 0);
  if (!hardened) ++at;
  const bool watch = argc == at + 1 && std::strcmp(argv[at], "dll-directory") == 0;
  if (watch) std::printf("watching SetDllDirectoryW %d\n", watch_set_dll_directory() ? 1 : 0);
  if (hardened) {
    const auto hardening = nimbra::platform::harden_process();
    std::printf("hardening %d %d\n", hardening.dll_search_limited ? 1 : 0, hardening.redirection_guard ? 1 : 0);
  }
  if (argc == at + 1 && std::strcmp(argv[at], "delay-loads") == 0) {
    call_each_delay_loaded_dll();
    for (const wchar_t* name : {L"IPHLPAPI.dll", L"WINHTTP.dll", L"CRYPT32.dll", L"FWPUCLNT.dll"})
      report(name, GetModuleHandleW(name));
    return 0;
  }
  if (watch) return 0;
  if (argc == at + 2 && std::strcmp(argv[at], "load") == 0) {
    const std::wstring name(argv[at + 1], argv[at + 1] + std::strlen(argv[at + 1]));
    report(name, LoadLibraryW(name.c_str()));
    return 0;
  }
  std::fprintf(stderr, "usage: dll-search-probe [--unhardened] delay-loads | load NAME | dll-directory\n");
  return 2;
}
