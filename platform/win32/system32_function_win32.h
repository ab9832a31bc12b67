// A function of a system DLL that is not among the known DLLs (WTSAPI32, DWMAPI), loaded at its
// first use from System32 and nowhere else: a static import would let the loader take a file of
// that name from the program's folder first. The DLL stays loaded for the rest of the run.
#pragma once
#include <windows.h>

namespace nimbra::platform {

// The function, or nullptr when the DLL or the function is missing (the caller says what it lacks).
template <typename Function>
Function system32_function(const wchar_t* dll, const char* name) {
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace nimbra::platform
