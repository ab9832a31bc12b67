/*
 * Pushes lines into an AppState and reads them back through stack_logs, checking the tag put
 * before each line, the trimming, the one filter and the limit of 500 lines. Lines get in by two
 * routes: push_log, which takes a source and a message, and append_log_line, which takes a
 * finished line while the caller holds the state's lock.
 */
#include <gtest/gtest.h>

#include "core/log_journal.h"

namespace nimbra {
namespace {

// Returns the lines as a separate vector, so later pushes do not change it. value() throws if the
// read failed, which fails the calling test.
std::vector<std::string> logs_of(const AppState& state) { return stack_logs(state).value(); }

TEST(LogJournal, KeepsTheNewest500LinesInOrder) {
  AppState state;
  for (int i = 1; i <= 501; ++i) push_log(state, "system", "line " + std::to_string(i));
  const auto lines = logs_of(state);
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "[system] line 2");
  EXPECT_EQ(lines.back(), "[system] line 501");
  EXPECT_EQ(logs_of(state), lines) << "reading must not remove anything";
}

TEST(LogJournal, DirectAppendsKeepTheBoundToo) {
  AppState state;
  for (int i = 0; i < 500; ++i) push_log(state, "tavrel", "x");
  {
    // The inner block releases the lock before logs_of reads the same state.
    auto guard = state.lock();
    ASSERT_TRUE(guard);
    append_log_line(**guard, "[system] tavrel exited");
  }
  const auto lines = logs_of(state);
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.back(), "[system] tavrel exited");
}

struct Entry {
  const char* source;
  std::string message;
  std::optional<std::string> stored;  // nothing: the line is dropped
};

TEST(LogJournal, TrimsAndFiltersAsTheTableSays) {
  // Whitespace goes from both ends but stays inside the message, and an empty message still leaves
  // its tag and a space. The filter is narrow: it matches this exact case, anywhere in the
  // message, and for tun2socks alone.
  const std::vector<Entry> table = {
      {"tavrel", "abc\r\n", "[tavrel] abc"},
      {"tun2socks", "     ", "[tun2socks] "},
      {"system", "", "[system] "},
      {"tavrel", "\t a  b \n", "[tavrel] a  b"},
      // U+3000 ideographic space and U+00A0 no-break space are White_Space; U+200B is not.
      {"tavrel", "\u3000\u00a0mid\u3000dle\u00a0\u3000", "[tavrel] mid\u3000dle"},
      {"tavrel", "\u200bx\u200b", "[tavrel] \u200bx\u200b"},
      {"tavrel", "bad \xff\xfe ", "[tavrel] bad \xff\xfe"},
      {"system", "first\nsecond", "[system] first\nsecond"},
      {"tun2socks", "2024-01-01 [UDP] UDP ASSOCIATE: command not supported (x)", std::nullopt},
      {"tun2socks", "udp associate: command not supported", "[tun2socks] udp associate: command not supported"},
      {"tavrel", "UDP ASSOCIATE: command not supported", "[tavrel] UDP ASSOCIATE: command not supported"},
      {"system", "UDP ASSOCIATE: command not supported", "[system] UDP ASSOCIATE: command not supported"},
  };
  for (const auto& entry : table) {
    // A fresh state for each row keeps the line count independent of the rows before it.
    AppState state;
    push_log(state, entry.source, entry.message);
    const auto lines = logs_of(state);
    if (entry.stored) {
      ASSERT_EQ(lines.size(), 1u) << entry.message;
      EXPECT_EQ(lines[0], *entry.stored);
    } else {
      EXPECT_TRUE(lines.empty()) << entry.message;
    }
  }
}

TEST(LogJournal, AFreshJournalIsEmpty) { EXPECT_TRUE(logs_of(AppState{}).empty()); }

TEST(LogJournal, SharesOfOneStateSeeOneJournal) {
  AppState state;
  // Copying an AppState yields another handle to the same journal, and even a const copy can be
  // written through.
  const AppState share = state;
  push_log(share, "system", "from a share");
  EXPECT_EQ(logs_of(state), std::vector<std::string>{"[system] from a share"});
}

}  // namespace
}  // namespace nimbra
