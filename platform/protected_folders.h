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
#include <string>
#include <string_view>

namespace nimbra::platform {

// The first folder of the program's own among the machine's protected places (not created here).
std::expected<std::filesystem::path, std::string> protected_app_root(std::string_view identifier);

// This account's name for its own folder below the root: its SID on Windows, its user ID in decimal
// on Linux. The runtime copies and the route record are kept per account.
std::expected<std::string, std::string> account_folder_name();

// Creates what is missing of `folder` from `root` down (root included, `folder` below or equal to
// root), each new folder protected as above, then checks every folder from root down to `folder`:
// - a real folder, not a link, junction or other reparse point;
// - owned by Administrators or SYSTEM (Linux: by this process's user);
// - granting write, delete or a change of its access list or owner to nobody else
//   (Linux: not writable by group or others).
// Errors: "cannot create {folder}: {error}" when a folder cannot be made, and
// "refusing folder {folder}: {reason}; remove it so that the program can create it anew" for a
// folder that fails the check; either names the folder.
std::expected<void, std::string> ensure_protected_folder(const std::filesystem::path& root,
                                                         const std::filesystem::path& folder);

// The checks above on one existing folder, without creating anything; the reason when it fails.
std::expected<void, std::string> check_protected_folder(const std::filesystem::path& folder);

// Whether only administrators can write the folder: the program's own install folder and its payload,
// which a release build runs only from there. Windows: no write, delete or access-list grant to
// anyone but Administrators, SYSTEM and TrustedInstaller (the owner is not judged: the installer
// decides it). Linux: owned by root or this user and not writable by group or others.
std::expected<void, std::string> check_install_folder(const std::filesystem::path& folder);

}  // namespace nimbra::platform
