/*
 * Finds the outside programs in a payload folder, copies them into a protected runtime folder and
 * holds the copies for the caller. Both prepare functions take the same path: make and check the
 * runtime subfolder, search for the payload, copy or fall back to an earlier runtime copy, check
 * the result, then hold it. The folder check must come before the copy, because the hold relies on
 * it instead of comparing contents. Holds are gathered locally and reach the caller only when the
 * whole preparation has succeeded.
 */
#include "stack/payload_files.h"

#include "nimbra/project_dir.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/protected_folders.h"

namespace nimbra {
namespace {

namespace fs = std::filesystem;

// True for a file as well as a folder; where the kind matters, require_file tests it afterwards.
bool path_exists(const fs::path& path) { return platform::file_attributes(path).has_value(); }

std::string shown(const fs::path& path) { return platform::path_text(path); }

}  // namespace

PayloadPlaces system_payload_places() { return program_payload_places(NIMBRA_DEVELOPER_PAYLOAD_PLACES != 0); }

PayloadPlaces program_payload_places(bool developer_places) {
  PayloadPlaces places;
  // Stored as a query, so the path is asked for at each search and not when the places are built.
  places.executable_path = [] { return platform::executable_path(); };
  places.developer_places = developer_places;
  places.installed_only = !places.developer_places;
  // Otherwise current_dir stays empty and project_dir blank, which the searches below take as
  // places to skip.
  if (places.developer_places) {
    places.current_dir = [] { return platform::current_dir(); };
    places.project_dir = fs::path(build::kProjectDir);
  }
  return places;
}

// The order is the priority, since payload_dir takes the first candidate that exists. Without
// developer places there are at most five: three under the resource folder and two beside the
// executable.
std::vector<fs::path> payload_candidates(const fs::path& resource, const PayloadPlaces& places) {
  std::vector<fs::path> candidates{
      resource / "payload",
      resource / "resources" / "payload",
      resource / "src-shell" / "resources" / "payload",
  };
  if (places.executable_path) {
    // A failed query or a path without a parent just drops these places; the ones already listed
    // remain.
    if (auto exe = places.executable_path(); exe && exe->has_parent_path()) {
      const fs::path dir = exe->parent_path();
      candidates.push_back(dir / "payload");
      candidates.push_back(dir / "resources" / "payload");
      // For an executable in C:\app\bin these two lead to C:\app\resources\payload and
      // C:\resources\payload, both outside the program's own folder.
      if (places.developer_places) {
        candidates.push_back(dir / ".." / "resources" / "payload");
        candidates.push_back(dir / ".." / ".." / "resources" / "payload");
      }
    }
  }
  if (places.developer_places && places.current_dir) {
    if (auto cwd = places.current_dir()) {
      candidates.push_back(*cwd / "src-shell" / "resources" / "payload");
      candidates.push_back(*cwd / "resources" / "payload");
      candidates.push_back(*cwd / "payload");
    }
  }
  return candidates;
}

// runtime_subfolder builds its paths under this same folder, so a change of layout has to be made
// in both.
std::expected<fs::path, std::string> runtime_dir(const AppHandle& app) {
  auto place = protected_place(app);
  if (!place) return std::unexpected(place.error());
  return place->account / "payload";
}

namespace {

std::expected<void, std::string> require_install_folder(const fs::path& folder) {
  if (auto checked = platform::check_install_folder(folder); !checked)
    return std::unexpected(shown(folder) + " can be changed without administrator rights (" + checked.error() +
                           "). Install Nimbra VPN with its package, which gives its folder to the administrators.");
  return {};
}

}  // namespace

// Without a resource folder the search fails at once, although some candidates do not depend on
// it.
std::expected<fs::path, std::string> payload_dir(const AppHandle& app, const PayloadPlaces& places) {
  auto resource = app.resource_dir();
  if (!resource) return std::unexpected("resource dir error: " + resource.error());
  for (const auto& candidate : payload_candidates(*resource, places)) {
    if (!path_exists(candidate)) continue;
    if (places.installed_only) {
      // A failed check ends the search with its error and does not move on to the next candidate.
      // The resource folder is checked even when the payload was found elsewhere, such as beside
      // the executable.
      if (auto ok = require_install_folder(*resource); !ok) return std::unexpected(ok.error());
      if (auto ok = require_install_folder(candidate); !ok) return std::unexpected(ok.error());
    }
    return candidate;
  }
  // The project folder comes last, after every candidate has proved absent, and is no part of the
  // list from payload_candidates.
  if (places.developer_places && !places.project_dir.empty()) {
    const fs::path project = places.project_dir / "resources" / "payload";
    if (path_exists(project)) return project;
  }
  return std::unexpected(std::string(PAYLOAD_MISSING));
}

// Tells a missing path from one that exists but is no regular file, such as a folder of that name;
// the label opens either message.
std::expected<fs::path, std::string> require_file(const fs::path& path, std::string_view label) {
  auto attributes = platform::file_attributes(path);
  if (!attributes) return std::unexpected(std::string(label) + " not found: " + shown(path));
  if (!attributes->regular_file) return std::unexpected(std::string(label) + " must be a file: " + shown(path));
  return path;
}

std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) {
  auto copied = platform::copy_file_replacing(from, to);
  if (!copied) return std::unexpected("copy " + shown(from) + " -> " + shown(to) + " failed: " + copied.error());
  return {};
}

