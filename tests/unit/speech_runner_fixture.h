// What the legacy runner's tests share beyond the scripted-backend fixture:
// captured lines, the runner made from options, a recogniser the test drives
// itself, and microphone buffers fed on the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "globals.h"
#include "line_capture.h"
#include "platform/sim/sim_audio_engine.h"
#include "platform/sim/sim_speech.h"
#include "sim_fixture.h"
#include "speech/speech_runner.h"
#include "wav_file.h"

namespace qln::testing {

using nlohmann::json;

// What the recorder's resampler may still hold when a file is finalized
// (its tail is never flushed): under 50 ms.
constexpr double kConverterSlackBytes = 1600;
// The same, in 16 kHz frames: what a recogniser is handed is converted.
constexpr double kConverterSlackFrames = kConverterSlackBytes / 2;

struct RunnerOptions {
  bool partials = true;
  std::optional<std::string> inputName;
  std::optional<std::string> recordPath;
  bool voiceIsolation = false;
  speech::WavRecorderPtr existingRecorder;
  std::shared_ptr<platform::SpeechRecognizer> recognizer;  // default: the sim's en-US one
};

// A recogniser that hands each task's handler to the test, for callbacks the
// scripted one cannot produce (one that arrives after its request was
// replaced), and lets a test act from inside the tap's append.
class CapturingRecognizer final : public platform::SpeechRecognizer {
 public:
  struct Request final : platform::RecognitionRequest {
    explicit Request(std::function<void()> hook) : onAppend(std::move(hook)) {}
    void setShouldReportPartialResults(bool) override {}
    void setRequiresOnDeviceRecognition(bool) override {}
    void append(const platform::PcmBuffer&) override {
      if (onAppend) onAppend();
    }
    void endAudio() override {}
    std::function<void()> onAppend;
  };
  struct Task final : platform::RecognitionTask {
    void cancel() override {}
  };

  bool supportsOnDeviceRecognition() override { return true; }
  platform::RecognitionRequestPtr makeRequest() override { return std::make_shared<Request>(onAppend); }
  platform::RecognitionTaskPtr startTask(platform::RecognitionRequestPtr, platform::RecognitionHandler handler) override {
    handlers.push_back(std::move(handler));
    return std::make_shared<Task>();
  }

  std::function<void()> onAppend;
  std::vector<platform::RecognitionHandler> handlers;
};

class SpeechRunnerTest : public SimFixture {
 protected:
  SpeechRunnerTest() { globals::simDictationOff = false; }
  ~SpeechRunnerTest() override {
    runner.reset();
    globals::simDictationOff = false;
  }

  std::shared_ptr<SpeechRunner> makeRunner(RunnerOptions o = {}) {
    auto recognizer = o.recognizer ? o.recognizer : platform::speechRecognition().recognizer("en-US");
    runner = SpeechRunner::make(recognizer, o.partials, o.inputName, o.recordPath, clock->nowNs(), o.voiceIsolation,
                                o.existingRecorder);
    return runner;
  }

  // Milliseconds of virtual time since the runner was made.
  std::uint64_t elapsedMs() const { return (clock->nowNs() - dispatch::VirtualDispatcher::kDefaultStartNs) / 1'000'000; }

  // Delivers one buffer every `everyMs` while the clock runs for `ms`; the
  // last one lands exactly at the end.
  void feedFor(std::uint64_t ms, std::uint64_t everyMs = 100) {
    auto b = buffer();
    for (std::uint64_t t = 0; t < ms; t += everyMs) {
      clock->advanceMs(everyMs);
      sim::simAudio().deliver(*b);
    }
  }

  // Standard output without the meter's and the watchdog's periodic lines.
  std::vector<std::string> events() const {
    std::vector<std::string> kept;
    for (auto& line : capture.out())
      if (!isPeriodicLine(line)) kept.push_back(line);
    return kept;
  }

  LineCapture capture;
  std::shared_ptr<SpeechRunner> runner;
};

}  // namespace qln::testing
