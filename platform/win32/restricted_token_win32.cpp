#include "platform/win32/restricted_token_win32.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/win32/os_error.h"

namespace nimbra::platform::win32 {
namespace {

struct OwnedToken {
  HANDLE h = nullptr;
  ~OwnedToken() {
    if (h) CloseHandle(h);
  }
};

std::string token_failed(const char* what, DWORD code) { return std::string(what) + ": " + os_error_text(code); }

}  // namespace

std::expected<HANDLE, std::string> restricted_own_token() {
  OwnedToken own;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT, &own.h))
    return std::unexpected(token_failed("cannot open this program's token", GetLastError()));

  BYTE admins_buffer[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins_buffer;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_buffer, &admins_size))
    return std::unexpected(token_failed("cannot name the Administrators group", GetLastError()));
  SID_AND_ATTRIBUTES deny_only{admins_buffer, 0};

  // Every privilege we hold but change-notify, named as well: Windows ignores the list beside
  // DISABLE_MAX_PRIVILEGE, and an implementation without the flag (Wine's) still removes them.
  DWORD held_size = 0;
  GetTokenInformation(own.h, TokenPrivileges, nullptr, 0, &held_size);
  std::vector<unsigned char> held(held_size ? held_size : sizeof(TOKEN_PRIVILEGES));
  if (!GetTokenInformation(own.h, TokenPrivileges, held.data(), held_size, &held_size))
    return std::unexpected(token_failed("cannot read this program's privileges", GetLastError()));
  LUID change_notify{};
  if (!LookupPrivilegeValueW(nullptr, SE_CHANGE_NOTIFY_NAME, &change_notify))
    return std::unexpected(token_failed("cannot look up the change-notify privilege", GetLastError()));
  const auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(held.data());
  std::vector<LUID_AND_ATTRIBUTES> removed;
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i)
    if (privileges->Privileges[i].Luid.LowPart != change_notify.LowPart ||
        privileges->Privileges[i].Luid.HighPart != change_notify.HighPart)
      removed.push_back({privileges->Privileges[i].Luid, 0});

  // The new handle has the access the old one had: adjusting its defaults below needs
  // TOKEN_ADJUST_DEFAULT on ours.
  OwnedToken restricted;
  if (!CreateRestrictedToken(own.h, DISABLE_MAX_PRIVILEGE, 1, &deny_only, static_cast<DWORD>(removed.size()),
                             removed.empty() ? nullptr : removed.data(), 0, nullptr, &restricted.h))
    return std::unexpected(token_failed("cannot restrict the child's token", GetLastError()));

  // What the child creates (its threads, pipes, events) is its own account's and SYSTEM's:
  // the elevated token's default DACL names only Administrators, whom the child now matches only
  // to be denied. With the account granted everything, whoever the owner of a new object is
  // matters not. The integrity label keeps medium-integrity processes out all the same.
  DWORD user_size = 0;
  GetTokenInformation(restricted.h, TokenUser, nullptr, 0, &user_size);
  std::vector<unsigned char> user(user_size ? user_size : 1);
  if (!GetTokenInformation(restricted.h, TokenUser, user.data(), user_size, &user_size))
    return std::unexpected(token_failed("cannot read the child's account", GetLastError()));
  PSID account = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  BYTE system_buffer[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system_buffer;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_buffer, &system_size))
    return std::unexpected(token_failed("cannot name the system account", GetLastError()));
  const DWORD acl_size = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE);
  auto acl_storage = std::make_unique<std::uint64_t[]>(acl_size / sizeof(std::uint64_t) + 1);
  auto* acl = reinterpret_cast<PACL>(acl_storage.get());
  if (!InitializeAcl(acl, acl_size, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, account) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system_buffer))
    return std::unexpected(token_failed("cannot build the child's default DACL", GetLastError()));
  TOKEN_DEFAULT_DACL default_dacl{acl};
  if (!SetTokenInformation(restricted.h, TokenDefaultDacl, &default_dacl, sizeof default_dacl))
    return std::unexpected(token_failed("cannot set the child's default DACL", GetLastError()));
  return std::exchange(restricted.h, nullptr);
}

}  // namespace nimbra::platform::win32
