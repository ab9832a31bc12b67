// The page's messages: a command name and the JSON text of its arguments, as the window shell
// hands them on. The input is the name, a line feed, then the arguments.
#include "app/page_bridge.h"
#include "tests/fuzz/fuzz_commands.h"

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const platform::CallHandler handler =
      make_page_call_handler(fuzz::decoding_commands(), CommandEnv{AppState{}, AppHandle{}, nullptr});
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string_view name = input.substr(0, split);
  const std::string_view args = split == std::string_view::npos ? std::string_view("{}") : input.substr(split + 1);

  int answers = 0;
  handler(name, args, [&](std::expected<std::string, std::string> result) {
    ++answers;
    if (!result) {
      fuzz::require_error_text(result.error(), "page call error");
      return;
    }
    fuzz::require(fuzz::is_valid_utf8(*result), "the answer is UTF-8", *result);
    fuzz::require(result->size() <= 2 * size + 1024, "the answer's size follows the call's", *result);
    const Json parsed = Json::parse(*result, nullptr, false);
    fuzz::require(!parsed.is_discarded(), "the answer is JSON", *result);
    if (name == "save_profile" || name == "start_stack") fuzz::require_config_round_trip(parsed);
  });
  fuzz::require(answers == 1, "every call gets exactly one answer");
  return 0;
}
