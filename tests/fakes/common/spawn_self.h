// Starts another copy of the running program with the given arguments, sharing its standard
// streams, and returns its process id (0 on failure). The copy is not waited for.
#pragma once
#include <string>
#include <vector>

namespace nimbra::fakes {

unsigned long spawn_self(const std::vector<std::string>& args);

}  // namespace nimbra::fakes
