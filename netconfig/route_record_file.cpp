/*
 * Keeps a JSON copy of the routes in force, together with the owning process and its children, so
 * that a later start can undo what a dead run left. A record is made from live data, encoded and
 * written by the keep function; the drop function deletes it. Decoding is the strict way back: it
 * checks each field it uses, because the values end up in PowerShell scripts. The file's place
 * comes from the shared state, and failures to write or delete are logged rather than returned, so
 * they do not stop the caller.
 */
#include "netconfig/route_record_file.h"

#include <limits>

#include "core/json.h"
#include "core/log_journal.h"
#include "core/text.h"
#include "netconfig/discovery.h"
#include "netconfig/ipv4_text.h"
#include "platform/file_io.h"
#include "platform/process_lifetime.h"
#include "platform/protected_folders.h"

namespace nimbra {
namespace {

Json process_json(const RecordedProcess& p) { return Json{{"label", p.label}, {"pid", p.pid}, {"image", p.image}}; }

// Negative numbers, fractions and quoted digits are refused by the type test. The value is read as
// 64 bits before the range test, so 4294967296 is an error instead of wrapping to index 0.
std::expected<std::uint32_t, std::string> read_u32(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::unexpected(std::string("`") + key + "` is not an unsigned number");
  const auto value = it->get<std::uint64_t>();
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(std::string("`") + key + "` is out of range");
  return static_cast<std::uint32_t>(value);
}

// An empty text is accepted here; a caller that needs more has to check it.
std::expected<std::string, std::string> read_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::unexpected(std::string("`") + key + "` is not a text");
  return it->get<std::string>();
}

// The first bad field ends the reading. Its message names the field but not which process held it.
std::expected<RecordedProcess, std::string> read_process(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("a process is not an object"));
  auto label = read_text(value, "label");
  if (!label) return std::unexpected(label.error());
  auto pid = read_u32(value, "pid");
  if (!pid) return std::unexpected(pid.error());
  auto image = read_text(value, "image");
  if (!image) return std::unexpected(image.error());
  return RecordedProcess{*label, *pid, *image};
}

}  // namespace

// The keys must stay the same as those the decoder looks up: it requires all of them, and a
// renamed key would make records already on disk unreadable.
std::string encode_route_record(const RouteRecordFile& record) {
  // Made an array explicitly, because a default Json is null: a record without children would then
  // hold null, and the decoder would refuse it as not a list.
  Json children = Json::array();
  for (const auto& child : record.children) children.push_back(process_json(child));
  const Json out{
      {"adapter_name", record.routes.adapter_name},
      {"adapter_if_index", record.routes.adapter_if_index},
      {"gateway", record.routes.gateway},
      {"gateway_if_index", record.routes.gateway_if_index},
      {"bypass_ips", record.routes.bypass_ips},
      {"owner", process_json(record.owner)},
      {"children", children},
  };
  return out.dump(2) + "\n";
}

