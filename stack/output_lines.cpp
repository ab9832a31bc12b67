#include "stack/output_lines.h"

#include <algorithm>

#include "core/utf8_lossy.h"

namespace nimbra {

OutputLines::OutputLines(std::size_t max_line_bytes) : max_line_bytes_(std::max<std::size_t>(max_line_bytes, 4)) {}

void OutputLines::feed(std::string_view piece, const LineSink& sink) {
  while (!piece.empty()) {
    // Look for the line feed only as far as the line may still grow, so a part is cut at the same
    // byte wherever the pieces were cut.
    const std::string_view window = piece.substr(0, max_line_bytes_ - line_.size());
    const std::size_t lf = window.find('\n');
    const std::size_t taken = lf == std::string_view::npos ? window.size() : lf + 1;
    line_.append(window.substr(0, taken));
    piece.remove_prefix(taken);
    if (lf != std::string_view::npos) {
      sink(decode_utf8_lossy(line_));
      line_.clear();
    } else if (line_.size() == max_line_bytes_) {
      // Full without a line feed: pass on what decodes the same whatever follows, keep the rest
      // (at most three bytes of a character not yet whole).
      const std::size_t settled = utf8_lossy_settled_length(line_);
      sink(decode_utf8_lossy(std::string_view(line_).substr(0, settled)));
      line_.erase(0, settled);
    }
  }
}

void OutputLines::finish(const LineSink& sink) {
  if (!line_.empty()) sink(decode_utf8_lossy(line_));  // the last line, also without a line feed
  line_.clear();
}

}  // namespace nimbra
