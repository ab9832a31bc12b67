// IPv4 addresses in the strict dotted-decimal form that every script and route takes.
#pragma once
#include <string_view>

namespace nimbra {

// Exactly four decimal parts 0-255 separated by dots, no leading zero in a part (a lone 0 is
// fine), at most 15 characters. Nothing else: no blanks, signs, ports, brackets or host names.
bool is_dotted_ipv4(std::string_view text);

}  // namespace nimbra
