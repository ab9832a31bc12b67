// The page server's request addresses: which page file an address names, and where a navigation
// may go.
#include "platform/page_origin.h"
#include "tests/fuzz/fuzz_support.h"

using namespace nimbra;
using namespace nimbra::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view uri(reinterpret_cast<const char*>(data), size);
  const auto navigation = classify_navigation(uri);
  const auto path = page_path_of(uri);
  // Checked before the early return, so it also holds for addresses under the origin that name no
  // page file.
  if (uri.starts_with(page_origin())) fuzz::require(navigation == Navigation::page, "our origin loads in the window");
  if (!path) return 0;
  fuzz::require(navigation == Navigation::page, "a page file is only served under our origin");
  fuzz::require(!path->empty(), "a page path is never empty");
  fuzz::require(path->find_first_of("\\%?#") == std::string::npos, "no backslash, escape, query or fragment", *path);
  // A prefix is asked for, not equality: the address may go on after the path, for instance with a
  // query.
  fuzz::require(uri.starts_with(page_uri(*path)), "the path is the address's own", *path);
  std::size_t start = 0;
  // The bound includes the size so that a trailing slash is caught: for "a/" the second round
  // starts at 2 and finds an empty segment. For "a/b" the start ends at 4, past the size of 3.
  while (start <= path->size()) {
    const std::size_t end = std::min(path->find('/', start), path->size());
    const std::string_view segment = std::string_view(*path).substr(start, end - start);
    fuzz::require(!segment.empty() && segment != "." && segment != "..", "no segment climbs or is empty", *path);
    start = end + 1;
  }
  return 0;
}
