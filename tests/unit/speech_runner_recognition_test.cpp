// The legacy runner's recognition side: the request chain, rollover, finals,
// error classification and dictation parking.
#include <gtest/gtest.h>

#include <utility>

#include "output/output.h"
#include "speech_runner_fixture.h"

namespace qln::testing {
namespace {

using Lines = std::vector<std::string>;
using platform::RecognitionError;
using platform::RecognitionResult;

// The line printed each time a new recognition request begins: once at start, then again after
// every rollover, recogniser final or retry.
const std::string kStart = R"({"ev":"start","engine":"legacy"})";
// The line a parked runner prints; as the dictation-off and probation tests show, code 201 is the
// error that parks rather than counts.
const std::string kParked = R"({"ev":"error","code":"201"})";

// Builds the exact line a counted error prints, so tests can compare whole lines rather than
// prefixes.
std::string errorLine(std::int64_t code) { return "{\"ev\":\"error\",\"code\":\"" + std::to_string(code) + "\"}"; }
std::string finalLine(const std::string& text) { return "{\"ev\":\"final\",\"text\":" + output::jsonQuoted(text) + "}"; }
// Code 201 parks; 1110 and 301 are neither counted nor printed; every other code seen here,
// including -1 and 0, counts toward giving up.
RecognitionError err(std::int64_t code) { return {"kAFAssistantErrorDomain", code}; }

class SpeechRunnerRecognitionTest : public SpeechRunnerTest {
 protected:
  // Emits as the recogniser's thread would and runs what that posts.
  std::optional<int> emit(std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
    // The sim reports false when no task is live, for example after the runner has stopped or
    // parked.
    EXPECT_TRUE(sim::simSpeech().emit(std::move(result), std::move(error))) << "no live task";
    // Running what the callback posted is what can end the process: the result is a status only
    // when it does (1 when the runner gives up) and nullopt otherwise.
    return exitOf([&] { clock->runUntilIdle(); });
  }

  // Feeds buffers for `ms` and notes when each event line appeared.
  std::vector<std::pair<std::uint64_t, std::string>> timeline(std::uint64_t ms) {
    std::vector<std::pair<std::uint64_t, std::string>> seen;
    // Lines already printed, such as the first start, are skipped so only lines that appear during
    // the feed are timed.
    std::size_t known = events().size();
    for (std::uint64_t t = 0; t < ms; t += 100) {
      feedFor(100);
      auto now = events();
      // Each new line is stamped with the elapsed time at the end of the 100 ms slice it appeared
      // in, so stamps are multiples of 100.
      for (; known < now.size(); ++known) seen.emplace_back(elapsedMs(), now[known]);
    }
    return seen;
  }
};

TEST_F(SpeechRunnerRecognitionTest, SilentRecognizerRollsOverEveryEightSecondsWithoutFinals) {
  for (bool onDevice : {true, false}) {
    SCOPED_TRACE(onDevice ? "on-device" : "server");
    // An empty scenario scripts no results, so every request stays silent and only the 8 s
    // rollover tick starts new ones.
    sim::setScenarioForTesting(json::object());
    capture.clear();
    sim::simSpeech().setOnDevice(onDevice);
    // The second pass begins where the first left the clock, so times are measured from this
    // origin.
    std::uint64_t origin = elapsedMs();
    makeRunner()->start();
    auto seen = timeline(30'000);
    // 30 s of feeding crosses ticks at 8, 16 and 24 s: three new starts, with the first start
    // printed before the timeline began.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(events().front(), kStart);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].first - origin, 8000 * (i + 1));
      EXPECT_EQ(seen[i].second, kStart);
    }

    auto requests = sim::simSpeech().requests();
    // The initial request plus one per rollover gives four.
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_TRUE(requests[i].reportsPartials);
      EXPECT_EQ(requests[i].requiresOnDevice, onDevice);
      EXPECT_TRUE(requests[i].taskStarted);
      // Each rollover cancels the request it replaces, so only the fourth, still live, is
      // uncancelled.
      EXPECT_EQ(requests[i].cancelled, i < 3) << "request " << i;
      EXPECT_FALSE(requests[i].audioEnded) << "a rolled-over request gets no endAudio";
    }
    // 100 ms .. 7.9 s (the tick at 8 s comes first), as 16 kHz.
    EXPECT_NEAR(static_cast<double>(requests[0].framesAppended), 79 * 1024 / 3, kConverterSlackFrames);
    // Stopped and dropped so the next pass makes a fresh runner against a fresh scenario and an
    // empty capture.
    runner->stop();
    runner.reset();
  }
}

TEST_F(SpeechRunnerRecognitionTest, RolloverPublishesTheLastPartialWhetherOrNotPartialsAreShown) {
  struct Case {
    bool partials;
    Lines expected;
  } cases[] = {
      {true,
       {kStart, R"({"ev":"partial","text":"hello"})", R"({"ev":"partial","text":"hello there"})",
        R"({"ev":"final","text":"hello there"})", kStart, kStart}},
      {false, {kStart, R"({"ev":"final","text":"hello there"})", kStart, kStart}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partials ? "partials on" : "partials off");
    // Only the first request is scripted: partials at 1 s and 2 s, then silence, so later requests
    // produce nothing.
    sim::setScenarioForTesting(json::parse(R"({"speech": {"requests": [
        [{"atMs": 1000, "partial": "hello"}, {"atMs": 2000, "partial": "hello there"}]]}})"));
    capture.clear();
    RunnerOptions o;
    o.partials = c.partials;
    makeRunner(o)->start();
    // The tick at 8 s turns the last partial into a final even with partials hidden; the tick at
    // 16 s only starts a request.
    feedFor(16'000);  // the second rollover has nothing to publish
    EXPECT_EQ(events(), c.expected);
    runner->stop();
    runner.reset();
  }
}