// All or nothing: the first defect returns its reason and no partly filled record gets out.
// Unknown keys are ignored.
std::expected<RouteRecordFile, std::string> decode_route_record(std::string_view text) {
  Json in;
  // The parser reports bad input by throwing; the exception is turned into an error value here, so
  // callers have one way of failing to handle.
  try {
    in = Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return std::unexpected("not JSON: " + shorten_parser_message(e.what()));
  }
  if (!in.is_object()) return std::unexpected(std::string("not a JSON object"));
  RouteRecordFile record;
  auto adapter = read_text(in, "adapter_name");
  if (!adapter) return std::unexpected(adapter.error());
  // The name goes into the restoration's scripts: the same bound as the answer it came from.
  if (utf16_length(*adapter) > MAX_ADAPTER_NAME_UNITS)
    return std::unexpected("`adapter_name` is longer than " + std::to_string(MAX_ADAPTER_NAME_UNITS) + " characters");
  auto adapter_index = read_u32(in, "adapter_if_index");
  if (!adapter_index) return std::unexpected(adapter_index.error());
  auto gateway = read_text(in, "gateway");
  if (!gateway) return std::unexpected(gateway.error());
  if (!is_dotted_ipv4(*gateway)) return std::unexpected("`gateway` is not an IPv4 address: " + quote_input(*gateway));
  auto gateway_index = read_u32(in, "gateway_if_index");
  if (!gateway_index) return std::unexpected(gateway_index.error());
  // The bypass list starts empty and is filled below, once each entry has passed its check.
  record.routes = WintunRoutes{*adapter, *adapter_index, *gateway, *gateway_index, {}};

  auto ips = in.find("bypass_ips");
  if (ips == in.end() || !ips->is_array()) return std::unexpected(std::string("`bypass_ips` is not a list"));
  // One bad entry rejects the whole record instead of being skipped. An empty list is valid and
  // means there are no bypass routes to remove.
  for (const auto& ip : *ips) {
    if (!ip.is_string() || !is_dotted_ipv4(ip.get<std::string>()))
      return std::unexpected(std::string("`bypass_ips` holds something other than an IPv4 address"));
    record.routes.bypass_ips.push_back(ip.get<std::string>());
  }

  auto owner = in.find("owner");
  if (owner == in.end()) return std::unexpected(std::string("`owner` is missing"));
  auto owner_process = read_process(*owner);
  if (!owner_process) return std::unexpected(owner_process.error());
  record.owner = *owner_process;

  auto children = in.find("children");
  if (children == in.end() || !children->is_array()) return std::unexpected(std::string("`children` is not a list"));
  for (const auto& child : *children) {
    auto process = read_process(child);
    if (!process) return std::unexpected(process.error());
    record.children.push_back(*process);
  }
  return record;
}

// Call this while the children still run, since their image paths are asked from the system at
// this moment.
RouteRecordFile make_route_record(const WintunRoutes& routes, const std::vector<ChildToRecord>& children) {
  // Windows can give a pid to a new process after the old one ends, so the image is stored beside
  // it. When the system does not tell the path, the fallback stands in; for the owner that is an
  // empty path.
  auto image_now = [](std::uint32_t pid, const std::filesystem::path& fallback) {
    auto image = platform::process_image_path(pid);
    return platform::path_text(image ? *image : fallback);
  };
  RouteRecordFile record;
  record.routes = routes;
  const std::uint32_t own = platform::current_process_id();
  record.owner = RecordedProcess{"owner", own, image_now(own, {})};
  for (const auto& child : children)
    record.children.push_back(RecordedProcess{child.label, child.pid, image_now(child.pid, child.fallback_image)});
  return record;
}

namespace {

struct RecordPlace {
  std::filesystem::path root;
  std::filesystem::path file;
};

// Copies both paths under the lock and releases it on return, so the slow file work in the callers
// runs without it. If the lock cannot be had, both paths are empty, which the callers treat as
// having no record file.
RecordPlace record_place(const AppState& state) {
  auto guard = state.lock();
  if (!guard) return {};
  return {(*guard)->route_record_root, (*guard)->route_record_file};
}

}  // namespace

void keep_route_record(const AppState& state, const RouteRecordFile& record) {
  const auto place = record_place(state);
  if (place.file.empty()) return;
  // The folder comes before the file: if its protection cannot be ensured, nothing is written and
  // an earlier record, if there is one, stays as it was.
  if (auto safe = platform::ensure_protected_folder(place.root, place.file.parent_path()); !safe)
    return push_log(state, "system", "cannot keep the route record " + platform::path_text(place.file) + ": " + safe.error());
  if (auto written = platform::replace_file_contents(place.file, encode_route_record(record),
                                                      platform::FileReaders::administrators_only);
      !written)
    push_log(state, "system", "cannot keep the route record " + platform::path_text(place.file) + ": " + written.error());
}

// Without a configured file there is nothing to do. If the removal fails, the record stays on disk
// and only the log tells of it.
void drop_route_record(const AppState& state) {
  const auto place = record_place(state);
  if (place.file.empty()) return;
  if (auto removed = platform::remove_file(place.file); !removed)
    push_log(state, "system", "cannot remove the route record " + platform::path_text(place.file) + ": " + removed.error());
}

}  // namespace nimbra
