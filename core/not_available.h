// The answer of a command whose work is not built into this version yet. One place, so each
// capability replaces exactly its own uses of it.
#pragma once
#include <string>
#include <string_view>

namespace nimbra {

inline std::string not_available_yet(std::string_view command) {
  return "not available yet: " + std::string(command) + " is not built into this version";
}

}  // namespace nimbra
