#include "stack/output_reader.h"

#include <array>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "core/log_journal.h"
#include "core/utf8_lossy.h"

namespace nimbra {

void read_output_into_journal(const AppState& state, std::string_view label, platform::PipeReader pipe) {
  std::array<char, READER_BUFFER_SIZE> buffer;
  std::string line;
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n) {
      if (!line.empty()) push_log(state, label, decode_utf8_lossy(line));  // what arrived is kept
      line.clear();
      push_log(state, label, "read error: " + n.error());
      break;
    }
    if (*n == 0) break;
    const char* p = buffer.data();
    const char* end = p + *n;
    while (p < end) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (!lf) {
        line.append(p, end);  // a line longer than the buffer is gathered whole
        break;
      }
      line.append(p, lf + 1);
      push_log(state, label, decode_utf8_lossy(line));
      line.clear();
      p = lf + 1;
    }
  }
  if (!line.empty()) push_log(state, label, decode_utf8_lossy(line));
  pipe.close();
}

void start_output_reader(AppState state, std::string_view label, platform::PipeReader pipe) {
  try {
    std::thread([state, label = std::string(label), pipe = std::move(pipe)]() mutable {
      read_output_into_journal(state, label, std::move(pipe));
    }).detach();
  } catch (const std::system_error& e) {
    // No thread: the pipe closes here, and the journal says why this child's output is missing.
    push_log(state, "system", "cannot start output reader for " + std::string(label) + ": " + e.what());
  }
}

}  // namespace nimbra
