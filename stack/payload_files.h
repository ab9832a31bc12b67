// The outside programs' files: found in a payload folder shipped with the program, copied into
// the runtime folder in the account's protected folder (platform/protected_folders.h) before each
// start, and run from there. Every operation answers a path or one message that the start passes on unchanged.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "platform/files.h"

namespace nimbra {

inline constexpr std::string_view PAYLOAD_MISSING =
    "Embedded payload is missing. Put binaries to src-shell/resources/payload and rebuild.";

// Where the payload search looks besides the shell's resource folder. The program uses
// system_payload_places(); tests give their own so the machine's folders cannot interfere.
// The places above the executable's folder, the working folder and the project folder are for a
// developer's machine only: an elevated program must not run what a user without administrator
// rights could have put there (a folder such as C:\resources\payload, or the working folder).
// They exist only when `developer_places` is set; the build setting
// NIMBRA_DEVELOPER_PAYLOAD_PLACES decides it for the program, and a release build turns it off,
// so that it searches only beside its executable.
// A release build also runs the payload only while the program's folder and the payload folder are
// ones that only administrators can change (`installed_only`): an exe copied into a user's folder
// next to a payload of that user's choosing must not run it elevated.
struct PayloadPlaces {
  FolderQuery executable_path;         // the running program's file; its parent folder is searched
  FolderQuery current_dir;             // the working folder (developer places only)
  std::filesystem::path project_dir;   // the project folder on the build machine (developer places only)
  bool developer_places = true;
  bool installed_only = false;
};

PayloadPlaces system_payload_places();
// The program's places for either build setting; system_payload_places() is the one of this build.
PayloadPlaces program_payload_places(bool developer_places);

// The candidates in search order for resource folder `resource`, the project candidate not included.
// A place whose query fails is left out silently.
std::vector<std::filesystem::path> payload_candidates(const std::filesystem::path& resource,
                                                      const PayloadPlaces& places);

// app data folder\runtime\payload; not created here.
std::expected<std::filesystem::path, std::string> runtime_dir(const AppHandle& app);

// The first candidate that exists (a file of that name counts), else the project candidate. With
// `installed_only`, the resource folder and the payload folder found must pass
// platform::check_install_folder, else "{folder} can be changed without administrator rights
// ({reason}). Install Nimbra VPN with its package, which gives its folder to the administrators."
std::expected<std::filesystem::path, std::string> payload_dir(const AppHandle& app,
                                                              const PayloadPlaces& places = system_payload_places());

// The path itself when it names a plain file (following links).
std::expected<std::filesystem::path, std::string> require_file(const std::filesystem::path& path,
                                                               std::string_view label);

// Copies content and attributes, replacing the target; every call copies.
std::expected<void, std::string> copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The runtime folder is one that only administrators can change, checked before each copy. Each
// runtime copy that a preparation answers is also held (platform::hold_file: on Windows nobody can
// write, replace or delete it) from the moment it has been copied until the caller lets go: after the
// child has started (wintun.dll: after tun2socks has loaded it). A copy used because the payload lacks
// the file is held too, but no payload copy vouched for it: it is listed as unverified, and the start
// says so in the journal.
struct RuntimeHolds {
  std::vector<platform::HeldFile> files;
  std::vector<std::filesystem::path> unverified;
};

// Refreshes the runtime copy of the engine; answers the full path to run. With `holds`, the
// hold on the copy passes to the caller; without, it ends on return.
std::expected<std::filesystem::path, std::string> prepare_engine_runtime(
    const AppHandle& app, const PayloadPlaces& places = system_payload_places(), RuntimeHolds* holds = nullptr);

struct Tun2socksRuntime {
  std::filesystem::path executable;  // runtime tun2socks.exe
  std::filesystem::path folder;      // the folder that holds it and wintun.dll; its working folder
};

// Refreshes the runtime copies of tun2socks.exe and wintun.dll (only as a pair).
std::expected<Tun2socksRuntime, std::string> prepare_tun2socks_runtime(
    const AppHandle& app, const PayloadPlaces& places = system_payload_places(), RuntimeHolds* holds = nullptr);

}  // namespace nimbra
