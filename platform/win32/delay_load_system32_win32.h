// The system DLLs that the programs link for loading at first call (see
// delay_load_system32_win32.cpp), and their early load from System32.
#pragma once

namespace nimbra::platform {

// Loads IPHLPAPI, WINHTTP, CRYPT32 and FWPUCLNT from System32 now. Once loaded, every later load by name
// gets these copies: ours at the first call, and the system DLLs' own late loads (WINHTTP loads
// CRYPT32 on its first request), which would otherwise search the program's folder first.
// True when all four came from System32.
bool load_late_bound_system_dlls();

}  // namespace nimbra::platform
