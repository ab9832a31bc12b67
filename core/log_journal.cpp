#include "core/log_journal.h"

#include "core/text.h"

namespace nimbra {
namespace {
// tun2socks prints this for every UDP datagram the engine's SOCKS5 endpoint refuses; it would
// flood the journal and says nothing the user can act on.
constexpr std::string_view kTun2socksUdpNoise = "UDP ASSOCIATE: command not supported";
}  // namespace

void append_log_line(StateRecord& record, std::string line) {
  record.logs.push_back(std::move(line));
  while (record.logs.size() > LOG_JOURNAL_LIMIT) record.logs.pop_front();
}

void push_log(const AppState& state, std::string_view source, std::string_view message) {
  const std::string_view text = trim_unicode_white_space(message);
  if (source == "tun2socks" && text.find(kTun2socksUdpNoise) != std::string_view::npos) return;

  std::string line;
  line.reserve(source.size() + text.size() + 3);
  line.append("[").append(source).append("] ").append(text);

  auto guard = state.lock();
  if (!guard) return;
  append_log_line(**guard, std::move(line));
}

std::expected<std::vector<std::string>, std::string> stack_logs(const AppState& state) {
  auto guard = state.lock();
  if (!guard) return std::unexpected(guard.error());
  const auto& logs = (*guard)->logs;
  return std::vector<std::string>(logs.begin(), logs.end());
}

}  // namespace nimbra
