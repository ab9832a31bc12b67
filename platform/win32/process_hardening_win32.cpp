#include <windows.h>

#include "platform/process_hardening.h"
#include "platform/win32/delay_load_system32_win32.h"

namespace nimbra::platform {
namespace {

// The record of ProcessRedirectionTrustPolicy, declared here since the toolchain's headers name
// the policy but not its record: one flags word, bit 0 enforce, bit 1 audit only.
struct RedirectionTrustPolicy {
  DWORD flags = 0;
};
constexpr DWORD ENFORCE_REDIRECTION_TRUST = 0x1;

using SetMitigationPolicyFn = BOOL(WINAPI*)(PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);
using GetMitigationPolicyFn = BOOL(WINAPI*)(HANDLE, PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);

// Looked up at run time, so the program still starts on a system without the entry point.
template <typename Fn>
Fn kernel32_entry(const char* name) {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  return kernel32 ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(kernel32, name))) : nullptr;
}

// Where a load by name may look besides System32. A release build loads nothing of ours by name
// from its own folder (the programs link statically; the package ships no WebView2 loader), so its
// folder stays out: a copy of the program in a user's folder must not load what lies beside it. A
// test build keeps it for the WebView2 loader stand-in beside the program (web_view2_loader_win32.cpp).
#if NIMBRA_TEST_HOOKS
constexpr DWORD PROGRAM_FOLDER_SEARCH = LOAD_LIBRARY_SEARCH_APPLICATION_DIR;
#else
constexpr DWORD PROGRAM_FOLDER_SEARCH = 0;
#endif

bool limit_dll_search() {
  // System32 (and in test builds the program's folder); never the working folder or PATH.
  const bool defaults = SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | PROGRAM_FOLDER_SEARCH);
  // The empty string also takes the working folder out of loads that ask for the old search order.
  const bool no_working_folder = SetDllDirectoryW(L"");
  return defaults && no_working_folder && load_late_bound_system_dlls();
}

bool enforce_redirection_trust() {
  const auto set_policy = kernel32_entry<SetMitigationPolicyFn>("SetProcessMitigationPolicy");
  const auto get_policy = kernel32_entry<GetMitigationPolicyFn>("GetProcessMitigationPolicy");
  if (!set_policy || !get_policy) return false;
  RedirectionTrustPolicy wanted{ENFORCE_REDIRECTION_TRUST};
  if (!set_policy(ProcessRedirectionTrustPolicy, &wanted, sizeof wanted)) return false;
  // Read back: a system that accepts the call without knowing the policy (Wine) does not enforce it.
  RedirectionTrustPolicy now;
  return get_policy(GetCurrentProcess(), ProcessRedirectionTrustPolicy, &now, sizeof now) &&
         (now.flags & ENFORCE_REDIRECTION_TRUST) != 0;
}

}  // namespace

ProcessHardening harden_process() { return {limit_dll_search(), enforce_redirection_trust()}; }

}  // namespace nimbra::platform
