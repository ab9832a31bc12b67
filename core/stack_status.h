#pragma once
#include "core/app_state.h"
#include "core/records.h"

namespace nimbra {

// The stack as the page sees it. Called with the state lock held; only reads.
// Running: the engine is held, and tun2socks too unless the stack runs in SOCKS-only mode; or a
// child is being started again.
StackStatus current_status(const StateRecord& record);

}  // namespace nimbra
