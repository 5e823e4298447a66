/*
 * Exercises narrateAnswer, which turns the request bytes into a JSON answer string, against
 * language-model scenarios scripted through the sim backend. It also exercises readNarrateRequest
 * on a pipe. The cases pin the order of checks: parsing, then system support, then model
 * availability, then the user text. They also check that UTF-16 and UTF-32 requests are read like
 * UTF-8, what the model session receives (read back with lastModelRequestForTesting), that deeply
 * nested or malformed bodies answer badRequest, and where the reader stops. Each test installs its
 * scenario before calling, and the fixture clears it afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "commands/narrate.h"
#include "platform/sim/scenario.h"
#include "platform/sim/sim_backend.h"

namespace {

using nlohmann::json;
using qln::commands::narrateAnswer;

// A scenario with the language-model capability switched on; `model` scripts availability,
// generated text or an error. A bare json::object() lacks the capability and stands for an old
// system, which answers unsupportedOS.
json modelScenario(json model) {
  return json{{"capabilities", {{"languageModel", true}}}, {"languageModel", std::move(model)}};
}

class NarrateTest : public ::testing::Test {
 protected:
  void TearDown() override { qln::sim::setScenarioForTesting(json::object()); }
};

// Unparsable input answers badRequest even on an old system, so parsing comes first. Availability
// is checked before a blank user, and the ideographic space U+3000 counts as blank. A probe that
// is not a boolean counts as false, so a body with no user text is badRequest. A slash in
// generated text comes back escaped as \/.
TEST_F(NarrateTest, OrderOfChecksAndReasons) {
  struct Case {
    const char* name;
    json scenario;
    std::string request;
    std::string answer;
  } cases[] = {
      {"not json on an old system", json::object(), "hello", R"({"ok":false,"reason":"badRequest"})"},
      {"empty input", json::object(), "", R"({"ok":false,"reason":"badRequest"})"},
      {"array top level", json::object(), "[1,2]", R"({"ok":false,"reason":"badRequest"})"},
      {"truncated", json::object(), R"({"user":"Hi")", R"({"ok":false,"reason":"badRequest"})"},
      {"old system", json::object(), R"({"probe":true})", R"({"ok":false,"reason":"unsupportedOS"})"},
      {"probe with model", modelScenario({{"availability", "available"}}), R"({"probe":true})", R"({"ok":true,"text":""})"},
      {"feature off even for a probe", modelScenario({{"availability", "appleIntelligenceNotEnabled"}}), R"({"probe":true})", R"({"ok":false,"reason":"appleIntelligenceNotEnabled"})"},
      {"device not eligible", modelScenario({{"availability", "deviceNotEligible"}}), R"({"user":"Hi"})", R"({"ok":false,"reason":"deviceNotEligible"})"},
      {"not ready", modelScenario({{"availability", "modelNotReady"}}), R"({"user":"Hi"})", R"({"ok":false,"reason":"modelNotReady"})"},
      {"other reason", modelScenario({{"availability", "other"}}), R"({"user":"Hi"})", R"({"ok":false,"reason":"unavailable"})"},
      {"unavailable before a blank user", modelScenario({{"availability", "modelNotReady"}}), R"({"user":"   "})", R"({"ok":false,"reason":"modelNotReady"})"},
      {"blank user", modelScenario({{"text", "x"}}), "{\"user\":\" \\n\\t\\u3000\"}", R"({"ok":false,"reason":"badRequest"})"},
      {"user not text", modelScenario({{"text", "x"}}), R"({"user":5})", R"({"ok":false,"reason":"badRequest"})"},
      {"probe not boolean counts as false", modelScenario({{"text", "x"}}), R"({"probe":1})", R"({"ok":false,"reason":"badRequest"})"},
      {"generated text escaped", modelScenario({{"text", "She said \"hi\"\nthen left/"}}), R"({"user":"Hi"})", R"({"ok":true,"text":"She said \"hi\"\nthen left\/"})"},
      {"failure description", modelScenario({{"error", "The model \"timed\" out"}}), R"({"user":"Hi"})", R"({"ok":false,"reason":"The model \"timed\" out"})"},
      {"neither text nor error", modelScenario(json::object()), R"({"user":"Hi"})", R"({"ok":false,"reason":"generationFailed"})"},
  };
  // The scenario is replaced for each case, so no case sees the model state of the one before it.
  for (auto& c : cases) {
    qln::sim::setScenarioForTesting(c.scenario);
    EXPECT_EQ(narrateAnswer(c.request), c.answer) << c.name;
  }
}

// The request in one of the encodings the platform's JSON reader takes.
enum class Form { utf16le, utf16be, utf32le, utf32be };
// Writes each code point as 2- or 4-byte units in the chosen order, with U+FEFF in front when
// `bom` is set. Code points from 0x10000 up become a surrogate pair. For U+1F600, 0x1F600 -
// 0x10000 = 0xF600, so the high unit is 0xD800 + (0xF600 >> 10) = 0xD83D and the low unit is
// 0xDC00 + (0xF600 & 0x3FF) = 0xDE00.
std::string encoded(const std::u32string& text, Form form, bool bom) {
  std::u32string all = bom ? U"\uFEFF" + text : text;
  std::string out;
  auto put = [&](std::uint32_t unit, int bytes, bool little) {
    for (int i = 0; i < bytes; ++i) {
      // Little order takes the low byte first (shift 0, then 8). Big order starts at the top: for
      // 2 bytes that is shift 8, then 0.
      int shift = 8 * (little ? i : bytes - 1 - i);
      out += static_cast<char>((unit >> shift) & 0xFF);
    }
  };
  for (char32_t c : all) {
    switch (form) {
      case Form::utf16le:
      case Form::utf16be: {
        const bool little = form == Form::utf16le;
        if (c >= 0x10000) {
          put(0xD800 + ((c - 0x10000) >> 10), 2, little);
          put(0xDC00 + ((c - 0x10000) & 0x3FF), 2, little);
        } else {
          put(c, 2, little);
        }
        break;
      }
      case Form::utf32le: put(c, 4, true); break;
      case Form::utf32be: put(c, 4, false); break;
    }
  }
  return out;
}

TEST_F(NarrateTest, RequestsInUtf16AndUtf32AreReadLikeUtf8) {
  // Holds a 2-byte UTF-8 character and a character outside the 16-bit range, so both plain units
  // and surrogate pairs are exercised, plus a system field.
  const std::u32string user = U"{\"user\":\"H\u00E9 \U0001F600\",\"system\":\"Be brief.\"}";
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"UTF-16LE with mark", encoded(user, Form::utf16le, true), R"({"ok":true,"text":"x"})"},
      {"UTF-16LE", encoded(user, Form::utf16le, false), R"({"ok":true,"text":"x"})"},
      {"UTF-16BE with mark", encoded(user, Form::utf16be, true), R"({"ok":true,"text":"x"})"},
      {"UTF-16BE", encoded(user, Form::utf16be, false), R"({"ok":true,"text":"x"})"},
      {"UTF-32LE with mark", encoded(user, Form::utf32le, true), R"({"ok":true,"text":"x"})"},
      {"UTF-32LE", encoded(user, Form::utf32le, false), R"({"ok":true,"text":"x"})"},
      {"UTF-32BE with mark", encoded(user, Form::utf32be, true), R"({"ok":true,"text":"x"})"},
      {"UTF-32BE", encoded(user, Form::utf32be, false), R"({"ok":true,"text":"x"})"},
      {"UTF-8 with mark", "\xEF\xBB\xBF{\"user\":\"Hi\"}", R"({"ok":true,"text":"x"})"},
      {"UTF-16 with a lone surrogate", encoded(U"{\"user\":\"", Form::utf16le, false) + std::string("\x00\xD8", 2) +
                                           encoded(U"\"}", Form::utf16le, false),
       R"({"ok":false,"reason":"badRequest"})"},
      {"UTF-16 cut in a unit", encoded(user, Form::utf16be, true) + std::string(1, '\0'), R"({"ok":false,"reason":"badRequest"})"},
      {"UTF-16 not an object", encoded(U"[1]", Form::utf16le, true), R"({"ok":false,"reason":"badRequest"})"},
  };
  for (const auto& c : cases) {
    qln::sim::setScenarioForTesting(modelScenario({{"text", "x"}}));
    EXPECT_EQ(narrateAnswer(c.request), c.answer) << c.name;
    // Only successful cases are checked for what reached the model. The UTF-8-with-mark case, the
    // one request whose first byte is 0xEF, is skipped because its user text is "Hi" rather than
    // `user`.
    if (c.answer == R"({"ok":true,"text":"x"})" && c.request.find('\xEF') != 0) {
      auto asked = qln::sim::lastModelRequestForTesting();
      ASSERT_TRUE(asked.has_value()) << c.name;
      // The prompt reaches the session as UTF-8 whatever encoding the request used.
      EXPECT_EQ(asked->prompt, "H\xC3\xA9 \xF0\x9F\x98\x80") << c.name;
      EXPECT_EQ(asked->instructions, std::optional<std::string>("Be brief.")) << c.name;
    }
  }
}

// An empty or non-string system field gives the session no instructions, and the user text is
// passed on with its surrounding whitespace intact.
TEST_F(NarrateTest, SessionGetsInstructionsAndUntrimmedPrompt) {
  struct Case {
    std::string request;
    std::optional<std::string> instructions;
    std::string prompt;
  } cases[] = {
      {R"({"user":"Hi","system":""})", std::nullopt, "Hi"},
      {R"({"user":"Hi","system":5})", std::nullopt, "Hi"},
      {R"({"user":"  Hi\n","system":"Be brief."})", "Be brief.", "  Hi\n"},
  };
  for (const auto& c : cases) {
    qln::sim::setScenarioForTesting(modelScenario({{"text", "ok"}}));
    EXPECT_EQ(narrateAnswer(c.request), R"({"ok":true,"text":"ok"})");
    auto asked = qln::sim::lastModelRequestForTesting();
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->instructions, c.instructions) << c.request;
    EXPECT_EQ(asked->prompt, c.prompt) << c.request;
  }
}

TEST_F(NarrateTest, HostileBodiesAnswerBadRequest) {
  // 100000 nested arrays and 50000 nested objects test depth. The other bodies are an invalid
  // UTF-8 byte, an unterminated object and a lone NUL byte; each must be refused rather than
  // crash.
  std::string deep(100000, '[');
  std::string deepObject;
  for (int i = 0; i < 50000; ++i) deepObject += "{\"a\":";
  const std::string bodies[] = {deep, deepObject, std::string("{\"user\":\"\xff\"}"), "{\"user\":\"x\"", std::string(1, '\0')};
  for (const auto& b : bodies) EXPECT_EQ(narrateAnswer(b), R"({"ok":false,"reason":"badRequest"})");
}

// The request reader on a pipe fed in odd-sized writes: up to the limit the
// whole input is the request; past it the answer is a refusal and the reader
// takes no more than one byte beyond the limit.
TEST(NarrateRequestReader, StopsAtTheLimit) {
  constexpr std::size_t kLimit = qln::commands::kMaxNarrateRequestBytes;
  struct Case {
    const char* name;
    std::size_t bytes;
    bool accepted;
  } cases[] = {
      {"empty input", 0, true},
      {"exactly the limit", kLimit, true},
      {"one byte past the limit", kLimit + 1, false},
      {"far past the limit", kLimit + (5u << 20), false},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Writes in 1000003-byte chunks so the writes do not line up with the reader's reads, then
    // closes its end so the reader sees end of input. It stops early if a write fails.
    std::thread writer([fd = fds[1], n = c.bytes] {
      const std::string chunk(1000003, 'a');
      for (std::size_t done = 0; done < n;) {
        const std::size_t want = std::min(chunk.size(), n - done);
        const ssize_t wrote = ::write(fd, chunk.data(), want);
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
      }
      ::close(fd);
    });
    // Runs on the test thread while the writer fills the pipe, so for inputs past the limit the
    // writer may block until the drain loop below empties the pipe.
    auto request = qln::commands::readNarrateRequest(fds[0]);
    EXPECT_EQ(request.has_value(), c.accepted) << c.name;
    // A refused request is an empty optional, so its size counts as 0 here.
    EXPECT_EQ(request.value_or("").size(), c.accepted ? c.bytes : 0) << c.name;
    // What the reader left is still in the pipe.
    std::size_t left = 0;
    char buf[65536];
    // Reads until end of input. This frees a blocked writer so the join after it can return.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) left += static_cast<std::size_t>(n);
    writer.join();
    ::close(fds[0]);
    // A refused read took kLimit + 1 bytes. Far past the limit, kLimit + 5 MiB were written, so 5
    // MiB - 1 bytes are expected to remain.
    EXPECT_EQ(left, c.accepted ? 0 : c.bytes - kLimit - 1) << c.name;
  }
}

}  // namespace
