#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "platform/folders.h"
#include "platform/single_window.h"
#include "platform/win32/os_error.h"
#include "platform/win32/window_class_win32.h"

namespace nimbra::platform {

struct SessionWindowClaim::Held {
  HANDLE mutex = nullptr;
  HANDLE name_space = nullptr;  // the private namespace that holds the mutex, if any
  Held(HANDLE m, HANDLE n) : mutex(m), name_space(n) {}
  Held(const Held&) = delete;
  ~Held() {
    if (mutex) CloseHandle(mutex);
    // Not destroyed: it goes by itself once no process holds it, and a later first start opens it.
    if (name_space) ClosePrivateNamespace(name_space, 0);
  }
};

SessionWindowClaim::SessionWindowClaim(std::unique_ptr<Held> held) noexcept : held_(std::move(held)) {}
SessionWindowClaim::~SessionWindowClaim() = default;
SessionWindowClaim::SessionWindowClaim(SessionWindowClaim&&) noexcept = default;
SessionWindowClaim& SessionWindowClaim::operator=(SessionWindowClaim&&) noexcept = default;

namespace {

using Claim = std::expected<std::optional<SessionWindowClaim>, std::string>;

// The namespace and the mutex: owned by Administrators, open to Administrators and SYSTEM alone.
constexpr wchar_t CLAIM_SDDL[] = L"O:BAD:(A;;GA;;;BA)(A;;GA;;;SY)";

struct LocalFreed {
  void operator()(void* p) const { LocalFree(p); }
};

struct BoundaryDeleter {
  void operator()(HANDLE boundary) const { DeleteBoundaryDescriptor(boundary); }
};
using Boundary = std::unique_ptr<void, BoundaryDeleter>;

std::string text_of(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  const std::unique_ptr<void, LocalFreed> owned(text);
  return narrow(text);
}

// The mutex just created or opened: the claim when it is new, none when it existed.
Claim claim_from(HANDLE mutex, HANDLE name_space) {
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    if (name_space) ClosePrivateNamespace(name_space, 0);
    return std::nullopt;
  }
  return SessionWindowClaim(std::make_unique<SessionWindowClaim::Held>(mutex, name_space));
}

// The claim in the private namespace; nothing at all when the system has no private namespaces.
std::optional<Claim> claim_in_private_namespace(std::string_view identifier, const std::wstring& object,
                                                SECURITY_ATTRIBUTES& attributes) {
  const std::wstring alias = widen(identifier);
  Boundary boundary(CreateBoundaryDescriptorW(alias.c_str(), 0));
  if (!boundary) return std::nullopt;
  // Only a process whose token holds this SID (an elevated one) can create or open the namespace.
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof administrators;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size))
    return std::unexpected("the Administrators SID cannot be made: " + os_error_text(GetLastError()));
  HANDLE raw_boundary = boundary.release();
  const BOOL added = AddSIDToBoundaryDescriptor(&raw_boundary, administrators);
  boundary.reset(raw_boundary);
  if (!added) return std::unexpected("the claim's boundary cannot be made: " + os_error_text(GetLastError()));

  HANDLE name_space = nullptr;
  // The first start creates the namespace, later ones open it; one that just went away is made anew.
  for (int attempt = 0; attempt < 3 && !name_space; ++attempt) {
    name_space = CreatePrivateNamespaceW(&attributes, boundary.get(), alias.c_str());
    if (!name_space && GetLastError() == ERROR_ALREADY_EXISTS)
      name_space = OpenPrivateNamespaceW(boundary.get(), alias.c_str());
  }
  if (!name_space) return std::unexpected("the claim's private namespace cannot be made: " + os_error_text(GetLastError()));
  const std::wstring name = alias + L"\\" + object;
  HANDLE mutex = CreateMutexW(&attributes, FALSE, name.c_str());
  if (!mutex) {
    const DWORD error = GetLastError();
    ClosePrivateNamespace(name_space, 0);
    return std::unexpected("the claim cannot be made: " + os_error_text(error));
  }
  return claim_from(mutex, name_space);
}

