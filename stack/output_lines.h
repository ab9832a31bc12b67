// A child's output as lines: bytes arrive in pieces of any size, lines leave whole and decoded.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace nimbra {

using LineSink = std::function<void(std::string line)>;

// Gathers the bytes of one stream. Every line (up to and including its line feed) goes to the sink
// decoded as lossy UTF-8, as soon as its line feed arrives, wherever the pieces were cut; a line
// longer than a piece is gathered whole. What is left at the end goes out by finish().
class OutputLines {
 public:
  void feed(std::string_view piece, const LineSink& sink);
  void finish(const LineSink& sink);

 private:
  std::string line_;
};

}  // namespace nimbra
