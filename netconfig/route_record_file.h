// The route slot's copy on disk. The routes a Wintun start changes live in the state while the
// program runs; should the program die before giving them back, this small file in the account's
// protected folder (only administrators can change it: the elevated program acts on what it says)
// still says what to give back, and which children were running then. It is written with an atomic
// replace before each step of the route configuration, covering what that step will change, and
// removed once a restoration has run every script; the next start of either program finds one left
// behind only after a crash (or a restoration that could not run).
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/state_records.h"

namespace nimbra {

inline constexpr std::string_view ROUTE_RECORD_FILE_NAME = "wintun-routes.json";
// An unreadable record is kept aside under this name, for a person to look at.
inline constexpr std::string_view UNREADABLE_ROUTE_RECORD_FILE_NAME = "wintun-routes.unreadable.json";

// A process that was running when the record was written: its ID and the program it ran, so that a
// later start can tell it from a stranger that took over the ID.
struct RecordedProcess {
  std::string label;  // "tavrel", "tun2socks", or "owner" for the program that wrote the record
  std::uint32_t pid = 0;
  std::string image;  // full path of its program, as the system reports it

  bool operator==(const RecordedProcess&) const = default;
};

struct RouteRecordFile {
  WintunRoutes routes;
  RecordedProcess owner;                  // the program that wrote it
  std::vector<RecordedProcess> children;  // in stop order: tun2socks first, then the engine

  bool operator==(const RouteRecordFile&) const = default;
};

std::string encode_route_record(const RouteRecordFile& record);
// Strict: every field present with its type, dotted IPv4 addresses, nothing else; else why not.
std::expected<RouteRecordFile, std::string> decode_route_record(std::string_view text);

// The record of `routes` with this program as owner and the given children, each with the image
// the system reports for it now (or `fallback_image` when it cannot tell).
struct ChildToRecord {
  std::string label;
  std::uint32_t pid = 0;
  std::filesystem::path fallback_image;
};
RouteRecordFile make_route_record(const WintunRoutes& routes, const std::vector<ChildToRecord>& children);

// Writes the record where the state says, with an atomic replace, after checking every folder from
// the protected root down to it. Nothing when the state names no file. A failure is written to the
// journal and is not the start's failure: the routes are in the state and a normal stop gives them
// back all the same.
void keep_route_record(const AppState& state, const RouteRecordFile& record);

// Removes the file the state names, once the routes it describes have been given back.
void drop_route_record(const AppState& state);

}  // namespace nimbra
