#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>

#include "analyzer_runner_fixture.h"
#include "platform/sim/sim_speech.h"
#include "platform/speech_recognizer.h"
#include "speech/speech_runner.h"
#include "wav_file.h"

namespace qln::testing {
namespace {

using platform::MediaTimeRange;

// Samples of the recording within `tolerance` of `value`.
std::size_t samplesNear(const WavFile& wav, int value, int tolerance) {
  std::size_t n = 0;
  for (std::int16_t v : wav.samples)
    if (std::abs(v - value) < tolerance) ++n;
  return n;
}

// A hand-off as the driver makes it: a legacy runner, kept in `legacy`,
// continues the recording at `file`.
std::function<void(speech::WavRecorderPtr, speech::HeldAudio)> legacyTakesOver(std::shared_ptr<SpeechRunner>& legacy,
                                                                               const std::string& file) {
  return [&legacy, file](speech::WavRecorderPtr recorder, speech::HeldAudio held) {
    legacy = SpeechRunner::make(platform::speechRecognition().recognizer("en-US"), true, std::nullopt, file,
                                dispatch::nowNs(), false, std::move(recorder), std::move(held));
    legacy->start();
  };
}

using Strings = std::vector<std::string>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const std::string kStartLine = "out {\"ev\":\"start\",\"engine\":\"analyzer\"}";
const std::string kFailOverLine = "out {\"ev\":\"error\",\"code\":\"analyzer\"}";

TEST(AnalyzerAudioRange, MillisecondsRoundHalvesAwayFromZeroAndRejectUnusableRanges) {
  struct Case {
    std::optional<MediaTimeRange> range;
    std::string suffix;
  };
  const Case cases[] = {
      {MediaTimeRange{1.2, 0.78}, ",\"a0\":1200,\"a1\":1980"},
      {MediaTimeRange{0.0005, 0.002}, ",\"a0\":1,\"a1\":3"},
      {MediaTimeRange{-0.0015, 0.002}, ",\"a0\":-2,\"a1\":1"},
      {MediaTimeRange{2.0, 0.0}, ""},
      {MediaTimeRange{2.0, -0.5}, ""},
      {MediaTimeRange{0.0001, 0.0002}, ""},  // both round to 0 ms
      {MediaTimeRange{kNaN, 1.0}, ""},
      {MediaTimeRange{0.5, kInf}, ""},
      {MediaTimeRange{1e300, 1e300}, ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix.empty() ? "no range" : c.suffix);
    EXPECT_EQ(qlnAudioSuffix(qlnAudioRangeMs(c.range)), c.suffix);
  }
}

// ---- Engine start, warm-up backlog and conversion ----

TEST_F(AnalyzerRunnerTest, FailedStartsRetryWithOneRecorderAndGiveUpAfterSixty) {
  sim::simAudio().setStartFailures(-1);
  makeRunner({.recordPath = path("mic.wav")})->start();
  std::optional<int> status;
  for (int i = 0; i < 60 && !status; ++i) status = exitOf([&] { clock->advanceSeconds(2.0); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(count("\"recording\""), 1u);
  EXPECT_EQ(count("\"engineStart\""), 1u);
  EXPECT_EQ(count("mic not ready"), 60u);
  EXPECT_EQ(events().back(), "err speech: mic not ready (attempt 60)");
  // Like the legacy runner: no recorded line, and the file is a valid WAV.
  EXPECT_EQ(count("\"recorded\""), 0u);
  std::ifstream in(path("mic.wav"), std::ios::binary);
  std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(file.size(), 44u);
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  EXPECT_EQ(file.substr(36, 4), "data");
  EXPECT_EQ(file.substr(40, 4), std::string(4, '\0'));
}

TEST_F(AnalyzerRunnerTest, WarmUpBacklogIsFlushedIntoTheAnalyzerAfterTheStartLine) {
  struct Case {
    int buffers;
    std::uint32_t frames;
    Strings expected;
    double framesAt16k;
  };
  const Case cases[] = {
      // The backlog holds the capture's converted audio: the resampler keeps
      // the first 20 ms back to fill its filter, and hands the rest over in
      // pieces of its own size.
      {100, 480, {kStartLine, "err speech: analyzer warm-up backlog flushed (89 buffers, 980 ms)"}, 16000},
      {0, 480, {kStartLine}, 0},
      // 30 s at 16 kHz is 480,000 frames: 1406 whole buffers of 1024 frames
      // at 48 kHz fit, the first of which gives nothing yet.
      {1406, 1024, {kStartLine, "err speech: analyzer warm-up backlog flushed (1405 buffers, 29969 ms)"}, 479915},
      {1407, 1024, {kStartLine, "err speech: analyzer warm-up backlog flushed (1406 buffers, 29994 ms)"}, 479915},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffers);
    sim::setScenarioForTesting(nlohmann::json::object());
    clearLog();
    makeRunner()->start();
    for (int i = 0; i < c.buffers; ++i) sim::simAudio().deliver(*buffer(0.2f, c.frames));
    clock->runUntilIdle();
    EXPECT_EQ(events(), c.expected);
    auto log = sim::simAnalyzer().log();
    ASSERT_EQ(log.sessions.size(), 1u);
    // Less the resampler's delay, held back until more audio comes.
    EXPECT_NEAR(static_cast<double>(log.sessions[0].framesConsumed), c.framesAt16k, 600);
    EXPECT_EQ(log.transcribers, (std::vector<platform::TranscriberConfiguration>{{"en-US", true, true, true}}));
    EXPECT_EQ(log.sessions[0].options, (platform::AnalyzerOptions{platform::AnalyzerPriority::userInitiated,
                                                                  platform::ModelRetention::processLifetime}));
    runner->stop();
    EXPECT_TRUE(sim::simAnalyzer().log().sessions[0].inputFinished);
  }
}

TEST_F(AnalyzerRunnerTest, LiveBuffersAreConvertedAndAFailingConversionIsReportedOnce) {
  startLive();
  const platform::AudioFormat wrong{48000, 1, platform::CommonFormat::int16, false};
  for (int i = 0; i < 3; ++i) sim::simAudio().deliver(*buffer(0, 1024, wrong));
  for (int i = 0; i < 10; ++i) sim::simAudio().deliver(*buffer(0.2f));
  clock->runUntilIdle();
  EXPECT_EQ(events(), (Strings{kStartLine,
                               "err speech: analyzer input conversion failed (the input buffer is not in the "
                               "converter's input format); these buffers are not reaching recognition"}));
  auto session = sim::simAnalyzer().log().sessions.at(0);
  ASSERT_TRUE(session.inputFormat);
  EXPECT_EQ(*session.inputFormat, (platform::AudioFormat{16000, 1, platform::CommonFormat::int16, false}));
  EXPECT_NEAR(static_cast<double>(session.framesConsumed), 10 * 1024 / 3.0, 400);
}

// ---- Results ----

TEST_F(AnalyzerRunnerTest, ResultsBecomeLinesAndTheFailOverFinalisesThePendingHypothesis) {
  struct Step {
    std::string text;
    bool isFinal;
    std::optional<MediaTimeRange> range;
  };
  struct Case {
    const char* name;
    bool partials;
    std::vector<Step> steps;
    Strings lines;  // between the start line and the fail-over
  };
  const Case cases[] = {
      {"final with range", true, {{"hello there", true, MediaTimeRange{1.2, 0.78}}},
       {"out {\"ev\":\"final\",\"text\":\"hello there\",\"a0\":1200,\"a1\":1980}"}},
      {"pending partial", true, {{"hello wor", false, MediaTimeRange{0.5, kNaN}}},
       {"out {\"ev\":\"partial\",\"text\":\"hello wor\"}", "out {\"ev\":\"final\",\"text\":\"hello wor\"}"}},
      {"partials off still pend", false, {{"hello", false, {}}, {"hello wor", false, MediaTimeRange{0, 1}}},
       {"out {\"ev\":\"final\",\"text\":\"hello wor\"}"}},
      {"repeats are written", true, {{"a", false, MediaTimeRange{0, 0.25}}, {"a", false, {}}},
       {"out {\"ev\":\"partial\",\"text\":\"a\",\"a0\":0,\"a1\":250}", "out {\"ev\":\"partial\",\"text\":\"a\"}",
        "out {\"ev\":\"final\",\"text\":\"a\"}"}},
      {"blank final clears pending", true, {{"hello", false, {}}, {" \n ", true, MediaTimeRange{0, 1}}},
       {"out {\"ev\":\"partial\",\"text\":\"hello\"}"}},
      {"Unicode blank final", true, {{"hello", false, {}}, {"\u00A0\u3000\u2028 ", true, MediaTimeRange{0, 1}}},
       {"out {\"ev\":\"partial\",\"text\":\"hello\"}"}},
      {"Unicode blank pending partial", false, {{"\u2003\u00A0", false, MediaTimeRange{0, 1}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::setScenarioForTesting(nlohmann::json::object());
    clearLog();
    handOffs = 0;
    startLive({.partials = c.partials});
    for (const auto& s : c.steps) ASSERT_TRUE(sim::simAnalyzer().emitResult(s.text, s.isFinal, s.range));
    clock->runUntilIdle();
    ASSERT_TRUE(sim::simAnalyzer().endResults());
    clock->runUntilIdle();
    Strings expected{kStartLine};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.insert(expected.end(), {kFailOverLine, "err speech: engine=fallback reason=results-ended", "handOff none"});
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(handOffs, 1);
  }
}

// ---- Session failures, stale steps, stop ----

TEST_F(AnalyzerRunnerTest, SessionFailuresFailOverWithTheErrorAsReason) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    bool live;  // the failure comes after the session was installed
    std::string reason;
  };
  const Case cases[] = {
      {"no format", [] { sim::simAnalyzer().setBestFormat(std::nullopt); }, false,
       "Error Domain=qln.analyzer Code=1 \"no compatible analyzer audio format\""},
      {"no converter",
       [] { sim::simAnalyzer().setBestFormat(platform::AudioFormat{16000, 2, platform::CommonFormat::int16, false}); },
       false, "Error Domain=qln.analyzer Code=2 \"cannot convert the mic format to the analyzer format\""},
      {"start fails", [] { sim::simAnalyzer().setStartError("model busy"); }, false,
       "Error Domain=sim.analyzer Code=1 \"model busy\""},
      {"results fail", [] {}, true, "Error Domain=sim.analyzer Code=2 \"decoder crashed\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::setScenarioForTesting(nlohmann::json::object());
    clearLog();
    c.setUp();
    startLive();
    if (c.live) {
      ASSERT_TRUE(sim::simAnalyzer().failResults("decoder crashed"));
      clock->runUntilIdle();
    }
    Strings expected;
    if (c.live) expected.push_back(kStartLine);
    expected.insert(expected.end(), {kFailOverLine, "err speech: engine=fallback reason=" + c.reason, "handOff none"});
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(sim::simAudio().log().runningEngines, 0);
  }
}

TEST_F(AnalyzerRunnerTest, StopBeforeInstallationEndsTheSessionSilently) {
  makeRunner({.recordPath = path("mic.wav")})->start();
  sim::simAudio().deliver(*buffer(0.2f));
  runner->stop();
  clock->runUntilIdle();
  auto log = sim::simAnalyzer().log();
  ASSERT_EQ(log.sessions.size(), 1u);
  EXPECT_TRUE(log.sessions[0].inputFinished);
  EXPECT_EQ(log.sessions[0].buffersConsumed, 0u);
  // Its results task was cancelled: an end of results changes nothing.
  sim::simAnalyzer().endResults();
  clock->runUntilIdle();
  auto e = events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], "out {\"ev\":\"recording\",\"path\":" + output::jsonQuoted(path("mic.wav")) + "}");
  EXPECT_EQ(e[1].rfind("out {\"ev\":\"recorded\",\"ms\":", 0), 0u);
  EXPECT_EQ(handOffs, 0);
}

TEST_F(AnalyzerRunnerTest, ResultsEndingAfterStopCauseNoFailOver) {
  // An analyzer that does not end its results by itself once its input ends.
  sim::setScenarioForTesting({{"analyzer", {{"endsAtInputEnd", false}}}});
  startLive({.recordPath = path("mic.wav")});
  sim::simAnalyzer().emitResult("hello wor", false);
  clock->runUntilIdle();
  runner->stop();
  runner->stop();
  EXPECT_TRUE(sim::simAnalyzer().endResults());
  clock->runUntilIdle();
  EXPECT_EQ(count("\"recorded\""), 1u);
  EXPECT_EQ(count("\"final\""), 0u);
  EXPECT_EQ(count("\"code\":\"analyzer\""), 0u);
  EXPECT_EQ(handOffs, 0);
}

TEST_F(AnalyzerRunnerTest, TapStallWritesThePendingHypothesisAsFinalBeforeExiting) {
  startLive({.recordPath = path("mic.wav")});
  sim::simAnalyzer().emitResult("hello wor", false);
  sim::simAudio().deliver(*buffer(0.2f, 4800));
  clock->runUntilIdle();
  clearLog();
  EXPECT_EQ(exitOf([&] { clock->advanceSeconds(5.0); }), std::nullopt);
  EXPECT_EQ(exitOf([&] { clock->advanceSeconds(5.0); }), 2);
  auto e = events();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0], "err speech: tap stall (10000ms since the last buffer); finalizing the recording and exiting for a "
                  "fresh launch");
  EXPECT_EQ(e[1], "out {\"ev\":\"tapStall\",\"ageMs\":10000}");
  EXPECT_EQ(e[2], "out {\"ev\":\"final\",\"text\":\"hello wor\"}");
  // 100 ms less the resampler's delay.
  EXPECT_EQ(e[3].rfind("out {\"ev\":\"recorded\",\"ms\":", 0), 0u);
}

// ---- Stop: the last words ----

// The person presses Stop (SIGTERM) right after speaking: the analyzer's
// input ends, and what it settles within the bound is written before the
// recording's line; one that never settles costs the bound and no more, and
// the text it showed becomes the final.
TEST_F(AnalyzerRunnerTest, StopLetsTheAnalyzerSettleItsLastWordsForAtMostASecond) {
  using nlohmann::json;
  struct Case {
    const char* name;
    json analyzer;
    Strings settled;  // written between the stop and the recorded line
    std::uint64_t doneAfterMs;
  };
  const std::string unsettled = "err speech: the analyzer did not settle its last results in time; stopping";
  const Case cases[] = {
      {"a final once the input ends",
       {{"sessions", json::array({json::array({{{"atInputEnd", true}, {"final", "see you"}, {"range", {1.0, 1.5}}}})})}},
       {R"(out {"ev":"final","text":"see you","a0":1000,"a1":1500})"},
       0},
      {"an end without a final", json::object(), {R"(out {"ev":"final","text":"see yo"})"}, 0},
      {"never settles", {{"endsAtInputEnd", false}}, {unsettled, R"(out {"ev":"final","text":"see yo"})"}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::setScenarioForTesting({{"analyzer", c.analyzer}});
    startLive({.recordPath = path("mic.wav")});
    for (int i = 0; i < 10; ++i) block(kLoud);
    ASSERT_TRUE(sim::simAnalyzer().emitResult("see yo", false));
    clock->runUntilIdle();
    clearLog();

    const std::uint64_t stoppedAt = clock->nowNs();
    std::optional<std::uint64_t> doneAt;
    std::size_t doneLines = 0;
    runner->stopThen([&] {
      doneAt = clock->nowNs();
      doneLines = events().size();
    });
    for (int i = 0; i < 300 && !doneAt; ++i) clock->advanceMs(10);

    ASSERT_TRUE(doneAt) << "the stop never ended";
    EXPECT_EQ((*doneAt - stoppedAt) / dispatch::kNsPerMs, c.doneAfterMs);
    auto e = events();
    ASSERT_EQ(e.size(), c.settled.size() + 1);
    EXPECT_EQ(Strings(e.begin(), e.end() - 1), c.settled);
    EXPECT_EQ(e.back().rfind("out {\"ev\":\"recorded\",\"ms\":", 0), 0u);
    EXPECT_EQ(doneLines, e.size()) << "done runs after the recorded line";
    EXPECT_TRUE(sim::simAnalyzer().log().sessions.at(0).inputFinished);
    EXPECT_EQ(sim::simAudio().log().runningEngines, 0);
    // Nothing comes after the stop, whatever the analyzer still does.
    sim::simAnalyzer().emitResult("late", true);
    clock->advanceMs(2000);
    EXPECT_EQ(events(), e);
    EXPECT_EQ(handOffs, 0);
    runner.reset();
  }
}

// Once stopping, a meter line still queued is dropped: none is written
// while the analyzer settles.
TEST_F(AnalyzerRunnerTest, NoMeterLineIsWrittenOnceTheStopBegan) {
  sim::setScenarioForTesting({{"analyzer", {{"endsAtInputEnd", false}}}});
  startLive();
  for (int i = 0; i < 10; ++i) block(kLoud);
  // The last block's line waits on the meter's queue.
  const std::size_t before = allLines().size();
  bool done = false;
  runner->stopThen([&] { done = true; });
  clock->advanceMs(1500);
  ASSERT_TRUE(done);
  auto lines = allLines();
  for (std::size_t i = before; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].find("micAcoustic"), std::string::npos) << lines[i];
  EXPECT_GE(count("did not settle"), 1u);
}

// ---- One conversion for the analyzer and the recording ----

// Both take the same converted buffers: the analyzer consumed exactly the
// audio the file holds, so its ranges and the recording's time line agree.
TEST_F(AnalyzerRunnerTest, TheAnalyzerAndTheRecordingTakeTheSameConvertedAudio) {
  struct Case {
    const char* name;
    platform::AudioFormat mic;
    std::uint32_t frames;
  };
  const Case cases[] = {
      {"48 kHz mono", kMic48k, 1024},
      {"44.1 kHz stereo int16 interleaved", {44100, 2, platform::CommonFormat::int16, true}, 441},
      {"16 kHz mono", {16000, 1, platform::CommonFormat::float32, false}, 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::setScenarioForTesting(nlohmann::json::object());
    sim::simAudio().setOutputFormat(c.mic);
    const std::string file = path("same.wav");
    startLive({.recordPath = file});
    for (int i = 0; i < 200; ++i) {
      clock->advanceMs(10);
      sim::simAudio().deliver(*buffer(0.2f, c.frames, c.mic));
    }
    runner->stop();
    clock->runUntilIdle();
    std::ifstream in(file, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(bytes.size(), 44u);
    const auto samples = (bytes.size() - 44) / 2;
    auto session = sim::simAnalyzer().log().sessions.at(0);
    EXPECT_EQ(session.framesConsumed, samples);
    // 200 buffers' worth at 16 kHz.
    EXPECT_NEAR(static_cast<double>(samples), 200.0 * c.frames * 16000 / c.mic.sampleRate, 2.0);
    runner.reset();
  }
}

// ---- Voiced-speech accounting and the early triggers ----

TEST_F(AnalyzerRunnerTest, VoicedSpeechCountsOnlyRunsOfAtLeast600Ms) {
  // Real-time 1024-frame buffers: a meter block is five of them, ~107 ms.
  struct Case {
    int loudBlocks;
    std::uint64_t firstBlockAtMs;
    std::uint64_t minMs, maxMs;  // counted once the run is over
  };
  const Case cases[] = {
      {4, 0, 0, 0},          // a run of five blocks with the hang, ~533 ms
      {5, 0, 630, 650},      // six blocks, ~640 ms, all at once
      {5, 10000, 630, 650},  // the first block brings no time before it
      {8, 0, 950, 970},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.loudBlocks << " loud from " << c.firstBlockAtMs);
    sim::setScenarioForTesting(nlohmann::json::object());
    makeRunner({.anchorMsAgo = c.firstBlockAtMs})->start();
    auto blocks = [&](int n, float level) {
      for (int i = 0; i < n * 5; ++i) {
        clock->advanceNs(21'333'333);
        sim::simAudio().deliver(*buffer(level));
      }
    };
    blocks(3, kQuiet);
    blocks(c.loudBlocks, kLoud);
    if (c.loudBlocks <= 5) {
      EXPECT_EQ(runner->voicedSpeechMsSoFar(), 0u);
    }
    blocks(1, kQuiet);  // within the hang: still part of the run
    const auto counted = runner->voicedSpeechMsSoFar();
    EXPECT_GE(counted, c.minMs);
    EXPECT_LE(counted, c.maxMs);
    blocks(3, kQuiet);
    EXPECT_EQ(runner->voicedSpeechMsSoFar(), counted);
    runner->stop();
    clock->runUntilIdle();
  }
}

TEST_F(AnalyzerRunnerTest, StartupDeadlineFiresOnceAt3000MsOfSpeechWithoutResults) {
  startLive();
  for (int i = 0; i < 3; ++i) block(kQuiet);
  for (int i = 0; i < 29; ++i) block(kLoud);
  clock->runUntilIdle();
  EXPECT_EQ(runner->voicedSpeechMsSoFar(), 2900u);
  EXPECT_EQ(count("\"code\":\"analyzer\""), 0u);
  block(kLoud);
  clock->runUntilIdle();
  EXPECT_EQ(runner->voicedSpeechMsSoFar(), 3000u);
  for (int i = 0; i < 40; ++i) block(kLoud);
  clock->runUntilIdle();
  // All of it is the legacy engine's to transcribe: 3.3 s of blocks.
  EXPECT_EQ(events(), (Strings{kStartLine, kFailOverLine, "err speech: engine=fallback reason=startup-deadline",
                               "err speech: the legacy engine takes the 3300 ms the analyzer had not transcribed",
                               "handOff none"}));
}

TEST_F(AnalyzerRunnerTest, ResultGapFiresAt15000MsOfSpeechSinceTheLastResult) {
  startLive();
  sim::simAnalyzer().emitResult("hello wor", false);
  clock->runUntilIdle();
  clearLog();
  for (int i = 0; i < 3; ++i) block(kQuiet);
  for (int i = 0; i < 149; ++i) block(kLoud);
  block(kLoud, 99);
  clock->runUntilIdle();
  EXPECT_EQ(runner->voicedSpeechMsSoFar(), 14999u);
  EXPECT_EQ(count("\"code\":\"analyzer\""), 0u);
  block(kLoud, 1);
  clock->runUntilIdle();
  // The volatile text came before any audio: all 15.4 s since are handed on.
  EXPECT_EQ(events(), (Strings{"out {\"ev\":\"final\",\"text\":\"hello wor\"}", kFailOverLine,
                               "err speech: engine=fallback reason=result-gap",
                               "err speech: the legacy engine takes the 15400 ms the analyzer had not transcribed",
                               "handOff none"}));
}

TEST_F(AnalyzerRunnerTest, AResultRestartsTheResultGapCount) {
  startLive();
  sim::simAnalyzer().emitResult("one", true);
  clock->runUntilIdle();
  for (int i = 0; i < 3; ++i) block(kQuiet);
  for (int i = 0; i < 100; ++i) block(kLoud);  // 10000 ms
  sim::simAnalyzer().emitResult("two", true);
  clock->runUntilIdle();
  for (int i = 0; i < 140; ++i) block(kLoud);  // 14000 ms since "two"
  clock->runUntilIdle();
  EXPECT_EQ(count("\"code\":\"analyzer\""), 0u);
  for (int i = 0; i < 10; ++i) block(kLoud);
  clock->runUntilIdle();
  EXPECT_EQ(count("reason=result-gap"), 1u);
}

class AnalyzerTriggerRaceTest : public AnalyzerRunnerTest {
 protected:
  // Speaks until the next loud block reaches the startup deadline.
  void speakToJustBeforeTheDeadline() {
    startLive();
    for (int i = 0; i < 3; ++i) block(kQuiet);
    for (int i = 0; i < 29; ++i) block(kLoud);
    clock->runUntilIdle();
    ASSERT_EQ(count("\"code\":\"analyzer\""), 0u);
    clock->advanceMs(100);
  }
  void lastBlock() { sim::simAudio().deliver(*buffer(kLoud, 4800)); }
};

TEST_F(AnalyzerTriggerRaceTest, TwoTriggersBackToBackFailOverOnce) {
  speakToJustBeforeTheDeadline();
  lastBlock();
  ASSERT_TRUE(sim::simAnalyzer().endResults());
  clock->runUntilIdle();
  EXPECT_EQ(count("\"code\":\"analyzer\""), 1u);
  EXPECT_EQ(count("engine=fallback"), 1u);
  EXPECT_EQ(handOffs, 1);
}

TEST_F(AnalyzerTriggerRaceTest, AResultHandledAfterTheFailOverWritesNothing) {
  speakToJustBeforeTheDeadline();
  lastBlock();
  ASSERT_TRUE(sim::simAnalyzer().emitResult("late words", true));
  clock->runUntilIdle();
  EXPECT_EQ(count("late words"), 0u);
  EXPECT_EQ(count("reason=startup-deadline"), 1u);
  EXPECT_EQ(handOffs, 1);
}

// ---- The audio the analyzer had not transcribed goes to the legacy engine ----

// 16 kHz mono float32 is what the capture converts to, so the audio reaches
// the analyzer, the held audio and the legacy request sample for sample.
const platform::AudioFormat kMic16k{16000, 1, platform::CommonFormat::float32, false};
constexpr std::uint32_t kBlockFrames = 1600;  // 100 ms

// Block k of the speech holds a level of its own, so where a stretch of
// audio came from shows in its samples: the first three quiet (the floor
// the voiced speech is judged against starts there), the rest loud.
constexpr int kQuietBlocks = 3;
float levelOf(int k) {
  return k < kQuietBlocks ? 0.001f * static_cast<float>(k + 1) : 0.2f + 0.0005f * static_cast<float>(k);
}
int blockOf(float sample) {
  return static_cast<int>(sample < 0.1f ? std::lround(sample / 0.001f) - 1 : std::lround((sample - 0.2f) / 0.0005f));
}

// A buffer as a request saw it: its length and the blocks of its first and
// last samples.
struct Piece {
  std::uint32_t frames;
  int firstBlock;
  int lastBlock;
  bool operator==(const Piece&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Piece& p) {
  return os << "{" << p.frames << ", " << p.firstBlock << ".." << p.lastBlock << "}";
}

std::vector<Piece> piecesAppended(const sim::RecognitionRequestLog& request) {
  std::vector<Piece> out;
  for (const auto& b : request.appended) out.push_back({b.frames, blockOf(b.first), blockOf(b.last)});
  return out;
}

// The frames [from, to) of the speech in the pieces the legacy runner hands
// the held audio over in, then live blocks [live, liveEnd) one buffer each.
std::vector<Piece> expectedPieces(std::uint64_t from, std::uint64_t to, int live, int liveEnd) {
  std::vector<Piece> out;
  for (std::uint64_t p = from; p < to; p += speech::MicCapture::kConvertedFrames) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(speech::MicCapture::kConvertedFrames, to - p));
    out.push_back({n, static_cast<int>(p / kBlockFrames), static_cast<int>((p + n - 1) / kBlockFrames)});
  }
  for (int k = live; k < liveEnd; ++k) out.push_back({kBlockFrames, k, k});
  return out;
}

// A new user on a busy machine talks from the start while the model is still
// being read: the startup deadline fails over before any session ran. The
// legacy engine's first request is given every word since the capture
// started, in order, before the live audio behind it; the recording has each
// block once; the first rollover waits for the held audio, and the next
// request has only live audio.
TEST_F(AnalyzerRunnerTest, AStartupFailOverBeforeTheSessionRanHandsAllTheSpeechToTheFirstLegacyRequest) {
  sim::setScenarioForTesting({{"analyzer", {{"startDelayMs", 60000}}}});
  sim::simAudio().setOutputFormat(kMic16k);
  const std::string file = path("mic.wav");
  std::shared_ptr<SpeechRunner> legacy;
  makeRunner({.recordPath = file, .onHandOff = legacyTakesOver(legacy, file)})->start();
  int k = 0;
  std::optional<int> handedAt;  // the first block the legacy engine heard live
  auto speak = [&] {
    clock->advanceMs(100);
    if (legacy && !handedAt) handedAt = k;
    sim::simAudio().deliver(*buffer(levelOf(k), kBlockFrames, kMic16k));
    ++k;
  };
  while (k < 60) speak();
  ASSERT_TRUE(handedAt);
  const int held = *handedAt;
  EXPECT_EQ(count(kStartLine), 0u) << "no session ran";
  EXPECT_EQ(count("reason=startup-deadline"), 1u);
  EXPECT_EQ(count("the legacy engine takes the " + std::to_string(held * 100) + " ms the analyzer had not transcribed"),
            1u);
  EXPECT_EQ(handedAudio.size(), static_cast<std::size_t>(held) * kBlockFrames);

  auto requests = sim::simSpeech().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(piecesAppended(requests[0]), expectedPieces(0, static_cast<std::uint64_t>(held) * kBlockFrames, held, 60));

  // The legacy capture started as the last held block came (the deadline's
  // step runs then), and its first rollover comes 8 s plus the held audio's
  // length later.
  const int rolloverBlock = (held - 1) + 80 + held;
  while (k < rolloverBlock) speak();
  EXPECT_EQ(sim::simSpeech().requests().size(), 1u);
  speak();
  requests = sim::simSpeech().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(piecesAppended(requests[0]),
            expectedPieces(0, static_cast<std::uint64_t>(held) * kBlockFrames, held, rolloverBlock));
  EXPECT_EQ(piecesAppended(requests[1]), expectedPieces(0, 0, rolloverBlock, k));

  legacy->stop();
  clock->runUntilIdle();
  const WavFile wav = readRecorded(file);
  ASSERT_TRUE(wav.valid);
  EXPECT_EQ(wav.samples.size(), static_cast<std::size_t>(k) * kBlockFrames) << "the held audio is not recorded twice";
  legacy.reset();
}

// The analyzer ran and settled some of the speech before it failed: only the
// audio after what its results covered is handed over. A final with words
// covers to its range's end (a blank one, none: speech that follows may
// reach back into it); the pending volatile text, which the fail-over publishes
// as a final, to its own; a result without a range, all the analyzer had
// been fed when it came.
TEST_F(AnalyzerRunnerTest, AFailOverHandsOnlyTheAudioAfterWhatTheAnalyzersResultsCovered) {
  struct Result {
    int afterBlocks;  // of speech
    std::string text;
    bool isFinal;
    std::optional<MediaTimeRange> range;
  };
  struct Case {
    const char* name;
    std::vector<Result> results;
    std::uint64_t handedFrom;  // of the 30 blocks spoken
  };
  const Case cases[] = {
      {"nothing settled", {}, 0},
      {"a final's range", {{20, "one two", true, MediaTimeRange{0.0, 1.25}}}, 20000},
      {"the last of several finals",
       {{10, "one", true, MediaTimeRange{0.0, 0.5}}, {20, "two", true, MediaTimeRange{0.5, 0.5}}},
       16000},
      {"a final without a range", {{20, "one two", true, std::nullopt}}, 32000},
      {"a blank final settles no audio", {{20, " ", true, MediaTimeRange{0.0, 1.25}}}, 0},
      {"the published volatile text",
       {{20, "one two", true, MediaTimeRange{0.0, 1.25}}, {25, "three", false, MediaTimeRange{1.25, 1.25}}},
       40000},
      {"the published volatile text without a range",
       {{20, "one two", true, MediaTimeRange{0.0, 1.25}}, {25, "three", false, std::nullopt}},
       40000},
      {"a blank volatile text is not published",
       {{20, "one two", true, MediaTimeRange{0.0, 1.25}}, {25, " ", false, MediaTimeRange{1.25, 1.25}}},
       20000},
      {"a final after the volatile text replaces it",
       {{20, "three", false, MediaTimeRange{0.0, 2.5}}, {25, "three", true, MediaTimeRange{0.0, 1.5}}},
       24000},
      {"a range beyond the audio covers only what was fed",
       {{20, "one two", true, MediaTimeRange{0.0, 99.0}}}, 32000},
  };
  constexpr int kBlocks = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::setScenarioForTesting(nlohmann::json::object());
    sim::simAudio().setOutputFormat(kMic16k);
    clearLog();
    handedAudio.clear();
    const std::string file = path(std::string(c.name) + ".wav");
    std::shared_ptr<SpeechRunner> legacy;
    startLive({.recordPath = file, .onHandOff = legacyTakesOver(legacy, file)});
    auto result = c.results.begin();
    for (int k = 0; k < kBlocks; ++k) {
      for (; result != c.results.end() && result->afterBlocks == k; ++result) {
        ASSERT_TRUE(sim::simAnalyzer().emitResult(result->text, result->isFinal, result->range));
        clock->runUntilIdle();
      }
      clock->advanceMs(100);
      sim::simAudio().deliver(*buffer(levelOf(k), kBlockFrames, kMic16k));
    }
    ASSERT_TRUE(sim::simAnalyzer().failResults("decoder crashed"));
    clock->runUntilIdle();
    ASSERT_TRUE(legacy);
    ASSERT_EQ(sim::simAnalyzer().log().sessions.at(0).framesConsumed, kBlocks * kBlockFrames);

    const std::uint64_t end = kBlocks * kBlockFrames;
    EXPECT_EQ(handedAudio.size(), end - c.handedFrom);
    const auto requests = sim::simSpeech().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(piecesAppended(requests[0]), expectedPieces(c.handedFrom, end, 0, 0));
    EXPECT_EQ(count("the legacy engine takes the"), c.handedFrom < end ? 1u : 0u);
    legacy->stop();
    clock->runUntilIdle();
    legacy.reset();
  }
}

