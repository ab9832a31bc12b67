/*
 * Works out which Windows account owns the desktop and makes the folder in which the web view's
 * processes, running as that account, can write. find_desktop_user tries the lookups in a fixed
 * order and gives a SID as text; prepare_web_view_data_folder checks that text, has the parent
 * folder made, and creates the user's folder with an access list built from the same SID. The
 * lookups arrive as function objects and share no state. Failures travel up as text, often with
 * context put in front of the system's message.
 */
#include "platform/win32/web_view_data_folder_win32.h"

#include <windows.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <memory>
#include <vector>

#include "platform/protected_folders.h"
#include "platform/win32/os_error.h"
#include "platform/win32/system32_function_win32.h"

namespace nimbra::platform {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const {
    // CreateFileW reports failure as INVALID_HANDLE_VALUE while the other openers here leave null,
    // so both mean that there is nothing to close.
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct LocalMemory {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalBlock = std::unique_ptr<void, LocalMemory>;

std::expected<std::string, std::string> sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return std::unexpected(os_error_text(GetLastError()));
  const LocalBlock owned(text);
  return narrow(text);
}

std::expected<std::string, std::string> token_user(HANDLE token) {
  DWORD size = 0;
  // A first call without a buffer fails on purpose and leaves the needed length in size, since a
  // SID varies in length. Zero means that not even the length could be had.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::unexpected(os_error_text(GetLastError()));
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    return std::unexpected(os_error_text(GetLastError()));
  // The Sid pointer leads into buffer itself, so the text must be made before buffer goes out of
  // scope.
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// One text of the session's information.
std::expected<std::wstring, std::string> session_text(DWORD session, WTS_INFO_CLASS what) {
  using Query = decltype(&WTSQuerySessionInformationW);
  using Free = decltype(&WTSFreeMemory);
  const auto query = system32_function<Query>(L"wtsapi32.dll", "WTSQuerySessionInformationW");
  const auto free = system32_function<Free>(L"wtsapi32.dll", "WTSFreeMemory");
  if (!query || !free) return std::unexpected(std::string("the system has no WTSQuerySessionInformationW"));
  LPWSTR text = nullptr;
  DWORD bytes = 0;
  if (!query(WTS_CURRENT_SERVER_HANDLE, session, what, &text, &bytes))
    return std::unexpected(os_error_text(GetLastError()));
  // Copied first because the next line releases the system's buffer. A null text counts as an
  // empty one, which session_user_sid takes as nobody logged on for the user name and as no domain
  // for the domain.
  std::wstring value = text ? text : L"";
  free(text);
  return value;
}

std::expected<std::string, std::string> session_user_sid() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
    return std::unexpected("this process's session is unknown: " + os_error_text(GetLastError()));
  const auto user = session_text(session, WTSUserName);
  if (!user) return std::unexpected("the user of session " + std::to_string(session) + " is unknown: " + user.error());
  if (user->empty()) return std::unexpected("no user is logged on to session " + std::to_string(session));
  const auto domain = session_text(session, WTSDomainName);
  const std::wstring account = domain && !domain->empty() ? *domain + L"\\" + *user : *user;

  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use{};
  // The sizing call: it is expected to fail, so its result is ignored and sid_size tells whether
  // the account was found.
  LookupAccountNameW(nullptr, account.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  if (sid_size == 0)
    return std::unexpected("the session's user " + narrow(account) + " has no SID: " + os_error_text(GetLastError()));
  std::vector<unsigned char> sid(sid_size);
  std::wstring found_domain(domain_size, L'\0');
  if (!LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sid_size, found_domain.data(), &domain_size, &use))
    return std::unexpected("the session's user " + narrow(account) + " has no SID: " + os_error_text(GetLastError()));
  // A group or alias can answer to a name as well, and its SID in the access list would open the
  // folder to all its members.
  if (use != SidTypeUser) return std::unexpected("the session's user " + narrow(account) + " is not a user account");
  return sid_text(sid.data());
}

// The debug privilege, enabled on this thread alone for as long as this lives: the thread acts on a
// copy of the process's token, so no other thread ever holds the privilege.
class DebugPrivilegeOnThisThread {
 public:
  // Failure does not stop the caller: it is kept as text in error_, and opening the process is
  // tried anyway, since that may work without the privilege.
  DebugPrivilegeOnThisThread() {
    if (!ImpersonateSelf(SecurityImpersonation)) {
      error_ = os_error_text(GetLastError());
      return;
    }
    // Set before the steps that can still fail, so that the destructor ends the impersonation
    // after an early return too.
    impersonating_ = true;
    HANDLE raw = nullptr;
    // TRUE has the access check made against the process's own security context instead of the
    // token the thread now impersonates.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &raw)) {
      error_ = os_error_text(GetLastError());
      return;
    }
    const Handle token(raw);
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &wanted.Privileges[0].Luid)) {
      error_ = os_error_text(GetLastError());
      return;
    }
    // Succeeds without the privilege too, and says so only through the last error.
    if (!AdjustTokenPrivileges(token.get(), FALSE, &wanted, 0, nullptr, nullptr) || GetLastError() != ERROR_SUCCESS)
      error_ = "this account lacks the debug privilege: " + os_error_text(GetLastError());
  }
  DebugPrivilegeOnThisThread(const DebugPrivilegeOnThisThread&) = delete;
  ~DebugPrivilegeOnThisThread() {
    if (impersonating_) RevertToSelf();
  }
  const std::string& error() const { return error_; }

 private:
  bool impersonating_ = false;
  std::string error_;
};

