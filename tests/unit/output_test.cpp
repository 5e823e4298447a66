/*
 * Checks the output module's text helpers and its line writers: JSON string quoting, boolean
 * words, the dropping of lines that are not valid UTF-8, a closed-output handler that runs once,
 * and number text that keeps ".0" and a dot decimal point in any locale. Written lines are read
 * back through LineCapture, or from a pipe that descriptor 1 points at.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <string>

#include "line_capture.h"
#include "output/output.h"

using qln::output::jsonQuoted;

namespace {

struct QuoteCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(JsonQuoted, EscapingTable) {
  const QuoteCase cases[] = {
      {"empty", "", "\"\""},
      {"quote backslash slash", "\"\\/", "\"\\\"\\\\\\/\""},
      {"slash in path", "a/b", "\"a\\/b\""},
      {"line feed", "x\ny", "\"x\\ny\""},
      {"named controls", "\b\f\r\t", "\"\\b\\f\\r\\t\""},
      {"other control", std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"nul", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"delete passes", "\x7f", "\"\x7f\""},
      {"e acute passes", "\xc3\xa9", "\"\xc3\xa9\""},
      {"astral passes", "\xf0\x9f\x8e\xa4", "\"\xf0\x9f\x8e\xa4\""},
      {"invalid utf8", "\xff\xfe", "\"\""},
      {"truncated sequence", "ab\xe2\x82", "\"\""},
      {"overlong slash", "\xc0\xaf", "\"\""},
      {"surrogate", "\xed\xa0\x80", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.input), c.expected) << c.name;
}

TEST(BoolJson, Words) {
  EXPECT_STREQ(qln::output::boolJSON(true), "true");
  EXPECT_STREQ(qln::output::boolJSON(false), "false");
}

TEST(WriteLine, InvalidUtf8WritesNothing) {
  qln::testing::LineCapture capture;
  // The out line with a stray 0xff and the err line ending on a lone lead byte 0xc3 are both
  // dropped whole, while the valid line after them still goes out.
  qln::output::writeLine("{\"a\":\"\xff\"}");
  qln::output::errLine("bad \xc3");
  qln::output::writeLine("{}");
  EXPECT_EQ(capture.out(), std::vector<std::string>{"{}"});
  EXPECT_TRUE(capture.err().empty());
}

int closedOutputCalls = 0;
void countClosedOutput() { ++closedOutputCalls; }

// Standard output whose reader is gone: the handler runs once, on the first
// line that finds it so, however many lines follow; a reader that is there
// never runs it.
TEST(WriteLine, AGoneReaderIsToldOnce) {
  struct Case {
    const char* name;
    bool readerGone;
    int calls;
  } cases[] = {{"reader there", false, 0}, {"reader gone", true, 1}};
  // SIGPIPE is ignored so that a write to a pipe with a closed read end fails with an error
  // instead of ending the test process; the old disposition is restored at the end.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    closedOutputCalls = 0;
    qln::output::setClosedOutputHandler(countClosedOutput);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    if (c.readerGone) ::close(fds[0]);
    const int savedOut = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    for (int i = 0; i < 3; ++i) qln::output::writeLine("{}");
    ::dup2(savedOut, STDOUT_FILENO);
    ::close(savedOut);
    ::close(fds[1]);
    if (!c.readerGone) {
      char got[16] = {};
      // Three "{}\n" lines make 9 bytes; asking for up to 16 shows that nothing more was written.
      EXPECT_EQ(::read(fds[0], got, sizeof got), 9);
      EXPECT_EQ(std::string(got, 9), "{}\n{}\n{}\n");
      ::close(fds[0]);
    }
    EXPECT_EQ(closedOutputCalls, c.calls);
  }
  qln::output::setClosedOutputHandler(nullptr);
  ::signal(SIGPIPE, previous);
}

TEST(NumberText, ShortestRoundTripKeepsPointZero) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0.0, "0.0"}, {25.0, "25.0"}, {-1.0, "-1.0"}, {0.5, "0.5"}, {0.1, "0.1"},
               {1440.25, "1440.25"}, {1.0 / 3.0, "0.3333333333333333"}};
  for (const auto& c : cases) EXPECT_EQ(qln::output::shortestDouble(c.v), c.text);
}

TEST(NumberText, FixedIgnoresCommaLocale) {
  // The locale name is copied because the pointer setlocale returns may be overwritten by the next
  // setlocale call.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  std::string saved = previous ? previous : "C";
  // Comma-decimal locales are tried in order and the first installed one is kept; C.UTF-8 is the
  // fallback, under which the checks still run.
  const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"};
  for (const char* n : names)
    if (std::setlocale(LC_ALL, n)) break;
  EXPECT_EQ(qln::output::fixed(0.01234, 4), "0.0123");
  // -38.25 is an exact binary tie, and -38.2 is its round-half-to-even result.
  EXPECT_EQ(qln::output::fixed(-38.25, 1), "-38.2");
  EXPECT_EQ(qln::output::fixed(-100.0, 1), "-100.0");
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
