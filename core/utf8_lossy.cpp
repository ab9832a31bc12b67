#include "core/utf8_lossy.h"

namespace nimbra {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// One step of the decoder at bytes[i]: how many bytes it takes, whether they are a whole valid
// character, and whether the bytes ran out while the sequence was still valid (so later bytes could
// still change what it decodes to).
struct Step {
  std::size_t length;
  bool valid;
  bool open;
};

Step step_at(std::string_view bytes, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  if (b0 < 0x80) return {1, true, false};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (in(b0, 0xC2, 0xDF)) need = 1;
  else if (b0 == 0xE0) need = 2, lo = 0xA0;
  else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) need = 2;
  else if (b0 == 0xED) need = 2, hi = 0x9F;
  else if (b0 == 0xF0) need = 3, lo = 0x90;
  else if (in(b0, 0xF1, 0xF3)) need = 3;
  else if (b0 == 0xF4) need = 3, hi = 0x8F;
  if (need == 0) return {1, false, false};
  const std::size_t n = bytes.size();
  std::size_t len = 1;
  while (len <= need && i + len < n) {
    const auto b = static_cast<unsigned char>(bytes[i + len]);
    const bool ok = len == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    if (!ok) return {len, false, false};
    ++len;
  }
  if (len == need + 1) return {len, true, false};
  return {len, false, true};  // cut short by the end of the bytes
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step step = step_at(bytes, i);
    // The valid prefix of a cut-short sequence counts as one replacement.
    out.append(step.valid ? bytes.substr(i, step.length) : kReplacement);
    i += step.length;
  }
  return out;
}

std::size_t utf8_lossy_settled_length(std::string_view bytes) {
  // A sequence is at most four bytes and begins with a byte outside 80..BF, which no earlier
  // sequence runs through. So only the last such byte among the final three can begin one that
  // is still open.
  for (std::size_t s = bytes.size(); s > 0 && bytes.size() - s < 3;) {
    --s;
    if (!in(static_cast<unsigned char>(bytes[s]), 0x80, 0xBF)) return step_at(bytes, s).open ? s : bytes.size();
  }
  return bytes.size();
}

}  // namespace nimbra
