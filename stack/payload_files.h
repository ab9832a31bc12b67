// The outside programs' files: found in a payload folder shipped with the program, copied into
// the runtime folder under the user's local application data before each start, and run from
// there. Every operation answers a path or one message that the start passes on unchanged.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"

namespace nimbra {

inline constexpr std::string_view PAYLOAD_MISSING =
    "Embedded payload is missing. Put binaries to src-shell/resources/payload and rebuild.";

// Where the payload search looks besides the shell's resource folder. The program uses
// system_payload_places(); tests give their own so the machine's folders cannot interfere.
struct PayloadPlaces {
  FolderQuery executable_path;         // the running program's file; its parent folder is searched
  FolderQuery current_dir;             // the working folder
  std::filesystem::path project_dir;   // the project folder on the build machine (build setting)
};

PayloadPlaces system_payload_places();

// The candidates in search order for resource folder `resource`, the project candidate not included.
// A place whose query fails is left out silently.
std::vector<std::filesystem::path> payload_candidates(const std::filesystem::path& resource,
                                                      const PayloadPlaces& places);

// app data folder\runtime\payload; not created here.
std::expected<std::filesystem::path, std::string> runtime_dir(const AppHandle& app);

// The first candidate that exists (a file of that name counts), else the project candidate.
std::expected<std::filesystem::path, std::string> payload_dir(const AppHandle& app,
                                                              const PayloadPlaces& places = system_payload_places());

// The path itself when it names a plain file (following links).
std::expected<std::filesystem::path, std::string> require_file(const std::filesystem::path& path,
                                                               std::string_view label);

// Copies content and attributes, replacing the target; every call copies.
std::expected<void, std::string> copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Refreshes the runtime copy of the engine; answers the full path to run.
std::expected<std::filesystem::path, std::string> prepare_engine_runtime(
    const AppHandle& app, const PayloadPlaces& places = system_payload_places());

struct Tun2socksRuntime {
  std::filesystem::path executable;  // runtime tun2socks.exe
  std::filesystem::path folder;      // the folder that holds it and wintun.dll; its working folder
};

// Refreshes the runtime copies of tun2socks.exe and wintun.dll (only as a pair).
std::expected<Tun2socksRuntime, std::string> prepare_tun2socks_runtime(
    const AppHandle& app, const PayloadPlaces& places = system_payload_places());

}  // namespace nimbra
