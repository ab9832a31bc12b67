// A child's output as lines: bytes arrive in pieces of any size, lines leave whole and decoded.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace nimbra {

using LineSink = std::function<void(std::string line)>;

// A child that writes without line feeds must not make the elevated program hold its output whole:
// past this many bytes a line goes on in parts.
inline constexpr std::size_t MAX_OUTPUT_LINE_BYTES = 64 * 1024;

// Gathers the bytes of one stream. Every line (up to and including its line feed) goes to the sink
// decoded as lossy UTF-8, as soon as its line feed arrives, wherever the pieces were cut. A line
// longer than max_line_bytes goes on in parts of at most that many bytes, each cut between
// characters, so nothing is lost and the parts decode as the whole would. What is left at the end
// goes out by finish().
class OutputLines {
 public:
  // max_line_bytes is at least 4, the longest character.
  explicit OutputLines(std::size_t max_line_bytes = MAX_OUTPUT_LINE_BYTES);
  void feed(std::string_view piece, const LineSink& sink);
  void finish(const LineSink& sink);

 private:
  std::size_t max_line_bytes_;
  std::string line_;  // never holds max_line_bytes_ or more between calls
};

}  // namespace nimbra
