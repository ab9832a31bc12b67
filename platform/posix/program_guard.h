// The guard process that ends the stack's process groups when this program is gone
// (see platform/process_lifetime.h). Internal to the POSIX process service.
#pragma once
#include <sys/types.h>

#include <expected>
#include <string>

namespace nimbra::platform::posix {

// Starts the guard on first use. An error when it cannot be started; a child must then not be
// started, since nothing would end it with the program.
std::expected<void, std::string> ensure_program_guard();

// The guard ends the group `group` with the program / forgets it (its leader has been reaped, so
// the number may soon name a stranger's group).
void guard_group(pid_t group);
void release_group(pid_t group);

}  // namespace nimbra::platform::posix
