#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "analyzer_runner_fixture.h"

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
