// A child's output, arriving in pieces of any size: the lines and their lossy UTF-8 decoding must
// not depend on where the pieces were cut, nor on where an overlong line was cut into parts.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "core/utf8_lossy.h"
#include "stack/output_lines.h"
#include "tests/fuzz/fuzz_support.h"

using namespace nimbra;

namespace {

std::vector<std::string> lines_of(const std::vector<std::string_view>& pieces, std::size_t max_line_bytes) {
  std::vector<std::string> lines;
  const LineSink sink = [&](std::string line) { lines.push_back(std::move(line)); };
  OutputLines reader(max_line_bytes);
  for (const auto piece : pieces) reader.feed(piece, sink);
  reader.finish(sink);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // Half the inputs get a small line limit, so that a few kilobytes reach it often.
  const std::size_t max_line = provider.ConsumeBool() ? MAX_OUTPUT_LINE_BYTES : provider.ConsumeIntegralInRange<std::size_t>(4, 80);
  // The cuts come first, then the stream they cut.
  std::vector<std::size_t> cuts;
  // A read answers at least one byte (zero is the stream's end), so no piece is empty.
  for (int i = provider.ConsumeIntegralInRange<int>(0, 16); i > 0; --i) cuts.push_back(provider.ConsumeIntegralInRange<std::size_t>(1, 64));
  const std::string stream = provider.ConsumeRemainingBytesAsString();

  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  for (std::size_t i = 0; at < stream.size(); ++i) {
    const std::size_t length = cuts.empty() ? stream.size() : cuts[i % cuts.size()];
    pieces.push_back(std::string_view(stream).substr(at, length));
    at += length;
  }

  const auto lines = lines_of(pieces, max_line);
  const auto whole = lines_of({std::string_view(stream)}, max_line);
  fuzz::require(lines == whole, "the lines do not depend on the cuts");
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    fuzz::require(!line.empty(), "no empty line is passed on");
    fuzz::require(fuzz::is_valid_utf8(line), "every line is valid UTF-8", line);
    const auto lf = line.find('\n');
    fuzz::require(lf == std::string::npos || lf + 1 == line.size(), "a line ends at its line feed", line);
    // Each byte decodes to at most three (U+FFFD for one stray byte).
    fuzz::require(line.size() <= 3 * max_line, "a line is at most the limit's bytes", line);
    // Only the last line or a part of an overlong one lacks its line feed; a part leaves at most a
    // character's first three bytes behind, and decoding never shortens bytes.
    if (lf == std::string::npos && i + 1 < lines.size())
      fuzz::require(line.size() + 3 >= max_line, "a line without its line feed ends the stream or fills a part", line);
    joined += line;
  }
  fuzz::require(joined == decode_utf8_lossy(stream), "the lines together are the stream decoded");
  fuzz::require(joined.size() <= 3 * stream.size(), "decoding at most triples the bytes");
  return 0;
}