// ---- One recording across the fail-over ----

TEST_F(AnalyzerRunnerTest, TheLegacyRunnerContinuesTheSameRecordingAfterAFailOver) {
  const std::string file = path("mic.wav");
  std::shared_ptr<SpeechRunner> legacy;
  startLive({.recordPath = file, .onHandOff = legacyTakesOver(legacy, file)});
  auto feed = [&](float level) {
    for (int i = 0; i < 50; ++i) {
      clock->advanceNs(21'333'333);
      sim::simAudio().deliver(*buffer(level));
    }
  };
  feed(0.1f);
  ASSERT_TRUE(sim::simAnalyzer().endResults());
  clock->runUntilIdle();
  ASSERT_TRUE(legacy);
  feed(0.5f);
  runner->stop();
  EXPECT_EQ(count("\"recorded\""), 0u);
  legacy->stop();
  clock->runUntilIdle();
  EXPECT_EQ(count("\"recording\""), 1u);
  ASSERT_EQ(count("\"recorded\""), 1u);

  const WavFile wav = readRecorded(file);
  ASSERT_TRUE(wav.valid);
  // About 1.07 s (17,000 samples) from each engine.
  EXPECT_GT(samplesNear(wav, 3277, 200), 15000u);
  EXPECT_GT(samplesNear(wav, 16384, 400), 15000u);
  legacy.reset();
}

