#include "stack/output_lines.h"

#include <cstring>

#include "core/utf8_lossy.h"

namespace nimbra {

void OutputLines::feed(std::string_view piece, const LineSink& sink) {
  const char* p = piece.data();
  const char* end = p + piece.size();
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!lf) {
      line_.append(p, end);
      return;
    }
    line_.append(p, lf + 1);
    sink(decode_utf8_lossy(line_));
    line_.clear();
    p = lf + 1;
  }
}

void OutputLines::finish(const LineSink& sink) {
  if (!line_.empty()) sink(decode_utf8_lossy(line_));  // the last line, also without a line feed
  line_.clear();
}

}  // namespace nimbra
