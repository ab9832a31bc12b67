// The log journal: the newest LOG_JOURNAL_LIMIT lines "[{source}] {text}" that the developer menu shows.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"

namespace nimbra {

// Trims the message, drops tun2socks' UDP ASSOCIATE noise, and appends "[source] text".
// Never fails visibly: with the lock poisoned the line is dropped silently.
void push_log(const AppState& state, std::string_view source, std::string_view message);

// For holders of the lock: appends a line composed complete ("[system] ..." included), keeping the bound.
void append_log_line(StateRecord& record, std::string line);

// The journal, oldest line first, or "state lock poisoned".
std::expected<std::vector<std::string>, std::string> stack_logs(const AppState& state);

}  // namespace nimbra
