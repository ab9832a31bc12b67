// A command table with the argument decoding of the program's own, and no work behind it: the
// fuzz targets reach the dispatch and the records, never a start of the stack.
#pragma once
#include <stdexcept>

#include "core/commands.h"
#include "tests/fuzz/fuzz_support.h"

namespace nimbra::fuzz {

inline CommandTable decoding_commands() {
  CommandTable table;
  auto echo_config = [](std::string_view name) {
    return [name](const CommandEnv&, const Json& args) -> CommandResult {
      auto config = decode_config_argument(name, args);
      if (!config) return std::unexpected(config.error());
      return to_json(*config);
    };
  };
  table.push_back(immediate_command("save_profile", echo_config("save_profile")));
  table.push_back(immediate_command("start_stack", echo_config("start_stack")));
  table.push_back(immediate_command("stack_status", [](const CommandEnv&, const Json&) -> CommandResult {
    return to_json(StackStatus{});
  }));
  table.push_back(immediate_command("throws", [](const CommandEnv&, const Json&) -> CommandResult {
    throw std::runtime_error("thrown by the body");
  }));
  return table;
}

// An answer of a config command decodes again to the record it shows.
inline void require_config_round_trip(const Json& answer) {
  auto again = launch_config_from_json(answer);
  require(again.has_value(), "an answered config decodes again", answer.dump());
  require(to_json(*again) == answer, "an answered config encodes to the same JSON", answer.dump());
}

}  // namespace nimbra::fuzz
