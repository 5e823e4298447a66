/*
 * Runs the narrate mode as a child process and checks its single reply line: the product binary on
 * requests fed through standard input, the sim with a language-model scenario that echoes its
 * input, and a request far larger than any of those, each expected to end with status 0.
 */
#include <gtest/gtest.h>

#include "binaries.h"
#include "process_runner.h"

namespace {

using namespace qln::testing;

// Any well-formed JSON object, a probe or a user prompt, gets unsupportedOS from the product,
// while text that is not JSON, an empty input and a top-level array all get badRequest.
TEST(NarrateProcess, ProductAnswersFromStandardInput) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"probe":true})", R"({"ok":false,"reason":"unsupportedOS"})" "\n"},
      {R"({"user":"Hi"})", R"({"ok":false,"reason":"unsupportedOS"})" "\n"},
      {"hello", R"({"ok":false,"reason":"badRequest"})" "\n"},
      {"", R"({"ok":false,"reason":"badRequest"})" "\n"},
      {"[1,2]", R"({"ok":false,"reason":"badRequest"})" "\n"},
      // {"probe":true} in UTF-16LE with its byte-order mark: well-formed.
      {std::string("\xFF\xFE{\0\"\0p\0r\0o\0b\0e\0\"\0:\0t\0r\0u\0e\0}\0", 30),
       R"({"ok":false,"reason":"unsupportedOS"})" "\n"},
  };
  for (const auto& c : cases) {
    auto r = runProcess({.args = {kHelper, "narrate"}, .stdinData = c.in});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out) << c.in;
    EXPECT_EQ(r.err, "");
  }
}

TEST(NarrateProcess, SimGenerationReachesTheHostOnOneLine) {
  std::string scenario = writeTempFile(R"({"capabilities": {"languageModel": true},
      "languageModel": {"echo": true, "delayMs": 50}})");
  auto r = runProcess({.args = {kSim, "narrate"},
                       .env = {{"QLN_SIM_SCENARIO", scenario}},
                       .stdinData = R"({"user":" \"Hi\"\n","system":"Be/brief"})"});
  EXPECT_EQ(r.status, 0);
  // The echo puts the system text after "instructions: " and the user text after "prompt: ", so
  // the user text's leading space gives two spaces; its quotes and newline come back escaped and
  // the slash comes back as \/.
  EXPECT_EQ(r.out, R"({"ok":true,"text":"instructions: Be\/brief\nprompt:  \"Hi\"\n"})" "\n");
  std::remove(scenario.c_str());
}

TEST(NarrateProcess, OversizedRequestIsRefused) {
  // 17u << 20 is 17,825,792 bytes of 'a' inside the user field, and the product is expected to
  // answer badRequest rather than an unsupportedOS reply.
  std::string big = "{\"user\":\"" + std::string(17u << 20, 'a') + "\"}";
  auto r = runProcess({.args = {kHelper, "narrate"}, .stdinData = big});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"ok":false,"reason":"badRequest"})" "\n");
}

}  // namespace
