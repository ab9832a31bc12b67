// The Wintun adapter script's answer: "name|ifIndex", where the name may hold bars itself.
#include "netconfig/discovery.h"
#include "tests/fuzz/answer_checks.h"

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const auto adapter = parse_wintun_adapter_answer(answer);
  if (!adapter) {
    fuzz::require_error_text(adapter.error(), "wintun adapter error");
    return 0;
  }
  fuzz::require_text_index_answer(parse_wintun_adapter_answer, *adapter, adapter->name, MAX_ADAPTER_NAME_UNITS);
  return 0;
}
