// The quoting is pure text work, so it lives here and is checked on both systems; only the
// Windows process service uses it to start children.
#include "platform/process.h"

namespace nimbra::platform {
namespace {

void append_argument(std::string& line, const std::string& arg) {
  const bool wrap = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
  if (wrap) line.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');  // each backslash doubled, then one for the quote
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  // Trailing backslashes stay literal unless the closing quote follows them.
  line.append(wrap ? backslashes * 2 : backslashes, '\\');
  if (wrap) line.push_back('"');
}

}  // namespace

std::string quote_windows_command_line(std::span<const std::string> args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) line.push_back(' ');
    append_argument(line, args[i]);
  }
  return line;
}

}  // namespace nimbra::platform
