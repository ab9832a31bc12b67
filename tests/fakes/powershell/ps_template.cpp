/*
 * Matches script text against templates with typed holes, and names against wildcard patterns.
 * match_template walks both texts side by side: fixed parts must agree exactly, and each hole is
 * read by PowerShell's quoting rules, so the values come out unescaped. The quote readers move the
 * caller's position and stop on the closing quote, which is left for the next fixed part or for
 * the list reader. The wildcard and case-insensitive comparisons are separate helpers that share
 * one lowercasing function.
 */
#include "tests/fakes/powershell/ps_template.h"

#include <cctype>
#include <optional>

namespace nimbra::fakes {
namespace {

// Length of the quote character at `pos` (ASCII or the UTF-8 typographic variants PowerShell
// also accepts), or 0 when there is none.
std::size_t single_quote_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  if (s[pos] == '\'') return 1;
  // U+2018 U+2019 U+201A U+201B
  if (s.substr(pos, 2) == "\xE2\x80" && pos + 2 < s.size()) {
    // The three bytes E2 80 99, for instance, are U+2019 and give length 3. Callers advance by
    // this length, so a quote is never split in the middle.
    const auto c = static_cast<unsigned char>(s[pos + 2]);
    if (c >= 0x98 && c <= 0x9B) return 3;
  }
  return 0;
}

std::size_t double_quote_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  if (s[pos] == '"') return 1;
  // U+201C U+201D U+201E
  if (s.substr(pos, 2) == "\xE2\x80" && pos + 2 < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos + 2]);
    if (c >= 0x9C && c <= 0x9E) return 3;
  }
  return 0;
}

// Reads a single-quoted body starting at `pos`; leaves `pos` on the closing quote.
std::optional<std::string> read_sq(std::string_view s, std::size_t& pos) {
  std::string out;
  while (pos < s.size()) {
    if (const auto q = single_quote_at(s, pos)) {
      // Two quotes in a row stand for one: it''s reads as it's. The second of the pair is the one
      // kept, in its own byte form. A single quote ends the body, and pos stays on it.
      const auto q2 = single_quote_at(s, pos + q);
      if (q2 == 0) return out;
      out += s.substr(pos + q, q2);
      pos += q + q2;
      continue;
    }
    out += s[pos++];
  }
  return std::nullopt;  // never closed
}

bool variable_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Reads a double-quoted body starting at `pos`; leaves `pos` on the closing quote.
std::optional<std::string> read_dq(std::string_view s, std::size_t& pos, std::string& why) {
  std::string out;
  while (pos < s.size()) {
    const char c = s[pos];
    if (c == '`') {
      // A backtick at the very end escapes nothing, so the loop is left and the string is reported
      // as unclosed.
      if (pos + 1 >= s.size()) break;
      const char n = s[pos + 1];
      switch (n) {
        case '0': out += '\0'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'e': out += '\x1b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        default: {
          // An escaped character stands for itself, multi-byte ones included.
          std::size_t len = 1;
          // Typographic quotes take three bytes, and all of them must be copied together.
          // Otherwise the remaining bytes would be read as ordinary text.
          if (const auto q = double_quote_at(s, pos + 1)) len = q;
          else if (const auto q1 = single_quote_at(s, pos + 1)) len = q1;
          out += s.substr(pos + 1, len);
          pos += 1 + len;
          continue;
        }
      }
      pos += 2;
      continue;
    }
    if (const auto q = double_quote_at(s, pos)) {
      const auto q2 = double_quote_at(s, pos + q);
      if (q2 == 0) return out;
      out += s.substr(pos + q, q2);
      pos += q + q2;
      continue;
    }
    if (c == '$' && pos + 1 < s.size()) {
      const char n = s[pos + 1];
      // These forms would run code or insert values unknown here, so the match is refused with a
      // reason instead of guessing a result. A dollar sign before a digit or a space is kept as it
      // is.
      if (n == '(' || n == '{' || n == '$' || n == '?' || n == '^') {
        why = "an unescaped $" + std::string(1, n) + " inside a double-quoted string would be evaluated";
        return std::nullopt;
      }
      if (std::isalpha(static_cast<unsigned char>(n)) || n == '_') {
        // $name expands; none of ours is set, so it becomes nothing.
        pos += 1;
        while (pos < s.size() && (variable_char(s[pos]) || s[pos] == ':')) ++pos;
        continue;
      }
    }
    out += c;
    ++pos;
  }
  if (why.empty()) why = "a double-quoted string is never closed";
  return std::nullopt;
}

}  // namespace

