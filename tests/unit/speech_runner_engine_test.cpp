// The legacy runner's audio side: engine start with retries, the recording,
// the stall watchdog, configuration changes and stop.
#include <gtest/gtest.h>

#include "output/output.h"
#include "speech_runner_fixture.h"

namespace qln::testing {
namespace {

using Lines = std::vector<std::string>;

// kVoiceOff is the err line printed on the first attempt when voice isolation is not asked for;
// kEngineStartError and kStart are out lines.
const std::string kVoiceOff = "speech: voice processing off (no --voice-isolation)";
const std::string kEngineStartError = R"({"ev":"error","code":"engineStart"})";
const std::string kStart = R"({"ev":"start","engine":"legacy"})";

// The err line printed for failed attempt n.
std::string micNotReady(int n) { return "speech: mic not ready (attempt " + std::to_string(n) + ")"; }

// Counts lines equal to the whole of line, not lines that merely contain it.
std::size_t countOf(const Lines& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

using SpeechRunnerEngineTest = SpeechRunnerTest;

// Attempt n runs at 2·(n−1) s, and the 60th, at 118 s, is the last before the runner exits with
// status 1.
TEST_F(SpeechRunnerEngineTest, FailedAttemptsRetryEveryTwoSecondsAndGiveUpAfterTheSixtieth) {
  struct Case {
    const char* name;
    platform::AudioFormat format;
    int startFailures;
    int tapsInstalled;  // an unusable format never gets a tap
  } cases[] = {
      {"sample rate 0", {0, 1, platform::CommonFormat::float32, false}, 0, 0},
      {"no channels", {48000, 0, platform::CommonFormat::float32, false}, 0, 0},
      {"engine never starts", kMic48k, -1, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::setScenarioForTesting(json::object());
    capture.clear();
    sim::simAudio().setOutputFormat(c.format);
    sim::simAudio().setStartFailures(c.startFailures);
    // Times are measured from here, because the fixture's clock may not start at zero.
    const std::uint64_t origin = elapsedMs();
    makeRunner()->start();

    // Attempt 1 runs inside start() itself, so its two err lines are already there.
    EXPECT_EQ(capture.err(), (Lines{kVoiceOff, micNotReady(1)}));
    clock->advanceMs(1999);
    EXPECT_EQ(capture.err().size(), 2u) << "retried before 2 s";
    // By 116 s attempts 1 to 59 have run, which with kVoiceOff makes 60 err lines, and the process
    // has not exited.
    EXPECT_EQ(exitOf([&] { clock->advanceMs(116'000 - 1999); }), std::nullopt);
    EXPECT_EQ(capture.err().size(), 60u);
    EXPECT_EQ(capture.err().back(), micNotReady(59));

    // The 60th attempt at 118 s fails, and the runner exits with status 1.
    EXPECT_EQ(exitOf([&] { clock->advanceMs(2000); }), 1);
    EXPECT_EQ(elapsedMs() - origin, 118'000u);
    auto err = capture.err();
    ASSERT_EQ(err.size(), 61u);
    EXPECT_EQ(countOf(err, kVoiceOff), 1u) << "attempt-0 message repeated";
    // err[0] is kVoiceOff; err[n] is the line for attempt n.
    for (int n = 1; n <= 60; ++n) EXPECT_EQ(err[static_cast<std::size_t>(n)], micNotReady(n));
    // Sixty failures produce a single start-error line.
    EXPECT_EQ(capture.out(), (Lines{kEngineStartError}));

    auto log = sim::simAudio().log();
    // An unusable format stops an attempt before any tap, while a failing engine installs one tap
    // per attempt, 60 in all, and each one is removed.
    EXPECT_EQ(log.installTapCalls, c.tapsInstalled);
    EXPECT_EQ(log.installedTaps, 0) << "a failed start left its tap installed";
    EXPECT_EQ(clock->pendingCount(), 0u) << "something still scheduled after giving up";
    runner.reset();
  }
}

TEST_F(SpeechRunnerEngineTest, StartsWhenTheEngineComesUpAndTimesRolloverFromThere) {
  // Attempts at 0 s and 2 s fail and the one at 4 s succeeds, so at 3999 ms only the start error
  // is out.
  sim::simAudio().setStartFailures(2);
  makeRunner()->start();
  clock->advanceMs(3999);
  EXPECT_EQ(capture.out(), (Lines{kEngineStartError}));
  clock->advanceMs(1);
  EXPECT_EQ(capture.err(), (Lines{kVoiceOff, micNotReady(1), micNotReady(2)}));
  EXPECT_EQ(capture.out(), (Lines{kEngineStartError, kStart}));

  auto log = sim::simAudio().log();
  EXPECT_EQ(log.tapBufferFrames, 1024u);
  EXPECT_EQ(log.tapFormat, kMic48k);
  EXPECT_EQ(log.installedTaps, 1);
  EXPECT_EQ(log.runningEngines, 1);
  EXPECT_GE(log.prepareCalls, 1);

  // Rollover 8 s after the engine started, not after the first attempt.
  feedFor(7900);
  // The engine started at 4000 ms, so 7900 ms of feeding gives one start line and 100 ms more
  // reaches the 8 s rollover, which prints a second.
  EXPECT_EQ(countOf(capture.out(), kStart), 1u);
  feedFor(100);
  EXPECT_EQ(countOf(capture.out(), kStart), 2u);
}

TEST_F(SpeechRunnerEngineTest, ReportsPinningAndVoiceProcessingOnTheFirstAttemptOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> inputName;
    std::int32_t pinStatus;
    bool audioUnit;
    bool voiceIsolation;
    std::optional<std::string> voiceProcessingError;
    Lines firstAttempt;  // before "mic not ready (attempt 1)"
    std::optional<std::uint32_t> pinned;
  } cases[] = {
      {"nothing asked for", std::nullopt, 0, true, false, std::nullopt, {kVoiceOff}, std::nullopt},
      {"voice processing on", std::nullopt, 0, true, true, std::nullopt,
       {"speech: voice processing enabled (echo cancellation on the mic input)"}, std::nullopt},
      {"voice processing fails", std::nullopt, 0, true, true, "no echo canceller",
       {"speech: voice processing could not be enabled (no echo canceller); using the plain mic input"},
       std::nullopt},
      {"pinning fails", " usb MIC ", -10851, true, false, std::nullopt,
       {"speech: could not pin input ' usb MIC ' (-10851); using default", kVoiceOff}, 40},
      {"pinning succeeds", "USB Mic", 0, true, false, std::nullopt, {kVoiceOff}, 40},
      {"name matches no device", "Blue Yeti", -1, true, false, std::nullopt, {kVoiceOff}, std::nullopt},
      {"no audio unit", "USB Mic", -1, false, false, std::nullopt, {kVoiceOff}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One device, id 40, named "USB Mic". Both " usb MIC " and "USB Mic" pin it, so the match
    // ignores case and surrounding spaces; "Blue Yeti" pins nothing, and without an audio unit no
    // pin is made.
    sim::setScenarioForTesting({{"audioDevices", {{{"id", 40}, {"name", "USB Mic"}, {"inputChannels", 1}}}}});
    capture.clear();
    sim::simAudio().setPinStatus(c.pinStatus);
    sim::simAudio().setHasAudioUnit(c.audioUnit);
    sim::simAudio().setVoiceProcessingError(c.voiceProcessingError);
    sim::simAudio().setStartFailures(2);
    RunnerOptions o;
    o.inputName = c.inputName;
    o.voiceIsolation = c.voiceIsolation;
    makeRunner(o)->start();
    // Two failures and a success at 4 s make three attempts, yet the pinning and voice-processing
    // lines appear only before the first "mic not ready".
    clock->advanceMs(4000);

    Lines expected = c.firstAttempt;
    expected.push_back(micNotReady(1));
    expected.push_back(micNotReady(2));
    EXPECT_EQ(capture.err(), expected);
    EXPECT_EQ(capture.out(), (Lines{kEngineStartError, kStart}));
    auto log = sim::simAudio().log();
    // When the pin call returns an error status, device 40 is still logged as pinned.
    EXPECT_EQ(log.pinnedDevice, c.pinned);
    // Voice processing is requested only when voice isolation is set; otherwise it is never asked
    // for at all.
    EXPECT_EQ(log.voiceProcessingRequested, c.voiceIsolation ? std::optional<bool>(true) : std::nullopt);
    runner->stop();
    runner.reset();
  }
}

TEST_F(SpeechRunnerEngineTest, RecordingIsOpenedOnceAndRetriedOnlyWhileAbsent) {
  struct Case {
    const char* name;
    bool writable;
  } cases[] = {{"writable path", true}, {"unwritable path", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::setScenarioForTesting(json::object());
    capture.clear();
    // The unwritable case puts the file under a directory that is never created.
    std::string file = c.writable ? path("mic.wav") : path("missing-dir") + "/sub/mic.wav";
    std::string couldNotOpen = "speech: could not open recording file at " + file + "; continuing without recording";
    std::string recording = "{\"ev\":\"recording\",\"path\":" + output::jsonQuoted(file) + "}";
    // The first attempt finds no usable format and so never reaches the
    // recording step; two more fail after it.
    sim::simAudio().setOutputFormat({0, 0, platform::CommonFormat::float32, false});
    sim::simAudio().setStartFailures(2);
    RunnerOptions o;
    o.recordPath = file;
    makeRunner(o)->start();
    // A usable format is set again right after start(), so the attempts at 2 s and 4 s reach the
    // recording step and fail to start, and the one at 6 s succeeds; an unwritable path is
    // therefore tried on each of those three attempts.
    sim::simAudio().setOutputFormat(kMic48k);
    clock->advanceMs(6000);

    auto err = capture.err();
    EXPECT_EQ(countOf(err, couldNotOpen), c.writable ? 0u : 3u);
    Lines expectedOut = {kEngineStartError};
    // A writable file is opened on the first attempt that reaches it, and is announced once even
    // though later attempts follow.
    if (c.writable) expectedOut.push_back(recording);
    expectedOut.push_back(kStart);
    EXPECT_EQ(capture.out(), expectedOut);

    feedFor(1000);
    auto requests = sim::simSpeech().requests();
    ASSERT_FALSE(requests.empty());
    // Ten buffers at 48 kHz, as 16 kHz.
    EXPECT_NEAR(static_cast<double>(requests.back().framesAppended), 10 * 1024 / 3, kConverterSlackFrames) << "transcription must go on";
    EXPECT_FALSE(capture.outContaining("\"micAcoustic\"").empty()) << "metering must go on";

    runner->stop();
    auto recorded = capture.outContaining("\"recorded\"");
    if (c.writable) {
      ASSERT_EQ(recorded.size(), 1u);
      std::uint32_t bytes = finalizedDataBytes(file);
      // 16 kHz 16-bit mono is 32 bytes per millisecond.
      EXPECT_EQ(recorded[0], "{\"ev\":\"recorded\",\"ms\":" + std::to_string(bytes / 32) + "}");
      // 3413 frames × 2 bytes = 6826 bytes.
      EXPECT_NEAR(bytes, 10 * 1024 / 3 * 2, kConverterSlackBytes);  // ten buffers at 48 kHz, as 16 kHz 16-bit
    } else {
      EXPECT_TRUE(recorded.empty());
    }
    runner.reset();
  }
}

TEST_F(SpeechRunnerEngineTest, HandedOverRecorderContinuesTheSameFile) {
  std::string file = path("handover.wav");
  // As the previous engine's capture made it: fed the converted audio.
  auto recorder = speech::WavRecorder::make(file, speech::MicCapture::convertedFormat());
  ASSERT_TRUE(recorder);
  // 341 frames already in the converted format, so 47 of them are about 16000 frames, or 1 s at 16
  // kHz.
  auto b = buffer(0.1f, 1024 / 3, speech::MicCapture::convertedFormat());
  for (int i = 0; i < 47; ++i) recorder->append(*b);  // about 1 s from the previous engine

  RunnerOptions o;
  o.recordPath = file;  // the same path: opening it again would truncate it
  o.existingRecorder = recorder;
  // The test's own reference is dropped before the runner starts.
  recorder.reset();
  makeRunner(o)->start();
  feedFor(4700);  // 47 more buffers
  runner->stop();

  std::uint32_t bytes = finalizedDataBytes(file);
  // 94 buffers × 341 frames × 2 bytes ≈ 64100 bytes.
  EXPECT_NEAR(bytes, 94 * 1024 / 3 * 2, kConverterSlackBytes) << "the file must hold both engines' audio";
  auto out = events();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], kStart);
  EXPECT_EQ(out[1], "{\"ev\":\"recorded\",\"ms\":" + std::to_string(bytes / 32) + "}");
  // A handed-over recorder is not announced with a "recording" line; only a file the runner opens
  // itself is.
  EXPECT_TRUE(capture.outContaining("\"recording\"").empty());
}

// Giving up says nothing more than the start error, yet the file left
// behind is whole: a handed-over recording keeps its audio, a fresh one is
// an empty but valid WAV.
TEST_F(SpeechRunnerEngineTest, GivingUpOnTheEngineFinalizesTheRecordingWithoutALine) {
  struct Case {
    const char* name;
    bool handedOver;
    std::uint32_t minBytes;
  } cases[] = {
      {"handed over with audio", true, 30'000},
      {"opened by the runner", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::setScenarioForTesting(json::object());
    capture.clear();
    std::string file = path(std::string(c.handedOver ? "handover" : "fresh") + ".wav");
    RunnerOptions o;
    if (c.handedOver) {
      auto recorder = speech::WavRecorder::make(file, kMic48k);
      ASSERT_TRUE(recorder);
      auto b = buffer();
      for (int i = 0; i < 47; ++i) recorder->append(*b);
      o.existingRecorder = std::move(recorder);
    } else {
      o.recordPath = file;
    }
    // With every start failing, the 60th attempt at 118 s makes the runner exit, well inside the
    // 200 s advanced below.
    sim::simAudio().setStartFailures(-1);
    makeRunner(o)->start();

    EXPECT_EQ(exitOf([&] { clock->advanceSeconds(200); }), 1);
    std::uint32_t bytes = finalizedDataBytes(file);
    EXPECT_GE(bytes, c.minBytes);
    Lines expected;
    // Only a file the runner opened announces its path.
    if (!c.handedOver) expected.push_back("{\"ev\":\"recording\",\"path\":" + output::jsonQuoted(file) + "}");
    expected.push_back(kEngineStartError);
    EXPECT_EQ(capture.out(), expected);
    runner.reset();
  }
}

// The watchdog polls every 5000 ms after start and prints the buffer's age each time; a poll that
// finds an age of at least 8000 ms is a stall. Case 1: last buffer at 2000, polls at 5000 and
// 10000 see 3000 and 8000, and the second is a stall. Case 2: 2001 gives 2999, 7999 and then 12999
// at 15000. Case 3: the buffer due at 5000 is not yet in at the poll (age 100).
TEST_F(SpeechRunnerEngineTest, StallWatchdogHeartbeatsThenExitsWithAValidRecording) {
  struct Case {
    const char* name;
    std::uint64_t lastBufferMs;  // buffers every 100 ms until then
    std::vector<std::uint64_t> heartbeats;
    std::uint64_t stallAtMs;
  } cases[] = {
      {"exactly 8000 ms is a stall", 2000, {3000, 8000}, 10'000},
      {"7999 ms is not", 2001, {2999, 7999, 12999}, 15'000},
      {"buffers until after the first poll", 6000, {100, 4000, 9000}, 15'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::setScenarioForTesting(json::object());
    capture.clear();
    std::string file = path("stall.wav");
    RunnerOptions o;
    o.recordPath = file;
    const std::uint64_t origin = elapsedMs();
    makeRunner(o)->start();
    auto b = buffer();
    // Buffers come in 100 ms steps up to the last whole hundred; a remainder such as the 1 in 2001
    // is fed as one more buffer at that odd millisecond.
    feedFor(c.lastBufferMs - c.lastBufferMs % 100);
    if (c.lastBufferMs % 100 != 0) {
      clock->advanceMs(c.lastBufferMs % 100);
      sim::simAudio().deliver(*b);
    }

    // Moves the clock to 1 ms before the stall poll, and the process must not exit yet.
    ASSERT_EQ(exitOf([&] { clock->advanceMs(origin + c.stallAtMs - 1 - elapsedMs()); }), std::nullopt);
    // A stall exits with status 2, which tells it apart from giving up on the engine (status 1).
    ASSERT_EQ(exitOf([&] { clock->advanceMs(1); }), 2);
    EXPECT_EQ(elapsedMs() - origin, c.stallAtMs);

    Lines heartbeats;
    for (auto age : c.heartbeats) heartbeats.push_back("{\"ev\":\"heartbeat\",\"bufferAgeMs\":" + std::to_string(age) + "}");
    EXPECT_EQ(capture.outContaining("\"heartbeat\""), heartbeats);

    // The stall reports the same age as the heartbeat printed at that poll.
    std::uint64_t age = c.heartbeats.back();
    std::uint32_t bytes = finalizedDataBytes(file);
    auto out = events();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], "{\"ev\":\"tapStall\",\"ageMs\":" + std::to_string(age) + "}");
    EXPECT_EQ(out.back(), "{\"ev\":\"recorded\",\"ms\":" + std::to_string(bytes / 32) + "}");
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(capture.err().back(), "speech: tap stall (" + std::to_string(age) +
                                        "ms since the last buffer); finalizing the recording and exiting for a fresh launch");
    auto log = sim::simAudio().log();
    // The engine is stopped and its tap removed before the exit.
    EXPECT_EQ(log.runningEngines, 0);
    EXPECT_EQ(log.installedTaps, 0);
    runner.reset();
  }
}

TEST_F(SpeechRunnerEngineTest, StopDuringTheWaitBetweenAttemptsEndsTheRetries) {
  // The attempt at 0 s fails and the next is due at 2 s; stopping at 1 s cancels it, so there is
  // one start call and no give-up exit, even after 150 s.
  sim::simAudio().setStartFailures(1);
  makeRunner()->start();
  clock->advanceMs(1000);
  runner->stop();
  EXPECT_EQ(exitOf([&] { clock->advanceSeconds(150); }), std::nullopt);
  EXPECT_EQ(capture.err(), (Lines{kVoiceOff, micNotReady(1)}));
  EXPECT_EQ(capture.out(), (Lines{kEngineStartError}));
  EXPECT_EQ(sim::simAudio().log().startCalls, 1);
}

TEST_F(SpeechRunnerEngineTest, StopIsIdempotentAndEndsEverything) {
  std::string file = path("stop.wav");
  RunnerOptions o;
  o.recordPath = file;
  makeRunner(o)->start();
  feedFor(1000);
  runner->stop();
  auto once = capture.out();
  auto log = sim::simAudio().log();
  // A second stop prints nothing and does not stop the engine again.
  runner->stop();
  EXPECT_EQ(capture.out(), once);
  EXPECT_EQ(capture.outContaining("\"recorded\"").size(), 1u);
  EXPECT_EQ(sim::simAudio().log().stopCalls, log.stopCalls);

  EXPECT_EQ(log.runningEngines, 0);
  EXPECT_EQ(log.installedTaps, 0);
  EXPECT_EQ(clock->pendingTimers(), 0u) << "a timer outlived stop";
  auto requests = sim::simSpeech().requests();
  ASSERT_EQ(requests.size(), 1u);
  // The runner's one recognition request was both ended and cancelled.
  EXPECT_TRUE(requests[0].audioEnded);
  EXPECT_TRUE(requests[0].cancelled);

  // Nothing more happens, however long the process lives on.
  capture.clear();
  EXPECT_EQ(exitOf([&] { clock->advanceSeconds(60); }), std::nullopt);
  EXPECT_TRUE(capture.out().empty());
}

TEST_F(SpeechRunnerEngineTest, ConfigurationChangesAreReportedAndChangeNothing) {
  makeRunner()->start();
  feedFor(500);
  for (int i = 0; i < 2; ++i) {
    sim::simAudio().fireConfigurationChange();
    clock->runUntilIdle();
  }
  // Each change gets one err line and one out line, while the engine is neither restarted (one
  // start call) nor stripped of its tap.
  const std::string notice =
      "speech: audio engine configuration change (device/route reconfigured); the stall watchdog decides";
  EXPECT_EQ(capture.err(), (Lines{kVoiceOff, notice, notice}));
  EXPECT_EQ(events(), (Lines{kStart, R"({"ev":"configChange"})", R"({"ev":"configChange"})"}));
  auto log = sim::simAudio().log();
  EXPECT_EQ(log.startCalls, 1);
  EXPECT_EQ(log.runningEngines, 1);
  EXPECT_EQ(log.installedTaps, 1);
  feedFor(500);
  // Transcription goes on: another 500 ms is 5 buffers, and with the 5 fed before the changes that
  // makes 10 buffers, about 3413 frames at 16 kHz.
  EXPECT_NEAR(static_cast<double>(sim::simSpeech().requests().back().framesAppended), 10 * 1024 / 3, kConverterSlackFrames);

  // A stopped runner no longer listens.
  runner->stop();
  // stop removes the observer, so a later change adds no third "configChange" line.
  EXPECT_EQ(sim::simAudio().log().observers, 0);
  sim::simAudio().fireConfigurationChange();
  clock->runUntilIdle();
  EXPECT_EQ(capture.outContaining("configChange").size(), 2u);
}

// The tap block may briefly hold the last reference to the runner; tearing
// the engine down from inside its own tap callback would deadlock.
TEST_F(SpeechRunnerEngineTest, RunnerReleasedDuringATapBlockTearsDownAfterwards) {
  auto recognizer = std::make_shared<CapturingRecognizer>();
  // The recognizer drops the test's reference to the runner from inside its append, which is
  // reached from within the tap delivery.
  recognizer->onAppend = [this] { runner.reset(); };
  RunnerOptions o;
  o.recognizer = recognizer;
  makeRunner(o)->start();
  std::weak_ptr<SpeechRunner> weak = runner;
  // The resampler keeps the first buffer's audio back to fill its filter.
  for (int i = 0; i < 3 && !weak.expired(); ++i) EXPECT_EQ(sim::simAudio().deliver(*buffer()), 1u);
  EXPECT_TRUE(weak.expired());
  // The teardown held back from the tap block runs here, which stops the engine and removes the
  // tap.
  clock->runUntilIdle();
  auto log = sim::simAudio().log();
  EXPECT_EQ(log.runningEngines, 0);
  EXPECT_EQ(log.installedTaps, 0);
  EXPECT_EQ(exitOf([&] { clock->advanceSeconds(20); }), std::nullopt) << "a released runner acted";
  // With no record path and a teardown that came from release, not from stop, the only out line is
  // the start.
  EXPECT_EQ(capture.out(), (Lines{kStart}));
}

}  // namespace
}  // namespace qln::testing
