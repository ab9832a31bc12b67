// Checks shared by the PowerShell answer targets.
#pragma once
#include <set>
#include <string>

#include "core/text.h"
#include "tests/fuzz/fuzz_support.h"

namespace nimbra::fuzz {

// "text|index" as a script prints it: parsed, written again and parsed again gives the same.
template <class Parse, class Record>
void require_text_index_answer(Parse parse, const Record& record, std::string_view text, std::size_t max_units) {
  require(!text.empty(), "the text is never empty");
  require(trim_unicode_white_space(text) == text, "the text comes trimmed", text);
  require(utf16_length(text) <= max_units, "the text is bounded", text);
  const std::string written = std::string(text) + "|" + std::to_string(record.if_index);
  const auto again = parse(written);
  require(again.has_value(), "a written answer parses", written);
  require(*again == record, "a written answer parses to the same record", written);
}

// Every address a listing gave is a dotted IPv4 address the system reads, and was in the listing.
inline void require_listed_addresses(const std::set<std::string>& addresses, std::string_view listing) {
  for (const auto& ip : addresses) {
    require(system_reads_ipv4(ip), "a listed address is IPv4", ip);
    require(listing.find(ip) != std::string_view::npos, "a listed address was in the listing", ip);
  }
}

}  // namespace nimbra::fuzz
