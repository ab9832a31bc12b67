// IPHLPAPI, WINHTTP, CRYPT32 and FWPUCLNT are not among the system's known DLLs, so the loader's start-up
// search would take a file of that name from the program's folder first: a copy of the signed
// program beside a planted DLL would run that DLL elevated. GNU ld cannot set the image's
// dependent-load flags, so the programs link these four for loading at their first call
// (platform/CMakeLists.txt). The toolchain's delay-load helper asks the hook below, which loads
// them from System32 and nowhere else; the hardening at start loads all four that way at once.
#include "platform/win32/delay_load_system32_win32.h"

#include <windows.h>
#include <delayimp.h>

namespace {

// The same four as the link's delay-import libraries.
constexpr const wchar_t* LATE_BOUND_SYSTEM_DLLS[] = {L"IPHLPAPI.dll", L"WINHTTP.dll", L"CRYPT32.dll", L"FWPUCLNT.dll"};

FARPROC WINAPI load_from_system32(unsigned note, PDelayLoadInfo info) {
  if (note != dliNotePreLoadLibrary) return nullptr;
  HMODULE module = LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) {
    // Answering nothing would let the helper search on its own, starting in the program's
    // folder; fail the call the way the helper fails a DLL that cannot be found.
    info->dwLastError = GetLastError();
    ULONG_PTR argument = reinterpret_cast<ULONG_PTR>(&info);
    RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), 0, 1, &argument);
  }
  return reinterpret_cast<FARPROC>(module);
}

}  // namespace

namespace nimbra::platform {

bool load_late_bound_system_dlls() {
  bool all = true;
  // Held for the rest of the run: the process would load each at its first call anyway.
  for (const wchar_t* name : LATE_BOUND_SYSTEM_DLLS)
    all = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) != nullptr && all;
  return all;
}

}  // namespace nimbra::platform

// The helper reads its hook from this variable (declared extern "C" by delayimp.h). Ours takes the
// place of the library's empty one: the link names it undefined up front, so ours is found first.
PfnDliHook __pfnDliNotifyHook2 = load_from_system32;
