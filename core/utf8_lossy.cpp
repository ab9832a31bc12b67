#include "core/utf8_lossy.h"

namespace nimbra {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (in(b0, 0xC2, 0xDF)) need = 1;
    else if (b0 == 0xE0) need = 2, lo = 0xA0;
    else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) need = 2;
    else if (b0 == 0xED) need = 2, hi = 0x9F;
    else if (b0 == 0xF0) need = 3, lo = 0x90;
    else if (in(b0, 0xF1, 0xF3)) need = 3;
    else if (b0 == 0xF4) need = 3, hi = 0x8F;
    if (need == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t len = 1;
    while (len <= need && i + len < n) {
      const auto b = static_cast<unsigned char>(bytes[i + len]);
      const bool ok = len == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
      if (!ok) break;
      ++len;
    }
    if (len == need + 1) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);  // the valid prefix of a cut-short sequence counts as one
    }
    i += len;
  }
  return out;
}

}  // namespace nimbra
