#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/log_journal.h"
#include "stack/output_lines.h"
#include "stack/output_reader.h"
#include "tests/stack/stack_children.h"

namespace nimbra {
namespace {

// The journal lines a child's standard output becomes.
std::vector<std::string> journal_of(std::vector<std::string> child_args) {
  AppState state;
  ChildProcess child = test::start_child(std::move(child_args));
  read_output_into_journal(state, "tavrel", std::move(child.stdout_pipe));
  (void)child.process.wait();
  return stack_logs(state).value();
}

TEST(OutputReader, TurnsBytesIntoJournalLines) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Case> table = {
      {"lines", "one\ntwo\n", {"[tavrel] one", "[tavrel] two"}},
      {"CR LF", "abc\r\ndef\r\n", {"[tavrel] abc", "[tavrel] def"}},
      {"last line without LF", "first\nlast", {"[tavrel] first", "[tavrel] last"}},
      {"invalid UTF-8", "bad \xff byte\ncut \xe2\x82\n\xc3\xa9t\xc3\xa9\n",
       {"[tavrel] bad \xEF\xBF\xBD byte", "[tavrel] cut \xEF\xBF\xBD", "[tavrel] \xc3\xa9t\xc3\xa9"}},
      {"blank line kept", "\n  \nx\n", {"[tavrel] ", "[tavrel] ", "[tavrel] x"}},
      {"nothing", "", {}},
  };
  for (const auto& c : table) EXPECT_EQ(journal_of({"bytes", test::hex(c.bytes)}), c.lines) << c.name;
}

TEST(OutputReader, GathersALineLongerThanItsBufferWhole) {
  const std::size_t length = READER_BUFFER_SIZE * 5 + 17;
  auto lines = journal_of({"long", std::to_string(length)});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[tavrel] " + std::string(length, 'x'));
}

TEST(OutputReader, PassesAnEndlessLineOnInPartsOfTheLimit) {
  // A child that never writes a line feed: the reader holds no more than one part of it.
  const std::size_t length = MAX_OUTPUT_LINE_BYTES * 2 + 10;
  const auto lines = journal_of({"long", std::to_string(length)});
  const std::vector<std::string> expected = {"[tavrel] " + std::string(MAX_OUTPUT_LINE_BYTES, 'x'),
                                             "[tavrel] " + std::string(MAX_OUTPUT_LINE_BYTES, 'x'),
                                             "[tavrel] " + std::string(10, 'x')};
  EXPECT_EQ(lines, expected);
}

TEST(OutputLines, CutsAnOverlongLineBetweenCharacters) {
  const auto replacements = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\xEF\xBF\xBD";
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  // A limit of 8 bytes; each stream is fed one byte at a time, as the slowest child writes, and in
  // one piece, as the fastest: the parts must not depend on where the pieces were cut.
  const std::vector<Case> table = {
      {"fits with its line feed", "1234567\n", {"1234567\n"}},
      {"line feed one past the limit", "12345678\nabc", {"12345678", "\n", "abc"}},
      {"ASCII cut at the limit", "123456789\n", {"12345678", "9\n"}},
      {"cut with more to come", "123456789abc", {"12345678", "9abc"}},
      {"two-byte character across the limit", "1234567\xc3\xa9z\n", {"1234567", "\xc3\xa9z\n"}},
      {"four-byte character across the limit", "123456\xf0\x9f\x98\x80z", {"123456", "\xf0\x9f\x98\x80z"}},
      {"whole character at the end stays", "123456\xc3\xa9xyz", {"123456\xc3\xa9", "xyz"}},
      {"sequence cut short by the end", "1234567\xc3", {"1234567", "\xEF\xBF\xBD"}},
      {"stray byte at the limit", "1234567\xffz", {"1234567\xEF\xBF\xBD", "z"}},
      {"run of continuation bytes", std::string(10, '\x80'), {replacements(8), replacements(2)}},
  };
  for (const auto& c : table) {
    for (const bool one_piece : {false, true}) {
      std::vector<std::string> lines;
      const LineSink sink = [&](std::string line) { lines.push_back(std::move(line)); };
      OutputLines reader(8);
      if (one_piece)
        reader.feed(c.bytes, sink);
      else
        for (const char byte : c.bytes) reader.feed(std::string_view(&byte, 1), sink);
      reader.finish(sink);
      // A wrong cut can leave the reader unable to get past the rest of a piece: the table stops
      // at the first wrong row, before a later one could hang the run.
      ASSERT_EQ(lines, c.lines) << c.name << (one_piece ? ", in one piece" : ", one byte at a time");
    }
  }
}

// Numbers of the lines of one stream ("o" or "e") in the order the journal holds them.
std::vector<long> numbers_of(const std::vector<std::string>& journal, char stream) {
  std::vector<long> out;
  const std::string prefix = std::string("[tavrel] ") + stream;
  for (const auto& line : journal)
    if (line.rfind(prefix, 0) == 0) out.push_back(std::stol(line.substr(prefix.size())));
  return out;
}

TEST(OutputReader, AFloodOnBothStreamsKeepsTheOrderOfEachStream) {
  constexpr long kLines = 100000;
  AppState state;
  ChildProcess child = test::start_child({"flood", std::to_string(kLines)});
  // Two readers at once, as for a real child; joined here so the test knows when both are done.
  std::thread out(read_output_into_journal, state, "tavrel", std::move(child.stdout_pipe));
  std::thread err(read_output_into_journal, state, "tavrel", std::move(child.stderr_pipe));
  out.join();
  err.join();
  ASSERT_TRUE(child.process.wait());

  const auto journal = stack_logs(state).value();
  ASSERT_EQ(journal.size(), LOG_JOURNAL_LIMIT);
  const std::string& last = journal.back();
  EXPECT_TRUE(last == "[tavrel] o" + std::to_string(kLines - 1) || last == "[tavrel] e" + std::to_string(kLines - 1))
      << last;
  for (char stream : {'o', 'e'}) {
    const auto numbers = numbers_of(journal, stream);
    for (std::size_t i = 1; i < numbers.size(); ++i)
      ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "stream " << stream << " out of order or with a gap";
  }
}

TEST(OutputReader, StartedReaderDeliversOnItsOwnThread) {
  AppState state;
  ChildProcess child = test::start_child({"bytes", "6f75740a"});  // "out\n"
  start_output_reader(state, "tun2socks", std::move(child.stdout_pipe));
  start_output_reader(state, "tun2socks", std::move(child.stderr_pipe));
  ASSERT_TRUE(child.process.wait());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);  // safety net only
  while (stack_logs(state).value().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the line never arrived";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(stack_logs(state).value(), std::vector<std::string>{"[tun2socks] out"});
}

}  // namespace
}  // namespace nimbra
