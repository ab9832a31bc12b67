// The saved profile's bytes, as load_profile reads them from disk.
#include "probes/profile_store.h"
#include "tests/fuzz/fuzz_support.h"

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto config = parse_profile_bytes(bytes);
  if (!config) {
    fuzz::require_error_text(config.error(), "profile error");
    fuzz::require(config.error().starts_with("cannot read profile: ") || config.error().starts_with("invalid profile json: "),
                  "a profile error says which kind it is", config.error());
    return 0;
  }
  fuzz::require(fuzz::is_valid_utf8(bytes), "only UTF-8 text loads as a profile");
  // Decode, encode, decode: the file the program would write reads back as the same record.
  const auto text = profile_text(*config);
  fuzz::require(text.has_value(), "a loaded profile can be written", text ? "" : text.error());
  const auto again = parse_profile_bytes(*text);
  fuzz::require(again.has_value(), "a written profile loads", *text);
  fuzz::require(*again == *config, "a written profile loads as the same record", *text);
  fuzz::require(text->size() <= size + 1024, "the written profile's size follows the read one's", *text);
  return 0;
}
