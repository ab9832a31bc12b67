// The mark of a stop that is still acting on what it took out of the slots (restoring routes,
// stopping children). It is set in the same hold of the state lock that empties the slots, and
// a start waits for every mark to clear before its "already running" check (claim_start), so
// the routes a new start makes can never be removed by an older restoration.
#pragma once
#include "core/app_state.h"

namespace nimbra {

class StopMark {
 public:
  // Sets the mark in a record the caller holds locked.
  StopMark(AppState state, StateRecord& record);
  // Clears the mark and wakes waiting starts.
  ~StopMark();
  StopMark(const StopMark&) = delete;
  StopMark& operator=(const StopMark&) = delete;

 private:
  AppState state_;
};

}  // namespace nimbra
