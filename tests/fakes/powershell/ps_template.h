// Matching a script text against a template with holes, the way PowerShell would read the
// inserted values. Template holes:
//   <sq:name>      the body of a single-quoted literal ('' and the typographic single quotes
//                  doubled stand for one quote; an undoubled one ends the body)
//   <dq:name>      the body of a double-quoted string: backtick escapes, doubled quotes, and
//                  $variable expansion (to nothing, as an unset variable); $( ${ $$ $? $^ would run
//                  or read something we do not simulate, so they make the script unrecognised
//   <int:name>     one or more decimal digits
//   <sqlist:name>  single-quoted literals separated by commas (values joined by "\n")
// Everything else in the template must match the script byte for byte. A name used twice must
// carry the same value both times.
#pragma once
#include <map>
#include <string>
#include <string_view>

namespace nimbra::fakes {

using Values = std::map<std::string, std::string>;

struct MatchResult {
  bool matched = false;
  Values values;
  std::size_t progress = 0;  // how far into the script the match got
  std::string why;           // on a mismatch
};

MatchResult match_template(std::string_view tmpl, std::string_view script);

// PowerShell's -like / wildcard parameters: * ? [set] [a-z], backtick escape, ASCII case-insensitive.
// An invalid pattern (unclosed bracket) matches nothing.
bool wildcard_match(std::string_view pattern, std::string_view text);

// ASCII case-insensitive equality (PowerShell's -eq on strings).
bool iequals(std::string_view a, std::string_view b);

}  // namespace nimbra::fakes