namespace {

// runtime folder\{name}, created with its parents, and every folder from the protected root down
// checked, at every start: only then may the elevated program copy into it and run from it.
std::expected<fs::path, std::string> runtime_subfolder(const AppHandle& app, std::string_view name) {
  auto place = protected_place(app);
  if (!place) return std::unexpected(place.error());
  fs::path folder = place->account / "payload" / name;
  // The root is passed along with the folder so that the levels between them are covered too, not
  // just the last one.
  if (auto safe = platform::ensure_protected_folder(place->root, folder); !safe) return std::unexpected(safe.error());
  return folder;
}

// Holds the runtime copy just made from its payload copy. No unelevated program can have changed it
// since: it lies in a protected folder (checked just before the copy), so it is not read back and
// compared, which cost more than the copy itself. The hold keeps it as it is until its child runs.
std::expected<void, std::string> hold_copied(const fs::path& target, std::string_view label, RuntimeHolds& holds) {
  auto held = platform::hold_file(target);
  if (!held) return std::unexpected(std::string(label) + " cannot be held: " + shown(target) + ": " + held.error());
  holds.files.push_back(std::move(*held));
  return {};
}

// Holds an earlier runtime copy that has no payload copy to be checked against.
std::expected<void, std::string> hold_unverified(const fs::path& target, std::string_view label, RuntimeHolds& holds) {
  auto held = platform::hold_file(target);
  if (!held) return std::unexpected(std::string(label) + " cannot be held: " + shown(target) + ": " + held.error());
  holds.files.push_back(std::move(*held));
  holds.unverified.push_back(target);
  return {};
}

// Without a caller's list the holds stay in `mine` and end with it. With one they are appended, so
// a single RuntimeHolds can collect the engine's files and those of tun2socks.
void hand_over(RuntimeHolds& mine, RuntimeHolds* caller) {
  if (!caller) return;
  for (auto& file : mine.files) caller->files.push_back(std::move(file));
  for (auto& path : mine.unverified) caller->unverified.push_back(std::move(path));
}

}  // namespace

