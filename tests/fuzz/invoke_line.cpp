// The runner's line reader: a command name, blanks, and JSON arguments, one line at a time.
#include "core/text.h"
#include "tests/fuzz/fuzz_commands.h"
#include "tools/nimbra-invoke/invoke_line.h"

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and shared by every later one, so nothing an input does may depend on
  // what an earlier one left behind.
  static const CommandTable table = fuzz::decoding_commands();
  static const CommandEnv env{AppState{}, AppHandle{}, nullptr};
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto answer = run_invoke_line(table, env, line);
  fuzz::require(answer.has_value() == !trim_unicode_white_space(line).empty(), "only a blank line has no answer");
  if (!answer) return 0;
  fuzz::require(fuzz::is_valid_utf8(*answer), "the answer line is UTF-8", *answer);
  fuzz::require(answer->find('\n') == std::string::npos, "the answer is one line", *answer);
  // Bounded: an answer repeats at most the decoded record, never the line over and over.
  fuzz::require(answer->size() <= 2 * size + 1024, "the answer's size follows the line's", *answer);
  // With exceptions turned off, malformed text gives a discarded value. That is not an object, so
  // the next check reports it together with the answer.
  const Json parsed = Json::parse(*answer, nullptr, false);
  fuzz::require(parsed.is_object() && parsed.size() == 1, "the answer is one JSON object of one key", *answer);
  if (parsed.contains("error")) {
    fuzz::require(parsed["error"].is_string(), "an error is a text", *answer);
    fuzz::require_error_text(parsed["error"].get<std::string>(), "invoke_line error");
    return 0;
  }
  fuzz::require(parsed.contains("ok"), "an answer is ok or error", *answer);
  // The name ends at the first space or tab after trimming: " start_stack {}" gives "start_stack".
  // A line without arguments finds no blank, and substr then takes it whole.
  const std::string_view name = trim_unicode_white_space(line).substr(0, trim_unicode_white_space(line).find_first_of(" \t"));
  // Only these two commands answer with a config that can be decoded again.
  if (name == "save_profile" || name == "start_stack") fuzz::require_config_round_trip(parsed["ok"]);
  return 0;
}
