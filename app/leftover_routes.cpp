/*
 * Clears up at start-up after a run that died, giving back its routes and ending its children. The
 * one public function is a chain of early returns: folders first, then the record file, its owner
 * and elevation, and routes are touched only once all of these have passed. The record's root and
 * path go into the shared state as soon as the folders are checked, and are cleared again on the
 * two exits that leave the record for another run. What goes wrong is written to the journal, not
 * returned to the caller.
 */
#include "app/leftover_routes.h"

#include "core/log_journal.h"
#include "netconfig/powershell.h"
#include "netconfig/restore_routes.h"
#include "netconfig/route_record_file.h"
#include "platform/file_io.h"
#include "platform/process_lifetime.h"
#include "platform/protected_folders.h"
#include "stack/payload_files.h"

namespace nimbra {
namespace {

namespace fs = std::filesystem;

void log_system(const AppState& state, std::string_view text) { push_log(state, "system", text); }

// Both fields change under one hold of the lock, so another holder never sees a new root with an
// old file. If the lock cannot be had, both keep their values.
void set_record_file(const AppState& state, const fs::path& root, const fs::path& path) {
  if (auto guard = state.lock()) {
    (*guard)->route_record_root = root;
    (*guard)->route_record_file = path;
  }
}

// Moving the file frees its path for this run's own record and keeps the old content for
// inspection. Either way one journal line tells the outcome.
void keep_aside(const AppState& state, const fs::path& path, const fs::path& aside, const std::string& why) {
  std::string line = "Route record left by an earlier run is unreadable (" + why + ")";
  if (auto moved = platform::rename_file_replacing(path, aside))
    line += "; kept as " + platform::path_text(aside);
  else
    line += "; it could not be kept aside: " + moved.error();
  log_system(state, line);
}

// The writer of the record is still running: the same ID running the same program. This
// process itself does not count: it has written nothing yet.
bool owner_still_runs(const RecordedProcess& owner) {
  if (owner.pid == 0 || owner.image.empty() || owner.pid == platform::current_process_id()) return false;
  // A process ID can be reused, so the ID alone proves nothing: if the recorded 4312 now belongs
  // to another program, the image paths differ and the record counts as left behind. An image that
  // cannot be read counts the same way.
  auto image = platform::process_image_path(owner.pid);
  return image && platform::path_text(*image) == owner.image;
}

// The runtime copy that a child of this label runs, as this program lays it out; none for a label
// that is not one of the stack's programs.
std::optional<fs::path> own_runtime_program(const AppHandle& app, const std::string& label) {
  // The label comes from the record and becomes part of a path, so only these two fixed names get
  // through; "tavrel" gives tavrel/tavrel.exe under the runtime folder.
  if (label != "tavrel" && label != "tun2socks") return std::nullopt;
  auto runtime = runtime_dir(app);
  if (!runtime) return std::nullopt;
  return *runtime / label / (label + ".exe");
}

std::string end_leftover_children(const AppHandle& app, const std::vector<RecordedProcess>& children) {
  std::string ended;
  for (const auto& child : children) {
    auto program = own_runtime_program(app, child.label);
    if (!program) continue;
    auto result = platform::end_process_if_image(child.pid, *program);
    const std::string who = child.label + " (pid=" + std::to_string(child.pid) + ")";
    // An error and a process that was ended each add a part; a false result adds nothing. With the
    // first child ended and the second failing, the text reads "ended tavrel (pid=812), could not
    // end tun2socks (pid=813): " and then the error.
    if (!result)
      ended += (ended.empty() ? "" : ", ") + std::string("could not end ") + who + ": " + result.error();
    else if (*result)
      ended += (ended.empty() ? "ended " : ", ended ") + who;
  }
  return ended.empty() ? std::string("none of its children was still running") : ended;
}

}  // namespace

void give_back_leftover_routes(const AppState& state, const AppHandle& app, const std::function<bool()>& is_elevated) {
  if (!app.protected_dir) return;
  auto place = protected_place(app);
  if (!place) return log_system(state, "cannot look for routes left by an earlier run: " + place.error());
  // A root someone else made first (ProgramData lets every user) is moved aside before anything in
  // it is read, a planted route record included.
  auto taken = platform::take_back_protected_root(place->root);
  if (!taken) return log_system(state, "cannot look for routes left by an earlier run: " + taken.error());
  if (*taken)
    log_system(state, "The folder " + platform::path_text(place->root) + " was not made by this program (" +
                          (*taken)->reason + "); it was moved aside to " + platform::path_text((*taken)->aside) +
                          " with all it held, none of which is used, and made anew");
  if (auto safe = platform::ensure_protected_folder(place->root, place->account); !safe)
    return log_system(state, "cannot look for routes left by an earlier run: " + safe.error());
  const fs::path path = place->account / ROUTE_RECORD_FILE_NAME;
  // Set before the look for an old record, so that a start that finds none still knows where to
  // keep its own.
  set_record_file(state, place->root, path);
  if (!platform::file_attributes_readable(path)) return;

  const fs::path aside = place->account / UNREADABLE_ROUTE_RECORD_FILE_NAME;
  auto text = platform::read_whole_file(path);
  if (!text) return keep_aside(state, path, aside, text.error());
  auto record = decode_route_record(*text);
  if (!record) return keep_aside(state, path, aside, record.error());

  if (owner_still_runs(record->owner)) {
    set_record_file(state, {}, {});
    return log_system(state, "Route record belongs to a run that is still going (pid=" +
                                 std::to_string(record->owner.pid) + "); left alone");
  }
  if (!(is_elevated ? is_elevated() : is_running_as_admin())) {
    // Without a path in the state, this run cannot write its own record over the one that has to
    // wait.
    set_record_file(state, {}, {});
    return log_system(state, "Routes left by an earlier run are kept for an elevated start: this program is not "
                             "elevated, so it cannot give them back");
  }

  const std::string adapter = record->routes.adapter_name;
  const std::size_t bypass_count = record->routes.bypass_ips.size();
  const bool all_ran = restore_recorded_routes(state, record->routes);
  // Dropped only after every script ran, since the record is what a later start needs to try
  // again. The children are ended in both cases.
  if (all_ran) drop_route_record(state);
  const std::string children = end_leftover_children(app, record->children);
  log_system(state, "Gave back what an earlier run left behind: routes of adapter " + adapter + " with " +
                        std::to_string(bypass_count) + " bypass routes; " + children +
                        (all_ran ? "" : "; some scripts could not run, so the record is kept for the next start"));
}

}  // namespace nimbra
