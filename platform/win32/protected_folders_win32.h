// The Windows folder check's judgement of an access list, on its own so that a test can hand it
// lists that Wine cannot store on a folder.
#pragma once
#include <windows.h>

#include <expected>
#include <functional>
#include <string>

namespace nimbra::platform {

// Why the list lets someone other than those `may_change` accepts write, delete or change the
// access list or owner of what it guards, if it does. Entries only for what is created below are
// skipped; denials only take rights away; allow entries are judged by mask and SID; an entry of
// any other kind (object, compound, or unknown) is refused, since what it grants cannot be told.
// No list at all grants everyone everything.
std::expected<void, std::string> check_folder_access_list(const ACL* dacl, const std::function<bool(PSID)>& may_change);

}  // namespace nimbra::platform
