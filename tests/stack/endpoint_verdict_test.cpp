// The engine endpoint's decision over every shape of answer the system can give, in both builds:
// the start's own tests reach only the shapes the machine they run on produces (Wine never names
// a holder, so there a foreign holder cannot even be staged).
#include <gtest/gtest.h>

#include "stack/endpoint_verdict.h"

namespace nimbra {
namespace {

// No process with these ids has to exist: the facts are built by hand, so the ids need only differ
// from each other and from kEngine + 1.
constexpr std::uint32_t kEngine = 4100;
constexpr std::uint32_t kStranger = 777;

EndpointListener engine_listener() { return {kEngine, true}; }
// Its id differs from the engine's while the flag stays true, so the flag, not a comparison with
// kEngine, marks a listener as the engine's own.
EndpointListener engine_child_listener() { return {kEngine + 1, true}; }
EndpointListener stranger_listener() { return {kStranger, false}; }
// The flag is false as for a stranger; only the empty id tells the two apart.
EndpointListener unnamed_listener() { return {std::nullopt, false}; }

struct VerdictCase {
  const char* name;
  // In order: the listeners, whether the system names holders, and the engine's exit code, empty
  // while it runs.
  EndpointFacts facts;
  EndpointVerdictKind kind;
  // The holder's id for foreign_holder, the exit code for engine_ended, otherwise 0.
  std::uint32_t value;
};

TEST(EndpointVerdict, EveryShapeOfAnswer) {
  using enum EndpointVerdictKind;
  // Rows where two findings meet fix their precedence: a named stranger with exit code 1 gives
  // foreign_holder and 777, and an empty list with exit code 1 gives listener_gone. Exit code 0
  // still counts as ended, so presence decides, not the number.
  const VerdictCase cases[] = {
      {"the engine alone", {{engine_listener()}, true, {}}, trusted, 0},
      {"a process of the engine's own", {{engine_child_listener()}, true, {}}, trusted, 0},
      {"the engine on IPv4 and IPv6", {{engine_listener(), engine_child_listener()}, true, {}}, trusted, 0},
      {"a stranger", {{stranger_listener()}, true, {}}, foreign_holder, kStranger},
      {"a stranger beside the engine", {{engine_listener(), stranger_listener()}, true, {}}, foreign_holder, kStranger},
      {"a stranger named although another holder is hidden", {{unnamed_listener(), stranger_listener()}, true, {}},
       foreign_holder, kStranger},
      {"a stranger where holders go unnamed", {{unnamed_listener(), stranger_listener()}, false, {}}, foreign_holder,
       kStranger},
      {"a stranger while the engine has ended", {{stranger_listener()}, true, 1}, foreign_holder, kStranger},
      {"an unnamed holder where the system names holders", {{unnamed_listener()}, true, {}}, unnamed_holder, 0},
      {"an unnamed holder beside the engine", {{engine_listener(), unnamed_listener()}, true, {}}, unnamed_holder, 0},
      {"an unnamed holder where none is ever named", {{unnamed_listener()}, false, {}}, trusted, 0},
      {"an unnamed holder, no names, the engine ended", {{unnamed_listener()}, false, 3}, engine_ended, 3},
      {"no listener any more", {{}, true, {}}, listener_gone, 0},
      {"no listener where none is named", {{}, false, {}}, listener_gone, 0},
      {"no listener, the engine ended", {{}, true, 1}, listener_gone, 0},
      {"the engine's listener, the engine ended", {{engine_listener()}, true, 0}, engine_ended, 0},
      {"the engine's listener, the engine ended with 2", {{engine_listener()}, true, 2}, engine_ended, 2},
  };
  for (const auto& c : cases) {
    // The checks below do not stop the loop, so a failure needs its row's name.
    SCOPED_TRACE(c.name);
    const EndpointVerdict verdict = judge_engine_endpoint(c.facts);
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.value, c.value);
  }
}

}  // namespace
}  // namespace nimbra
