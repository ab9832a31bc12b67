// Quoting of inserted values, one helper per PowerShell string context. Every text from outside
// (adapter names, gateways, addresses) passes through the helper of the context it lands in, so
// no value can end its string and become code. Ordinary values come out unchanged.
#pragma once
#include <string>
#include <string_view>

namespace nimbra {

// For between the quotes of a single-quoted (verbatim) string '...': every single-quote character
// is doubled. PowerShell also takes the typographic quotes U+2018..U+201B for ', so they are doubled too.
std::string ps_single_quoted_content(std::string_view text);

// For between the quotes of a double-quoted (expandable) string "...": a backtick goes before every
// backtick, dollar sign and double quote (and the typographic double quotes U+201C..U+201E), so
// nothing is expanded and the string cannot end early.
std::string ps_double_quoted_content(std::string_view text);

// For a parameter that takes a wildcard pattern (the -InterfaceAlias of the query cmdlets): a
// backtick goes before every * ? [ ] and backtick, so the pattern matches this one name only.
// The result still needs the quoting of the string it lands in.
std::string ps_wildcard_literal(std::string_view text);

}  // namespace nimbra
