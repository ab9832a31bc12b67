// Copies one output stream of a child into the log journal, line by line, under the child's label.
#pragma once
#include <cstddef>
#include <string_view>

#include "core/app_state.h"
#include "platform/process.h"

namespace nimbra {

inline constexpr std::size_t READER_BUFFER_SIZE = 8192;

// Starts a detached thread running read_output_into_journal and returns at once.
void start_output_reader(AppState state, std::string_view label, platform::PipeReader pipe);

// The reader's work, on the calling thread: every line (up to and including its line feed; the
// last one also without) decoded as lossy UTF-8 and handed to push_log, until the stream ends.
// A failed read logs "read error: {error}" and ends the reader. The pipe is closed on return.
void read_output_into_journal(const AppState& state, std::string_view label, platform::PipeReader pipe);

}  // namespace nimbra
