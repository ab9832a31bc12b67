#include "app/leftover_routes.h"

#include "core/log_journal.h"
#include "netconfig/restore_routes.h"
#include "netconfig/route_record_file.h"
#include "platform/file_io.h"
#include "platform/process_lifetime.h"

namespace nimbra {
namespace {

namespace fs = std::filesystem;

void log_system(const AppState& state, std::string_view text) { push_log(state, "system", text); }

void set_record_file(const AppState& state, const fs::path& path) {
  if (auto guard = state.lock()) (*guard)->route_record_file = path;
}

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
  auto image = platform::process_image_path(owner.pid);
  return image && platform::path_text(*image) == owner.image;
}

// Only the stack's own programs are ever ended: the record lies in a folder that the user's
// unelevated programs can write, so it must not be able to name any other program to end.
bool is_stack_program(const RecordedProcess& child) {
  if (child.label != "tavrel" && child.label != "tun2socks") return false;
  return fs::path(child.image).filename() == fs::path(child.label + ".exe");
}

}  // namespace

void give_back_leftover_routes(const AppState& state, const AppHandle& app) {
  if (!app.app_data_dir) return;
  auto data = app.app_data_dir();
  if (!data) {
    log_system(state, "cannot look for routes left by an earlier run: app data dir error: " + data.error());
    return;
  }
  const fs::path path = *data / ROUTE_RECORD_FILE_NAME;
  set_record_file(state, path);
  if (!platform::file_attributes_readable(path)) return;

  const fs::path aside = *data / UNREADABLE_ROUTE_RECORD_FILE_NAME;
  auto text = platform::read_whole_file(path);
  if (!text) return keep_aside(state, path, aside, text.error());
  auto record = decode_route_record(*text);
  if (!record) return keep_aside(state, path, aside, record.error());

  if (owner_still_runs(record->owner)) {
    set_record_file(state, {});
    log_system(state, "Route record belongs to a run that is still going (pid=" + std::to_string(record->owner.pid) +
                          "); left alone");
    return;
  }

  const std::string adapter = record->routes.adapter_name;
  const std::size_t bypass_count = record->routes.bypass_ips.size();
  restore_system_routes(state, record->routes);  // removes the file as well

  std::string ended;
  for (const auto& child : record->children) {
    if (!is_stack_program(child)) continue;
    auto result = platform::end_process_if_image(child.pid, fs::path(child.image));
    const std::string who = child.label + " (pid=" + std::to_string(child.pid) + ")";
    if (!result)
      ended += (ended.empty() ? "" : ", ") + std::string("could not end ") + who + ": " + result.error();
    else if (*result)
      ended += (ended.empty() ? "ended " : ", ended ") + who;
  }
  log_system(state, "Gave back what an earlier run left behind: routes of adapter " + adapter + " with " +
                        std::to_string(bypass_count) + " bypass routes; " +
                        (ended.empty() ? std::string("none of its children was still running") : ended));
}

}  // namespace nimbra
