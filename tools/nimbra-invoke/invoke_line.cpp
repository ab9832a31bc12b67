/*
 * Splits a line into a command name and optional JSON arguments, runs the command to its end and
 * wraps the outcome as one JSON object. Bad arguments and failed commands both leave through
 * error_line.
 */
#include "tools/nimbra-invoke/invoke_line.h"

#include "core/text.h"

namespace nimbra {
namespace {

std::string error_line(const std::string& text) {
  Json j = Json::object();
  j["error"] = text;
  return dump_json(j);
}

}  // namespace

std::optional<std::string> run_invoke_line(const CommandTable& table, const CommandEnv& env, std::string_view line) {
  const std::string_view trimmed = trim_unicode_white_space(line);
  if (trimmed.empty()) return std::nullopt;

  // Without a blank, split is npos: the name is the whole line and the arguments stay an empty
  // object.
  const auto split = trimmed.find_first_of(" \t");
  const std::string_view name = trimmed.substr(0, split);
  const std::string_view rest = split == std::string_view::npos ? std::string_view{} : trimmed.substr(split + 1);

  Json args = Json::object();
  if (!trim_unicode_white_space(rest).empty()) {
    // With exceptions off, bad JSON yields a discarded value, checked before the command runs.
    args = Json::parse(rest, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) return error_line("invalid input line: the arguments after `" + quote_input(name) + "` are not valid JSON");
  }

  auto result = invoke_and_wait(table, env, name, args);
  if (!result) return error_line(result.error());
  Json j = Json::object();
  j["ok"] = std::move(*result);
  return dump_json(j);
}

}  // namespace nimbra
