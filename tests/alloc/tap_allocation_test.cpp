// What the audio thread allocates per microphone buffer. The process's
// operator new is replaced here (hence a binary of its own) by one that
// counts the allocations of the thread that asked for counting: the test's
// thread, around each buffer it delivers to the tap as the audio thread would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "line_capture.h"
#include "platform/sim/sim_audio_engine.h"
#include "sim_fixture.h"
#include "speech/analyzer_speech_runner.h"
#include "speech/speech_runner.h"

namespace {
thread_local bool tlsCounting = false;
std::size_t gCounted = 0;  // the counting thread's alone
}  // namespace

void* operator new(std::size_t size) {
  if (tlsCounting) ++gCounted;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qln {
namespace {

using testing::kMic48k;
constexpr std::uint32_t kFrames = 1024;

// A recogniser whose requests take audio and do nothing with it: the
// allocations counted are the capture's own.
class QuietRecognizer final : public platform::SpeechRecognizer {
  struct Request final : platform::RecognitionRequest {
    void setShouldReportPartialResults(bool) override {}
    void setRequiresOnDeviceRecognition(bool) override {}
    void append(const platform::PcmBuffer&) override {}
    void endAudio() override {}
  };
  struct Task final : platform::RecognitionTask {
    void cancel() override {}
  };

 public:
  bool supportsOnDeviceRecognition() override { return true; }
  platform::RecognitionRequestPtr makeRequest() override { return std::make_shared<Request>(); }
  platform::RecognitionTaskPtr startTask(platform::RecognitionRequestPtr, platform::RecognitionHandler) override {
    return std::make_shared<Task>();
  }
};

enum class Engine { legacy, analyzerWarmingUp, analyzerLive };

struct Count {
  std::size_t buffers = 0;
  std::size_t allocations = 0;
  std::size_t allocatingBuffers = 0;
};

class TapAllocationTest : public testing::SimFixture {
 protected:
  std::shared_ptr<SpeechListener> start(Engine engine, bool record) {
    std::optional<std::string> file;
    if (record) file = path("mic.wav");
    std::shared_ptr<SpeechListener> runner;
    if (engine == Engine::legacy)
      runner = SpeechRunner::make(std::make_shared<QuietRecognizer>(), true, std::nullopt, file, clock->nowNs(), false);
    else
      runner = AnalyzerSpeechRunner::make(true, std::nullopt, file, clock->nowNs(), false, nullptr);
    runner->start();
    if (engine == Engine::analyzerLive) clock->runUntilIdle();
    return runner;
  }

  // Delivers `n` buffers of a tone, counting what each delivery allocates;
  // the clock moves between deliveries when `advance` (the timers, the
  // recorder's drain and the meter's lines run then, uncounted).
  Count deliver(std::size_t n, bool advance) {
    auto b = platform::PcmBuffer::make(kMic48k, kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i) b->floatChannelData()[0][i] = (i % 48 < 24) ? 0.2f : -0.2f;
    b->setFrameLength(kFrames);
    Count c;
    for (std::size_t i = 0; i < n; ++i) {
      if (advance) clock->advanceMs(21);
      gCounted = 0;
      tlsCounting = true;
      sim::simAudio().deliver(*b);
      tlsCounting = false;
      ++c.buffers;
      c.allocations += gCounted;
      if (gCounted > 0) ++c.allocatingBuffers;
    }
    return c;
  }

  testing::LineCapture capture;
};

// In steady state a buffer allocates nothing, except that every fifth one
// (5120 frames, the first past the meter's 4800-frame block) completes a
// meter block, whose line is posted to its emission queue.
TEST_F(TapAllocationTest, ABufferAllocatesNothingButTheMetersLineEveryHundredMs) {
  struct Case {
    const char* name;
    Engine engine;
    bool record;
    bool advance;
    std::size_t buffers;
  };
  const Case cases[] = {
      {"legacy, recording", Engine::legacy, true, true, 3000},
      {"legacy", Engine::legacy, false, true, 3000},
      {"analyzer warming up, recording", Engine::analyzerWarmingUp, true, false, 1200},
      {"analyzer live, recording", Engine::analyzerLive, true, true, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = start(c.engine, c.record);
    // Let the buffers that go round between the analyzer and the runner,
    // and the converters' working storage, reach their sizes.
    deliver(50, c.advance);
    const Count n = deliver(c.buffers, c.advance);
    const std::size_t blocks = n.buffers / 5;
    EXPECT_LE(n.allocatingBuffers, blocks);
    EXPECT_LE(n.allocations, 3 * blocks);
    std::cout << c.name << ": " << n.buffers << " buffers, " << n.allocations << " allocations in "
              << n.allocatingBuffers << " of them\n";
    runner->stop();
    clock->runUntilIdle();
  }
  // The audio went where it should: the recordings were written.
  EXPECT_FALSE(capture.outContaining("\"recorded\"").empty());
}

}  // namespace
}  // namespace qln
