// The scripts the product runs through PowerShell, recognised and applied to the simulated network.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/powershell/ps_template.h"

namespace nimbra::fakes {

struct ScriptOutput {
  std::uint32_t exit_code = 0;
  std::string out;
  std::string err;
};

struct ScriptTemplate {
  const char* kind;  // one of simnet::kind
  std::string text;  // with <holes>, see ps_template.h
};

// Every script the powershell stand-in knows.
const std::vector<ScriptTemplate>& script_templates();

// Recognises `script`, applies it to the state file and answers as Windows PowerShell would.
// An unknown script answers exit code 1 and says so on standard error.
ScriptOutput run_script(const std::filesystem::path& state_file, std::string_view script);

}  // namespace nimbra::fakes