std::expected<fs::path, std::string> prepare_engine_runtime(const AppHandle& app, const PayloadPlaces& places,
                                                            RuntimeHolds* holds) {
  auto folder = runtime_subfolder(app, "tavrel");
  if (!folder) return std::unexpected(folder.error());
  const fs::path target = *folder / "tavrel.exe";

  // The payload search runs even when a runtime copy exists: no payload folder is an error.
  auto payload = payload_dir(app, places);
  if (!payload) return std::unexpected(payload.error());
  const fs::path source = *payload / "tavrel" / "tavrel.exe";

  // Local until the end: if a later step fails, the destructor lets go and the caller's list is
  // unchanged.
  RuntimeHolds mine;
  // A payload folder without the engine is accepted as long as an earlier start left a runtime
  // copy. That copy is then listed as unverified; with neither file present, the error names both
  // paths.
  if (!path_exists(source)) {
    if (!path_exists(target))
      return std::unexpected("tavrel.exe not found in payload (" + shown(source) + ") and runtime (" +
                             shown(target) + ")");
    if (auto r = require_file(target, "Runtime tavrel.exe"); !r) return r;
    if (auto h = hold_unverified(target, "Runtime tavrel.exe", mine); !h) return std::unexpected(h.error());
    hand_over(mine, holds);
    return target;
  }
  if (auto s = require_file(source, "Embedded tavrel.exe"); !s) return s;
  // Qualified on purpose: the path arguments also bring in std::filesystem::copy_file, whose
  // two-path overload has the same parameters, so a plain call would be ambiguous.
  if (auto c = nimbra::copy_file(source, target); !c) return std::unexpected(c.error());
  // The target is checked again after the copy, so the path answered named a regular file at this
  // point.
  if (auto r = require_file(target, "Runtime tavrel.exe"); !r) return r;
  if (auto h = hold_copied(target, "Runtime tavrel.exe", mine); !h) return std::unexpected(h.error());
  hand_over(mine, holds);
  return target;
}

std::expected<Tun2socksRuntime, std::string> prepare_tun2socks_runtime(const AppHandle& app,
                                                                       const PayloadPlaces& places,
                                                                       RuntimeHolds* holds) {
  auto folder = runtime_subfolder(app, "tun2socks");
  if (!folder) return std::unexpected(folder.error());
  const fs::path target_exe = *folder / "tun2socks.exe";
  const fs::path target_dll = *folder / "wintun.dll";

  auto payload = payload_dir(app, places);
  if (!payload) return std::unexpected(payload.error());
  const fs::path source_exe = *payload / "tun2socks" / "tun2socks.exe";
  const fs::path source_dll = *payload / "tun2socks" / "wintun.dll";

  // The two belong together: copied only as a pair, else the runtime pair stays as it is.
  const bool copied = path_exists(source_exe) && path_exists(source_dll);
  if (copied) {
    if (auto r = require_file(source_exe, "Embedded tun2socks.exe"); !r) return std::unexpected(r.error());
    if (auto r = require_file(source_dll, "Embedded wintun.dll"); !r) return std::unexpected(r.error());
    if (auto c = nimbra::copy_file(source_exe, target_exe); !c) return std::unexpected(c.error());
    if (auto c = nimbra::copy_file(source_dll, target_dll); !c) return std::unexpected(c.error());
  }
  // Runs on both ways. After a skipped copy this is where a missing runtime file is found, with an
  // error such as "Runtime wintun.dll not found: " and its path.
  if (auto r = require_file(target_exe, "Runtime tun2socks.exe"); !r) return std::unexpected(r.error());
  if (auto r = require_file(target_dll, "Runtime wintun.dll"); !r) return std::unexpected(r.error());
  RuntimeHolds mine;
  // The pair shares one fate here as well: both files are held as fresh copies, or both are listed
  // as unverified, even if the payload had one of them.
  if (copied) {
    if (auto h = hold_copied(target_exe, "Runtime tun2socks.exe", mine); !h) return std::unexpected(h.error());
    if (auto h = hold_copied(target_dll, "Runtime wintun.dll", mine); !h) return std::unexpected(h.error());
  } else {
    if (auto h = hold_unverified(target_exe, "Runtime tun2socks.exe", mine); !h) return std::unexpected(h.error());
    if (auto h = hold_unverified(target_dll, "Runtime wintun.dll", mine); !h) return std::unexpected(h.error());
  }
  // Handed over only once both holds succeeded, so a caller never receives the executable's hold
  // without the one on wintun.dll.
  hand_over(mine, holds);
  return Tun2socksRuntime{.executable = target_exe, .folder = *folder};
}

}  // namespace nimbra
