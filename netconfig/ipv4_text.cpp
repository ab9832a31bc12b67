/*
 * Walks the text from dot to dot, refusing at the first part that breaks the form and counting
 * parts at the end.
 */
#include "netconfig/ipv4_text.h"

namespace nimbra {

bool is_dotted_ipv4(std::string_view text) {
  if (text.size() > 15) return false;
  int parts = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = text.find('.', pos);
    const std::string_view part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (part.empty() || part.size() > 3) return false;
    // Some address parsers read a leading zero as octal, where 010 means 8.
    if (part.size() > 1 && part.front() == '0') return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

}  // namespace nimbra
