#include "stack/stop_mark.h"

namespace nimbra {

StopMark::StopMark(AppState state, StateRecord& record) : state_(std::move(state)) { ++record.stops_in_progress; }

StopMark::~StopMark() {
  // With the lock poisoned the count stays; a waiting start then ends with the poisoned answer.
  if (auto guard = state_.lock()) --(*guard)->stops_in_progress;
  state_.notify_changed();
}

}  // namespace nimbra