// A headset plugged in between the two engine starts: the legacy capture
// opens at another rate and channel count, and the file goes on with it.
TEST_F(AnalyzerRunnerTest, AHandedOverRecordingFollowsTheLegacyCapturesOtherFormat) {
  const platform::AudioFormat headset{44100, 2, platform::CommonFormat::float32, true};
  sim::setScenarioForTesting(
      {{"audio", {{"laterFormat", {{"afterStarts", 1}, {"sampleRate", 44100}, {"channels", 2}, {"interleaved", true}}}}}});
  const std::string file = path("mic.wav");
  std::shared_ptr<SpeechRunner> legacy;
  startLive({.recordPath = file, .onHandOff = legacyTakesOver(legacy, file)});
  for (int i = 0; i < 100; ++i) {
    clock->advanceMs(10);
    sim::simAudio().deliver(*buffer(0.1f, 480));  // 1 s at 48 kHz mono
  }
  ASSERT_TRUE(sim::simAnalyzer().endResults());
  clock->runUntilIdle();
  ASSERT_TRUE(legacy);
  EXPECT_EQ(sim::simAudio().log().tapFormat, headset);
  for (int i = 0; i < 100; ++i) {
    clock->advanceMs(10);
    sim::simAudio().deliver(*buffer(0.5f, 441, headset));  // 1 s at 44.1 kHz stereo
  }
  legacy->stop();
  clock->runUntilIdle();

  const WavFile wav = readRecorded(file);
  ASSERT_TRUE(wav.valid);
  const std::size_t samples = wav.samples.size();
  EXPECT_NEAR(static_cast<double>(samples), 32000, 2) << "both seconds are in the file";
  ASSERT_EQ(count("\"recorded\""), 1u);
  EXPECT_EQ(count("\"recorded\",\"ms\":" + std::to_string(samples / 16)), 1u);
  EXPECT_GT(samplesNear(wav, 3277, 200), 15000u);
  EXPECT_GT(samplesNear(wav, 16384, 400), 15000u);
  legacy.reset();
}

}  // namespace
}  // namespace qln::testing
