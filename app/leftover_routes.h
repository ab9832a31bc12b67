// Start-up of either program (the window and nimbra-invoke), before any command is taken: gives
// back what an earlier run left behind when it died with its Wintun routes in place, and tells
// the state where this run keeps its own route record.
#pragma once
#include <functional>

#include "core/app_handle.h"
#include "core/app_state.h"

namespace nimbra {

// Never fails and never stops the start: whatever goes wrong is one journal line. The record lives
// in the account's protected folder; every folder on the way is checked before it is read.
// - A protected root that fails the check (someone else made it first) is first moved aside with all
//   it holds (platform::take_back_protected_root), and the journal says where: "The folder {root}
//   was not made by this program ({reason}); it was moved aside to {aside} with all it held, none of
//   which is used, and made anew". Nothing in it is read.
// - No record file: nothing happens, nothing is written.
// - A record that cannot be read or understood is renamed to UNREADABLE_ROUTE_RECORD_FILE_NAME
//   (replacing an older one) and the journal says why.
// - A record whose writer still runs (same ID, same program) belongs to that run: left alone, and
//   this run keeps no record of its own so that it never overwrites it.
// - Without elevation (`is_elevated`, the product's administrator check by default) nothing can be
//   given back: the record is left for an elevated start, and the journal says so.
// - Otherwise the routes are given back (restore_recorded_routes), the record is removed if every
//   script ran, a recorded child is ended only while its process runs this program's own runtime
//   copy (the path computed here, never one read from the record), and one line says what was done.
void give_back_leftover_routes(const AppState& state, const AppHandle& app,
                               const std::function<bool()>& is_elevated = {});

}  // namespace nimbra
