// Usage: dll-search-probe [--unhardened] delay-loads | load NAME
// Links like the programs (nimbra_platform: the hook and the late-loaded system DLLs) and hardens
// itself as they do, unless --unhardened (the tests' control). Prints one line per fact:
//   hardening DLL_SEARCH_LIMITED REDIRECTION_GUARD      (0 or 1 each)
//   delay-loads: "loaded NAME PATH" for IPHLPAPI.dll, WINHTTP.dll, CRYPT32.dll and FWPUCLNT.dll after one call
//                into each, PATH being the file the process took it from;
//   load NAME:   "loaded NAME PATH" or "not-loaded NAME" for LoadLibraryW(NAME).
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
  if (argc == at + 2 && std::strcmp(argv[at], "load") == 0) {
    const std::wstring name(argv[at + 1], argv[at + 1] + std::strlen(argv[at + 1]));
    report(name, LoadLibraryW(name.c_str()));
    return 0;
  }
  std::fprintf(stderr, "usage: dll-search-probe [--unhardened] delay-loads | load NAME\n");
  return 2;
}
