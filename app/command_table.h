// The program's commands, bound to the layers that do their work. The dispatch machinery
// they run on lives in the core; only this table knows the stack and the probes.
#pragma once
#include "core/commands.h"

namespace nimbra {

CommandTable product_commands();

}  // namespace nimbra