TEST_F(SpeechRunnerRecognitionTest, FinalTextIsPublishedVerbatimUnlessBlank) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> line;
  } cases[] = {
      {"surrounding whitespace kept", "  hello world \n", R"({"ev":"final","text":"  hello world \n"})"},
      {"plain", "ok", R"({"ev":"final","text":"ok"})"},
      {"empty", "", std::nullopt},
      {"ASCII blanks", " \t\r\n", std::nullopt},
      {"Unicode blanks", "\u00A0\u3000\u2028", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::setScenarioForTesting(json::object());
    capture.clear();
    makeRunner()->start();
    // The second field marks the result final; an empty or all-blank text, Unicode blanks
    // included, prints nothing, yet a new request still starts.
    emit(RecognitionResult{c.text, true}, std::nullopt);
    Lines expected{kStart};
    if (c.line) expected.push_back(*c.line);
    expected.push_back(kStart);  // a recogniser final always starts a new request
    EXPECT_EQ(events(), expected);
    runner->stop();
    runner.reset();
  }
}

TEST_F(SpeechRunnerRecognitionTest, SimulatedDictationOffParksAndRetriesEveryMinute) {
  globals::simDictationOff = true;
  makeRunner()->start();
  // Parking at 300 ms is followed by a retry 60 s later, at 60.3 s, and that retry parks again 300
  // ms after; the first start is printed before the timeline.
  auto seen = timeline(121'000);
  std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {300, kParked}, {60'300, kStart}, {60'600, kParked}, {120'600, kStart}, {120'900, kParked}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(events().front(), kStart);

  auto requests = sim::simSpeech().requests();
  // The initial request and two retries; none of them ever got a task.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_FALSE(r.taskStarted);
  EXPECT_NEAR(static_cast<double>(requests[0].framesAppended), 2 * 1024 / 3, kConverterSlackFrames)
      << "a parked runner must append to no request";
  // Capture and metering go on while parked.
  EXPECT_GE(capture.outContaining("\"micAcoustic\"").size(), 230u);
  EXPECT_TRUE(capture.outContaining("tapStall").empty());
}

TEST_F(SpeechRunnerRecognitionTest, RetriedRequestIsOnProbationUntilTheRecognizerAnswers) {
  makeRunner()->start();
  feedFor(1000);
  emit(std::nullopt, err(201));
  EXPECT_EQ(events(), (Lines{kStart, kParked}));
  // The retry comes 60 s after the park at 1 s.
  feedFor(60'000);  // the retry at 61 s
  EXPECT_EQ(events(), (Lines{kStart, kParked, kStart}));
  feedFor(12'000);  // rollover ticks at 64 and 72 s do nothing on probation
  EXPECT_EQ(events().size(), 3u);
  // Any answer from the recogniser, here a partial, ends probation.
  emit(RecognitionResult{"back again", false}, std::nullopt);
  feedFor(7000);  // the tick at 80 s publishes and restarts again
  EXPECT_EQ(events(), (Lines{kStart, kParked, kStart, R"({"ev":"partial","text":"back again"})",
                             R"({"ev":"final","text":"back again"})", kStart}));
  auto requests = sim::simSpeech().requests();
  // Initial, retry and the request started at 80 s.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].cancelled);
}

TEST_F(SpeechRunnerRecognitionTest, ConsecutiveErrorsGiveUpAfterTheFifth) {
  enum class Kind { error, final, rollover };
  struct Step {
    Kind kind;
    std::int64_t code = 0;
  };
  // 1110 and 301 are the codes that neither count nor reset; any other code counts, and only a
  // recogniser final resets.
  const Step e203{Kind::error, 203}, e1110{Kind::error, 1110}, e301{Kind::error, 301}, fin{Kind::final},
      tick{Kind::rollover};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Worked example: in the final case four errors count, the final resets to zero, and four more
    // reach only four, so there is no exit and eight error lines are printed.
    std::optional<std::size_t> exitAfter;  // 1-based step
    std::size_t errorLines;
  } cases[] = {
      {"five in a row", {e203, e203, e203, e203, e203}, 5, 5},
      {"1110 and 301 neither count nor reset", {e203, e1110, e203, e301, e203, e203, e203}, 7, 5},
      {"a recogniser final resets", {e203, e203, e203, e203, fin, e203, e203, e203, e203}, std::nullopt, 8},
      {"a rollover does not reset", {e203, e203, e203, e203, tick, e203}, 6, 5},
      {"codes are counted whatever they are", {{Kind::error, -1}, {Kind::error, 0}, e203, {Kind::error, 1101}, e203},
       5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::setScenarioForTesting(json::object());
    capture.clear();
    // A recording is made so that the line written on giving up can be checked against the
    // finalized file.
    std::string file = path("errors.wav");
    RunnerOptions o;
    o.recordPath = file;
    makeRunner(o)->start();
    feedFor(500);
    std::optional<std::size_t> exitedAfter;
    // The loop stops at the first exit, since the runner is gone after giving up.
    for (std::size_t i = 0; i < c.steps.size() && !exitedAfter; ++i) {
      std::optional<int> status;
      switch (c.steps[i].kind) {
        case Kind::error: status = emit(std::nullopt, err(c.steps[i].code)); break;
        case Kind::final: status = emit(RecognitionResult{"words", true}, std::nullopt); break;
        // 8000 ms of feeding always crosses one rollover tick.
        case Kind::rollover: status = exitOf([&] { feedFor(8000); }); break;
      }
      if (status) {
        EXPECT_EQ(*status, 1);
        exitedAfter = i + 1;
      }
    }
    EXPECT_EQ(exitedAfter, c.exitAfter);
    auto out = events();
    std::size_t errors = 0;
    for (const auto& line : out)
      if (line.find(R"("ev":"error")") != std::string::npos) ++errors;
    EXPECT_EQ(errors, c.errorLines);
    if (c.exitAfter) {
      std::uint32_t bytes = finalizedDataBytes(file);
      ASSERT_GE(out.size(), 2u);
      // Recorded milliseconds are data bytes / 32: 16 kHz at 2 bytes a frame is 32 bytes per ms.
      EXPECT_EQ(out.back(), "{\"ev\":\"recorded\",\"ms\":" + std::to_string(bytes / 32) + "}");
      // The fifth error line comes just before the recording is closed.
      EXPECT_TRUE(out[out.size() - 2].starts_with(R"({"ev":"error","code":")")) << out[out.size() - 2];
      EXPECT_EQ(capture.err().back(), "speech: giving up after 5 consecutive errors");
      // Giving up also stops the audio engine.
      EXPECT_EQ(sim::simAudio().log().runningEngines, 0);
    } else {
      // Without giving up, no recorded line has been printed before stop.
      EXPECT_TRUE(capture.outContaining("\"recorded\"").empty());
      runner->stop();
    }
    runner.reset();
  }
}

TEST_F(SpeechRunnerRecognitionTest, FiveErrorsWriteTheseLinesExactly) {
  std::string file = path("five.wav");
  RunnerOptions o;
  o.recordPath = file;
  makeRunner(o)->start();
  feedFor(1000);
  // Each of the first four counted errors prints its line and starts a new request without
  // exiting; the fifth returns status 1.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(emit(std::nullopt, err(1700)), std::nullopt);
  EXPECT_EQ(emit(std::nullopt, err(1700)), 1);
  std::string e = R"({"ev":"error","code":"1700"})";
  // The recording line comes first, then a start before each of the five errors, then the recorded
  // line on exit.
  Lines expected = {"{\"ev\":\"recording\",\"path\":" + output::jsonQuoted(file) + "}",
                    kStart, e, kStart, e, kStart, e, kStart, e, kStart, e,
                    "{\"ev\":\"recorded\",\"ms\":" + std::to_string(finalizedDataBytes(file) / 32) + "}"};
  EXPECT_EQ(events(), expected);
  EXPECT_EQ(capture.err(), (Lines{"speech: voice processing off (no --voice-isolation)",
                                  "speech: giving up after 5 consecutive errors"}));
}

TEST_F(SpeechRunnerRecognitionTest, CallbacksOfAReplacedRequestAreIgnored) {
  auto recognizer = std::make_shared<CapturingRecognizer>();
  RunnerOptions o;
  o.recognizer = recognizer;
  makeRunner(o)->start();
  // The tick at 8 s starts the second task, so two handlers are held.
  feedFor(8000);  // rollover: request 2 replaces request 1
  ASSERT_EQ(recognizer->handlers.size(), 2u);
  // The first handler is copied so it can still be called after its request was replaced.
  auto stale = recognizer->handlers[0];
  // Already under way when the request was replaced: partial, final, a
  // counted error, a park, each with the old generation.
  stale(RecognitionResult{"old partial", false}, std::nullopt);
  stale(RecognitionResult{"old final", true}, std::nullopt);
  stale(std::nullopt, err(203));
  stale(std::nullopt, err(201));
  // Runs what the stale calls posted; any of it taking effect would add lines or exit.
  clock->runUntilIdle();
  EXPECT_EQ(events(), (Lines{kStart, kStart}));

  // The current request still works, and the stale partial did not leak
  // into the next rollover.
  recognizer->handlers[1](RecognitionResult{"new", false}, std::nullopt);
  // The next tick, at 16 s, publishes the new request's partial; the old partial is not reused.
  feedFor(8000);
  EXPECT_EQ(events(), (Lines{kStart, kStart, R"({"ev":"partial","text":"new"})", finalLine("new"), kStart}));
}

TEST_F(SpeechRunnerRecognitionTest, ResultAndErrorInOneCallbackResultFirst) {
  struct Case {
    const char* name;
    RecognitionResult result;
    std::int64_t code;
    // In each case the result is handled before the error: 1110 restarts silently after turning
    // the partial into a final, 203 prints its error first and then the final, 201 parks without
    // publishing the partial, and a final makes the error stale.
    Lines after;  // following the first start line
  } cases[] = {
      {"partial then silent restart", {"x", false}, 1110,
       {R"({"ev":"partial","text":"x"})", R"({"ev":"final","text":"x"})", kStart}},
      {"partial then counted error", {"z", false}, 203,
       {R"({"ev":"partial","text":"z"})", errorLine(203), R"({"ev":"final","text":"z"})", kStart}},
      {"partial then park: the partial is not published", {"y", false}, 201,
       {R"({"ev":"partial","text":"y"})", kParked}},
      // The final already started a new request, so the error is stale.
      {"final then error", {"done", true}, 203, {R"({"ev":"final","text":"done"})", kStart}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::setScenarioForTesting(json::object());
    capture.clear();
    makeRunner()->start();
    emit(c.result, err(c.code));
    Lines expected{kStart};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(events(), expected);
    runner->stop();
    runner.reset();
  }
}

TEST_F(SpeechRunnerRecognitionTest, StoppedRunnerIgnoresLateCallbacks) {
  auto recognizer = std::make_shared<CapturingRecognizer>();
  RunnerOptions o;
  o.recognizer = recognizer;
  makeRunner(o)->start();
  // Stopping before the callback means neither the final nor the error acts, and no new task is
  // started.
  runner->stop();
  recognizer->handlers[0](RecognitionResult{"late", true}, err(203));
  clock->runUntilIdle();
  EXPECT_EQ(events(), (Lines{kStart}));
  // Only the first task was ever started.
  EXPECT_EQ(recognizer->handlers.size(), 1u);
}

}  // namespace
}  // namespace qln::testing
