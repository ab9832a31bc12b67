// Folders that only administrators can change. The program runs elevated, and what it runs (the
// runtime copies of the outside programs) and what it acts on at its next start (the route record)
// must not be open to a user's unelevated programs: a junction or a link on the way, a folder that
// such a program pre-created, or a write grant would let it swap what the elevated program uses.
// - Windows: %ProgramData%\{identifier}, each folder created with an explicit, protected access list
//   (SYSTEM and Administrators full control, Users read and execute) and owned by Administrators.
// - Linux: $XDG_STATE_HOME/{identifier} (default ~/.local/state), each folder created 0700; the
//   account that runs the program stands in for the administrators.
// A folder is used only after the check, every time, never on the strength of an earlier one.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::platform {

// The first folder of the program's own among the machine's protected places (not created here).
std::expected<std::filesystem::path, std::string> protected_app_root(std::string_view identifier);

// This account's name for its own folder below the root: its SID on Windows, its user ID in decimal
// on Linux. The runtime copies and the route record are kept per account.
std::expected<std::string, std::string> account_folder_name();

// Whether this process may create the protected folders or take one back. Windows: only with an
// elevated token (the thread's, when it impersonates): without one a folder made in ProgramData
// would be the user's, and the program would refuse it at every later start. Linux: always (the
// account stands in for the administrators). The reason when it may not: "administrator rights
// are needed".
std::expected<void, std::string> protected_folder_rights();

// Creates what is missing of `folder` from `root` down (root included, `folder` below or equal to
// root), each new folder protected as above, then checks every folder from root down to `folder`:
// - a real folder, not a link, junction or other reparse point;
// - owned by Administrators or SYSTEM (Linux: by this process's user);
// - granting write, delete or a change of its access list or owner to nobody else
//   (Linux: not writable by group or others).
// - on Windows, every access entry is one of the kinds judged here (allow and deny, plain or
//   with a callback); any other kind is refused, since what it grants cannot be told.
// Nothing is created without protected_folder_rights(): "cannot create {folder}: administrator
// rights are needed".
// Errors: "cannot create {folder}: {error}" when a folder cannot be made, and
// "refusing folder {folder}: {reason}; remove it so that the program can create it anew" for a
// folder that fails the check; either names the folder.
std::expected<void, std::string> ensure_protected_folder(const std::filesystem::path& root,
                                                         const std::filesystem::path& folder);

// The checks above on one existing folder, without creating anything; the reason when it fails.
std::expected<void, std::string> check_protected_folder(const std::filesystem::path& folder);

// Takes the root back when it exists and fails the checks: ProgramData lets every user create
// folders, so a user could make it first, with that user's rights on it, and block every start.
// The folder is renamed aside, beside itself ({root}.foreign-{UTC time}), with whatever it holds:
// nothing in it is trusted or opened, and a handle its maker still holds keeps pointing at the
// renamed folder, never at the new root. The caller then creates the root anew and says so in the
// journal. Where the root went and why, when it was moved; none when there is no root or it passes.
// Errors (the root stays as it was): "the folder {root} is not one this program made ({reason}),
// and it cannot be moved aside: {error}" (administrator rights are needed, or its maker holds it open).
struct TakenBackRoot {
  std::filesystem::path aside;
  std::string reason;  // what the check found
};
std::expected<std::optional<TakenBackRoot>, std::string> take_back_protected_root(const std::filesystem::path& root);

// Whether only administrators can write the folder: the program's own install folder and its payload,
// which a release build runs only from there. Windows: owned by TrustedInstaller, Administrators or
// SYSTEM (an owner may always change the access list), and no write, delete or access-list grant to
// anyone but those three; access entries of other kinds are refused as above. Linux: owned by root
// or this user and not writable by group or others.
std::expected<void, std::string> check_install_folder(const std::filesystem::path& folder);

}  // namespace nimbra::platform
