/*
 * Turns a call's argument text into JSON, dispatches it by name and dumps the result back to text;
 * malformed JSON is answered at once, without reaching the table.
 */
#include "app/page_bridge.h"

#include <memory>

#include "core/text.h"

namespace nimbra {

platform::CallHandler make_page_call_handler(CommandTable table, CommandEnv env) {
  // Copies of the returned handler share this one constant table instead of each carrying their
  // own.
  auto shared_table = std::make_shared<const CommandTable>(std::move(table));
  return [shared_table, env = std::move(env)](std::string_view name, std::string_view args_json,
                                              platform::CallDone done) {
    Json args = Json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) {
      done(std::unexpected("invalid arguments of command `" + quote_input(name) + "`: not valid JSON"));
      return;
    }
    dispatch(*shared_table, env, name, args, [done = std::move(done)](CommandResult result) {
      if (result) done(dump_json(*result));
      else done(std::unexpected(std::move(result.error())));
    });
  };
}

}  // namespace nimbra