// On success the whole of both texts has been used. On failure progress tells how far the script
// agreed, which run_script uses to pick the closest template, and the values are cleared so that
// half-read ones can't be used.
MatchResult match_template(std::string_view tmpl, std::string_view script) {
  MatchResult r;
  std::size_t t = 0, s = 0;
  auto fail = [&](std::string why) {
    r.matched = false;
    r.progress = s;
    r.why = std::move(why);
    r.values.clear();
    return r;
  };
  while (t < tmpl.size()) {
    if (tmpl[t] == '<') {
      // Templates must be well formed: the closing '>' and the colon are not checked. "<sq:alias>"
      // gives kind sq and name alias.
      const auto close = tmpl.find('>', t);
      const auto hole = tmpl.substr(t + 1, close - t - 1);
      const auto colon = hole.find(':');
      const std::string kind(hole.substr(0, colon)), name(hole.substr(colon + 1));
      t = close + 1;
      std::string value;
      if (kind == "sq") {
        auto v = read_sq(script, s);
        if (!v) return fail("a single-quoted string is never closed");
        value = *v;
      } else if (kind == "dq") {
        std::string why;
        auto v = read_dq(script, s, why);
        if (!v) return fail(why);
        value = *v;
      } else if (kind == "int") {
        const auto start = s;
        while (s < script.size() && std::isdigit(static_cast<unsigned char>(script[s]))) ++s;
        if (s == start) return fail("a number was expected for " + name);
        value = std::string(script.substr(start, s - start));
      } else {  // sqlist
        // Reads items up to the closing parenthesis and joins them with newlines. An empty list
        // gives an empty value. Spaces around the commas are refused, and the opening quote must
        // be the ASCII one.
        bool first = true;
        while (s < script.size() && script[s] != ')') {
          if (!first) {
            if (script[s] != ',') return fail("a comma was expected in the list " + name);
            ++s;
          }
          if (single_quote_at(script, s) != 1) return fail("a quoted item was expected in the list " + name);
          ++s;
          auto v = read_sq(script, s);
          if (!v) return fail("a single-quoted string is never closed");
          ++s;  // closing quote
          value += (first ? "" : "\n") + *v;
          first = false;
        }
      }
      if (auto it = r.values.find(name); it != r.values.end() && it->second != value)
        return fail("the value of " + name + " differs between its places: '" + it->second + "' and '" + value + "'");
      // A name met again gets here only with the value it already had, so an alias used in several
      // statements is known to be the same in all of them.
      r.values[name] = value;
      continue;
    }
    // A run of fixed text up to the next hole.
    const auto next = tmpl.find('<', t);
    const auto fixed = tmpl.substr(t, next == std::string_view::npos ? std::string_view::npos : next - t);
    // s moves along with i, so on a mismatch it stands on the first character that differs, and
    // the message quotes up to 40 characters of what was expected there.
    for (std::size_t i = 0; i < fixed.size(); ++i, ++s)
      if (s >= script.size() || script[s] != fixed[i])
        return fail("expected \"" + std::string(fixed.substr(i, 40)) + "\"");
    t += fixed.size();
  }
  if (s != script.size()) return fail("unexpected text after the end");
  r.matched = true;
  r.progress = s;
  return r;
}

namespace {
// The cast matters for UTF-8 bytes above 127, since std::tolower is undefined for negative values
// other than EOF.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Follows the pattern from pi and the text from ti, calling itself only after a star to try each
// place where the rest might begin.
bool wildcard_at(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti, bool& invalid) {
  while (pi < p.size()) {
    const char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (pi == p.size()) return true;
      for (std::size_t k = ti; k <= t.size(); ++k)
        if (wildcard_at(p, pi, t, k, invalid)) return true;
      return false;
    }
    if (ti >= t.size()) return false;
    if (c == '?') {
      ++pi, ++ti;
      continue;
    }
    if (c == '[') {
      const auto close = p.find(']', pi + 1);
      if (close == std::string_view::npos) {
        invalid = true;
        return false;
      }
      const auto set = p.substr(pi + 1, close - pi - 1);
      bool hit = false;
      for (std::size_t k = 0; k < set.size(); ++k) {
        // A range needs a character on both sides of the dash: [a-cx] accepts a to c and x, while
        // in [a-] the dash stands for itself. Both ends are lowercased, as the text is.
        if (k + 2 < set.size() && set[k + 1] == '-') {
          if (lower(t[ti]) >= lower(set[k]) && lower(t[ti]) <= lower(set[k + 2])) hit = true;
          k += 2;
        } else if (lower(set[k]) == lower(t[ti])) {
          hit = true;
        }
      }
      if (!hit) return false;
      pi = close + 1, ++ti;
      continue;
    }
    char literal = c;
    // A backtick makes the next character literal, so an escaped star matches only a star. A
    // backtick that ends the pattern stands for itself.
    if (c == '`' && pi + 1 < p.size()) literal = p[++pi];
    if (lower(literal) != lower(t[ti])) return false;
    ++pi, ++ti;
  }
  // The text must be used up as well: "net" does not match "net1".
  return ti == t.size();
}
}  // namespace

// An unclosed bracket met during the search turns the result into no match, whatever another
// branch found.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  bool invalid = false;
  const bool hit = wildcard_at(pattern, 0, text, 0, invalid);
  return hit && !invalid;
}

// Compares byte by byte, so the length test is valid for the loop's indexing and letters outside
// ASCII are not folded as whole characters.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace nimbra::fakes
