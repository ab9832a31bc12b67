// What a program that runs with administrator rights does before anything else: it narrows
// where the system may take code and paths from, so that nothing a user without those rights
// can write gets loaded or followed by it. Each step is best effort: a system that lacks one
// (an older Windows, Wine) runs on without it, and the answer says what took effect.
#pragma once

namespace nimbra::platform {

struct ProcessHardening {
  // DLLs loaded by name come from System32 only (builds with test hooks: also the program's own
  // folder), never the working folder or PATH; the system DLLs that are not known DLLs are already
  // loaded, from System32.
  bool dll_search_limited = false;
  // Redirection trust is enforced: the process follows no junction or symbolic link that a
  // user without administrator rights created.
  bool redirection_guard = false;
};

// Call first in every program, before any other thread starts or any DLL loads on demand.
ProcessHardening harden_process();

}  // namespace nimbra::platform
