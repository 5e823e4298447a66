#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "analyzer_runner_fixture.h"
#include "platform/sim/sim_speech.h"
#include "platform/speech_recognizer.h"
#include "speech/speech_runner.h"

namespace qln::testing {
namespace {

// A real feeder thread taps the engine while the test's thread runs the main
// queue and the results task: warm-up, flush, live conversion, results and
// a fail-over with its teardown all overlap the tap.
class ConcurrencyAnalyzerRunner : public AnalyzerRunnerTest {};

TEST_F(ConcurrencyAnalyzerRunner, FeederResultsAndFailOver) {
  makeRunner()->start();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> delivered{0};
  std::thread feeder([&] {
    auto quiet = buffer(kQuiet);
    auto loud = buffer(kLoud);
    for (std::size_t i = 0; !done.load(); ++i)
      delivered += sim::simAudio().deliver(i % 40 < 30 ? *loud : *quiet);
  });
  while (delivered.load() < 50) std::this_thread::yield();
  clock->runUntilIdle();
  for (int i = 0; i < 200; ++i) {
    sim::simAnalyzer().emitResult("words " + std::to_string(i), i % 5 == 0);
    clock->advanceMs(5);
  }
  sim::simAnalyzer().endResults();
  clock->runUntilIdle();
  done.store(true);
  feeder.join();
  clock->runUntilIdle();

  EXPECT_EQ(count("\"start\""), 1u);
  EXPECT_EQ(count("\"code\":\"analyzer\""), 1u);
  EXPECT_EQ(handOffs, 1);
  // The last hypothesis as a partial, then as the fail-over's final.
  EXPECT_EQ(count("\"text\":\"words 199\""), 2u);
  auto session = sim::simAnalyzer().log().sessions.at(0);
  EXPECT_GT(session.framesConsumed, 0u);
  EXPECT_TRUE(session.inputFinished);
}

// The tap goes on while the analyzer fails over and the legacy engine takes
// over: every buffer the tap delivered reaches the legacy engine once, in
// order, either in the audio held for it or live behind it.
TEST_F(ConcurrencyAnalyzerRunner, EveryBufferDeliveredAroundAFailOverReachesTheLegacyEngineOnceInOrder) {
  const platform::AudioFormat mic16k{16000, 1, platform::CommonFormat::float32, false};
  constexpr std::uint32_t kFrames = 160;
  constexpr int kMaxBuffers = 2800;  // 28 s, all of it within the held span
  sim::simAudio().setOutputFormat(mic16k);
  std::shared_ptr<SpeechRunner> legacy;
  makeRunner({.onHandOff = [&legacy](speech::WavRecorderPtr recorder, speech::HeldAudio held) {
    legacy = SpeechRunner::make(platform::speechRecognition().recognizer("en-US"), true, std::nullopt, std::nullopt,
                                dispatch::nowNs(), false, std::move(recorder), std::move(held));
    legacy->start();
  }})->start();
  clock->runUntilIdle();
  std::atomic<int> sent{0};
  std::atomic<bool> done{false};
  // The feeder's alone until it is joined: the buffers that reached a tap,
  // and how many of the first of them surely reached the analyzer's (no
  // second engine had started before or after the delivery).
  std::vector<int> reached;
  std::size_t analyzerTook = 0;
  std::thread feeder([&] {
    for (int i = 0; i < kMaxBuffers && !done.load(); ++i) {
      const int startsBefore = sim::simAudio().log().startsSucceeded;
      // Each buffer holds its own number.
      const bool took = sim::simAudio().deliver(*buffer(static_cast<float>(i), kFrames, mic16k)) > 0;
      if (took) reached.push_back(i);
      if (took && startsBefore == 1 && sim::simAudio().log().startsSucceeded == 1) analyzerTook = reached.size();
      sent.store(i + 1);
    }
  });
  while (sent.load() < 200) std::this_thread::yield();
  ASSERT_TRUE(sim::simAnalyzer().endResults());
  while (!legacy) clock->runUntilIdle();
  // Some live audio for the legacy engine, unless the feeder is through.
  const int atHandOff = sent.load();
  while (sent.load() < atHandOff + 100 && sent.load() < kMaxBuffers) std::this_thread::yield();
  done.store(true);
  feeder.join();
  clock->runUntilIdle();

  // What the legacy engine was given: the held audio, then the live buffers.
  std::vector<int> heldBuffers, liveBuffers;
  const auto& held = handedAudio;
  ASSERT_EQ(held.size() % kFrames, 0u);
  for (std::size_t at = 0; at < held.size(); at += kFrames) {
    for (std::size_t f = at; f < at + kFrames; ++f) ASSERT_EQ(held[f], held[at]) << "a buffer torn at " << f;
    heldBuffers.push_back(static_cast<int>(held[at]));
  }
  const auto requests = sim::simSpeech().requests();
  ASSERT_FALSE(requests.empty());
  std::uint64_t heldFrames = 0;
  for (const auto& piece : requests[0].appended) {
    if (heldFrames < held.size()) {
      heldFrames += piece.frames;
      continue;
    }
    ASSERT_EQ(piece.frames, kFrames);
    liveBuffers.push_back(static_cast<int>(piece.first));
  }
  EXPECT_EQ(heldFrames, held.size());
  EXPECT_GT(held.size(), 0u);
  // Every buffer the analyzer's tap took is held, up to the capture's stop;
  // the legacy request has every later one from its publication on. Those
  // that reach the legacy tap before its first request exists are the
  // recording's alone, as at any legacy start.
  ASSERT_LE(heldBuffers.size() + liveBuffers.size(), reached.size());
  EXPECT_GE(heldBuffers.size(), analyzerTook);
  EXPECT_EQ(heldBuffers, std::vector<int>(reached.begin(), reached.begin() + std::ssize(heldBuffers)));
  EXPECT_EQ(liveBuffers, std::vector<int>(reached.end() - std::ssize(liveBuffers), reached.end()));
  std::cout << reached.size() << " buffers reached a tap, " << analyzerTook << " surely the analyzer's: "
            << heldBuffers.size() << " held, " << liveBuffers.size() << " live\n";
  legacy->stop();
  legacy.reset();
}

// The warm-up backlog goes to the analyzer while the tap goes on: a buffer
// the tap thread delivers while the flush is in the middle of its work is
// taken at once, not after the flush, and reaches the analyzer after the
// backlog.
TEST_F(ConcurrencyAnalyzerRunner, ABufferDeliveredDuringTheFlushDoesNotWaitForIt) {
  makeRunner()->start();
  constexpr int kBacklogBuffers = 1000;  // about 21 s
  for (int i = 0; i < kBacklogBuffers; ++i) sim::simAudio().deliver(*buffer(0.2f));
  std::atomic<bool> armed{true};
  bool tookItDuringTheFlush = false;
  std::future<std::size_t> delivery;
  sim::simAnalyzer().setInputHookForTesting([&] {
    if (!armed.exchange(false)) return;
    // The first backlog buffer is being handed over on this thread.
    delivery = std::async(std::launch::async, [] { return sim::simAudio().deliver(*buffer(0.3f)); });
    tookItDuringTheFlush = delivery.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  });
  clock->runUntilIdle();
  ASSERT_TRUE(delivery.valid()) << "the flush handed nothing over";
  EXPECT_EQ(delivery.get(), 1u);
  EXPECT_TRUE(tookItDuringTheFlush) << "the tap thread waited for the flush";
  clock->runUntilIdle();
  auto session = sim::simAnalyzer().log().sessions.at(0);
  EXPECT_NEAR(static_cast<double>(session.framesConsumed), (kBacklogBuffers + 1) * 1024 / 3.0, 700);
  sim::simAnalyzer().setInputHookForTesting(nullptr);
}

}  // namespace
}  // namespace qln::testing