// The claim as a mutex in the session's own namespace, for a system without private namespaces.
// Any process of the session can create that name first: an object there is a claim only when
// Administrators or SYSTEM own it, which no standard user can make so.
Claim claim_in_session_namespace(std::string_view identifier, SECURITY_ATTRIBUTES& attributes) {
  const std::wstring name = L"Local\\" + widen(identifier) + L".window";
  HANDLE mutex = CreateMutexW(&attributes, FALSE, name.c_str());
  if (!mutex) {
    // Another kind of object of that name, or one that refuses us: another program's.
    return std::unexpected("the name " + narrow(name) + " is taken by an object that is not ours: " +
                           os_error_text(GetLastError()));
  }
  if (GetLastError() != ERROR_ALREADY_EXISTS) return claim_from(mutex, nullptr);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = GetSecurityInfo(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                     nullptr, &descriptor);
  const std::unique_ptr<void, LocalFreed> owned(descriptor);
  if (read == ERROR_SUCCESS && owner &&
      (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid))) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return claim_from(mutex, nullptr);
  }
  CloseHandle(mutex);
  return std::unexpected("the name " + narrow(name) + " is taken by an object of " +
                         (read == ERROR_SUCCESS && owner ? text_of(owner) : std::string("an unknown owner")) +
                         ", not of Administrators");
}

// Whether the process runs this very executable file.
bool runs_our_executable(DWORD process_id, const std::filesystem::path& ours) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (!process) return false;
  std::wstring path(32768, L'\0');
  DWORD length = static_cast<DWORD>(path.size());
  const BOOL read = QueryFullProcessImageNameW(process, 0, path.data(), &length);
  CloseHandle(process);
  if (!read) return false;
  path.resize(length);
  const std::wstring own = ours.wstring();
  return CompareStringOrdinal(path.c_str(), static_cast<int>(path.size()), own.c_str(), static_cast<int>(own.size()),
                              TRUE) == CSTR_EQUAL;
}

}  // namespace

std::expected<std::optional<SessionWindowClaim>, std::string> claim_session_window(std::string_view identifier) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(CLAIM_SDDL, SDDL_REVISION_1, &descriptor, nullptr))
    return std::unexpected("the claim's access list is refused: " + os_error_text(GetLastError()));
  const std::unique_ptr<void, LocalFreed> owned(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // Private namespaces are not per session: the session is in the object's name.
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  const std::wstring object = L"window-session-" + std::to_wstring(session);
  // Never waited on or owned: a mutex owned by a thread is abandoned when that thread ends, while
  // this claim must last as long as the process.
  if (auto claim = claim_in_private_namespace(identifier, object, attributes)) return std::move(*claim);
  return claim_in_session_namespace(identifier, attributes);
}

std::expected<void, std::string> bring_window_forward(std::string_view window_label, std::chrono::milliseconds wait) {
  const auto ours = executable_path();
  if (!ours) return std::unexpected("this program's own path is unknown: " + ours.error());
  const std::wstring class_name = window_class_name(window_label);
  const UINT bring_forward = RegisterWindowMessageW(bring_forward_message_name(window_label).c_str());
  if (!bring_forward) return std::unexpected("the message to the first window cannot be registered: " + os_error_text(GetLastError()));

  std::string passed_over;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(wait.count());
  for (;;) {
    for (HWND window = FindWindowExW(nullptr, nullptr, class_name.c_str(), nullptr); window;
         window = FindWindowExW(nullptr, window, class_name.c_str(), nullptr)) {
      // A window still hidden is being built; it comes to the foreground by itself once shown.
      if (!IsWindowVisible(window)) continue;
      DWORD owner = 0;
      GetWindowThreadProcessId(window, &owner);
      // Any program can register a class of this name: only our own program gets the foreground.
      if (!runs_our_executable(owner, *ours)) {
        passed_over = "; a window of the same class from another program (process " + std::to_string(owner) +
                      ") was passed over";
        continue;
      }
      // This process was just started by the user, so it may hand the foreground on.
      AllowSetForegroundWindow(owner);
      DWORD_PTR answer = 0;
      if (!SendMessageTimeoutW(window, bring_forward, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 5000, &answer))
        return std::unexpected("its window (process " + std::to_string(owner) +
                               ") did not answer: " + os_error_text(GetLastError()));
      if (static_cast<LRESULT>(answer) != BROUGHT_FORWARD)
        return std::unexpected("its window (process " + std::to_string(owner) + ") did not come forward");
      return {};
    }
    if (GetTickCount64() >= deadline) break;
    Sleep(100);
  }
  return std::unexpected("its window did not appear within " + std::to_string(wait.count() / 1000) + " s" +
                         passed_over);
}

}  // namespace nimbra::platform
