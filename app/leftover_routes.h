// Start-up of either program (the window and nimbra-invoke), before any command is taken: gives
// back what an earlier run left behind when it died with its Wintun routes in place, and tells
// the state where this run keeps its own route record.
#pragma once
#include "core/app_handle.h"
#include "core/app_state.h"

namespace nimbra {

// Never fails and never stops the start: whatever goes wrong is one journal line.
// - No record file: nothing happens, nothing is written.
// - A record that cannot be read or understood is renamed to UNREADABLE_ROUTE_RECORD_FILE_NAME
//   (replacing an older one) and the journal says why.
// - A record whose writer still runs (same ID, same program) belongs to that run: left alone, and
//   this run keeps no record of its own so that it never overwrites it.
// - Otherwise the routes are given back (the normal restoration, which also removes the file), a
//   recorded child that still runs its runtime program is ended, and one line says what was done.
void give_back_leftover_routes(const AppState& state, const AppHandle& app);

}  // namespace nimbra