std::expected<std::optional<std::string>, std::string> shell_user_sid() {
  const HWND shell_window = GetShellWindow();
  if (!shell_window) return std::nullopt;
  DWORD process_id = 0;
  GetWindowThreadProcessId(shell_window, &process_id);
  const auto unreadable = [&](const std::string& why) {
    return std::unexpected("a desktop shell runs (process " + std::to_string(process_id) +
                           "), but its user cannot be read: " + why);
  };
  if (!process_id) return unreadable("its window has no process");
  Handle process;
  {
    // The block bounds the privilege: it ends once the process handle is open, before the token is
    // read.
    const DebugPrivilegeOnThisThread debug;
    process.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
    if (!process) return unreadable(os_error_text(GetLastError()) + (debug.error().empty() ? "" : "; " + debug.error()));
  }
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return unreadable(os_error_text(GetLastError()));
  const Handle token(raw);
  auto user = token_user(token.get());
  if (!user) return unreadable(user.error());
  return *user;
}

std::expected<std::string, std::string> own_user_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::unexpected(os_error_text(GetLastError()));
  const Handle token(raw);
  return token_user(token.get());
}

// "S-1-" and then numbers and dashes only: the text becomes a folder's name.
bool looks_like_sid(std::string_view text) {
  // At least one character must follow the prefix, so S-1- (4 characters) fails and S-1-5-18
  // passes. Refusing separators, dots and brackets keeps the text from changing the path or the
  // SDDL string it is put into.
  if (text.size() < 5 || text.size() > 200 || !text.starts_with("S-1-")) return false;
  for (const char c : text)
    if (!(c == 'S' || c == '-' || (c >= '0' && c <= '9'))) return false;
  return text.back() != '-';
}

// A folder found where the user's folder goes: only administrators can create in the folder above,
// so it is an earlier run's, with its access list. It is left as it is (setting the list again
// would walk the whole tree below), but a link or a file in its place is refused.
std::expected<void, std::string> check_plain_folder(const std::filesystem::path& folder) {
  // The folder itself, never what a reparse point would lead to.
  Handle handle(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return std::unexpected(os_error_text(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return std::unexpected(os_error_text(GetLastError()));
  // A junction carries the directory attribute as well, so that attribute alone would let a link
  // through.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::unexpected(std::string("it is not a plain folder"));
  return {};
}

}  // namespace

DesktopUserLookups system_desktop_user_lookups() {
  // The order must be that of the fields: the first and the last have the same type, so swapping
  // them would still compile.
  return {session_user_sid, shell_user_sid, own_user_sid};
}

std::expected<std::string, std::string> find_desktop_user(const DesktopUserLookups& lookups) {
  auto session = lookups.session_user();
  // Returning here leaves the shell untouched, so the debug privilege is asked for only when the
  // session gives no answer.
  if (session) return session;
  auto shell = lookups.shell_user();
  if (!shell)
    return std::unexpected("the desktop's user cannot be found: " + session.error() + "; " + shell.error());
  if (*shell) return **shell;
  // No shell: the runtime cannot start its processes as the desktop's user anyway and says so; the
  // folder is this account's.
  auto own = lookups.own_user();
  if (!own)
    return std::unexpected("the desktop's user cannot be found: " + session.error() +
                           "; no shell runs; and this process's user is unknown: " + own.error());
  return own;
}

std::expected<std::wstring, std::string> user_data_folder_sddl(std::string_view user_sid) {
  if (!looks_like_sid(user_sid)) return std::unexpected("\"" + std::string(user_sid) + "\" is not a SID");
  const std::wstring sid = widen(user_sid);
  // O:BA is the owner and D:P cuts inheritance from above; in an entry, A allows, OICI passes it
  // on to files and subfolders, and FA is full access. For S-1-5-18 the last entry reads
  // (A;OICI;FA;;;S-1-5-18).
  return L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + sid + L")";
}

std::expected<std::filesystem::path, std::string> prepare_web_view_data_folder(const std::filesystem::path& root,
                                                                               std::string_view user_sid) {
  const auto sddl = user_data_folder_sddl(user_sid);
  if (!sddl) return std::unexpected("the desktop's user " + sddl.error());
  const std::filesystem::path parent = root / L"webview2";
  if (auto safe = ensure_protected_folder(root, parent); !safe) return std::unexpected(safe.error());

  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &sd, nullptr))
    return std::unexpected("the data folder's access list is refused: " + os_error_text(GetLastError()));
  const LocalBlock owned(sd);
  const std::filesystem::path folder = parent / widen(user_sid);
  // Given at creation, so that the folder does not exist for a moment with the list inherited from
  // its parent. It points into sd, which owned keeps alive until the function returns.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  if (CreateDirectoryW(folder.c_str(), &attributes)) return folder;
  const DWORD error = GetLastError();
  if (error != ERROR_ALREADY_EXISTS)
    return std::unexpected("cannot create " + narrow(folder.wstring()) + ": " + os_error_text(error));
  // ERROR_ALREADY_EXISTS is also the answer when a file or a link has the name, hence the look at
  // what is there.
  if (auto plain = check_plain_folder(folder); !plain)
    return std::unexpected("refusing the data folder " + narrow(folder.wstring()) + ": " + plain.error());
  return folder;
}

}  // namespace nimbra::platform
