/*
 * Drains a child's output pipe into the journal on a detached thread. Each piece read passes
 * through OutputLines, which calls the journal sink for every finished line.
 */
#include "stack/output_reader.h"

#include <array>
#include <string>
#include <system_error>
#include <thread>

#include "core/log_journal.h"
#include "stack/output_lines.h"

namespace nimbra {

void read_output_into_journal(const AppState& state, std::string_view label, platform::PipeReader pipe) {
  std::array<char, READER_BUFFER_SIZE> buffer;
  OutputLines lines;
  const LineSink to_journal = [&](std::string line) { push_log(state, label, std::move(line)); };
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n) {
      // finish empties its buffer, so the second call after the loop adds nothing and the partial
      // line stands before the error.
      lines.finish(to_journal);  // what arrived is kept
      push_log(state, label, "read error: " + n.error());
      break;
    }
    // Zero bytes mean the end of the stream.
    if (*n == 0) break;
    lines.feed(std::string_view(buffer.data(), *n), to_journal);
  }
  lines.finish(to_journal);
  pipe.close();
}

void start_output_reader(AppState state, std::string_view label, platform::PipeReader pipe) {
  try {
    // The label is copied because the thread can outlive the text behind the view; mutable lets
    // the lambda move its pipe out.
    std::thread([state, label = std::string(label), pipe = std::move(pipe)]() mutable {
      read_output_into_journal(state, label, std::move(pipe));
    }).detach();
  } catch (const std::system_error& e) {
    // No thread: the pipe closes here, and the journal says why this child's output is missing.
    push_log(state, "system", "cannot start output reader for " + std::string(label) + ": " + e.what());
  }
}

}  // namespace nimbra
