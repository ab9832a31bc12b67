// The body of `stack_status`: notices children that ended on their own and gives the routes
// back once the stack is no longer whole.
#pragma once
#include <expected>
#include <string>

#include "core/app_state.h"
#include "core/records.h"

namespace nimbra {

std::expected<StackStatus, std::string> check_stack(const AppState& state);

}  // namespace nimbra
