// The token a child runs with when it needs no administrator rights: a restricted copy of this
// program's own primary token. The Administrators group stays in it for deny entries only, every
// privilege but the change-notify one (which bypasses traverse checking) is removed, and the
// integrity level is the program's own, so under elevation the child stays a high-integrity process
// that the desktop's medium-integrity processes cannot read or write.
#pragma once
#include <windows.h>

#include <expected>
#include <string>

namespace nimbra::platform::win32 {

// A primary token handle the caller closes; fit for CreateProcessAsUserW without the
// assign-primary-token privilege, being a restricted version of the caller's own.
std::expected<HANDLE, std::string> restricted_own_token();

}  // namespace nimbra::platform::win32
