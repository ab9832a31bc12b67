#include "platform/process_hardening.h"

namespace nimbra::platform {

// Nothing to narrow on POSIX: the dynamic loader searches only the places the binary and the
// environment of its starter name (LD_LIBRARY_PATH, LD_PRELOAD), and that starter already holds
// the program's rights; there is no per-process DLL search or redirection trust policy.
ProcessHardening harden_process() { return {}; }

}  // namespace nimbra::platform
