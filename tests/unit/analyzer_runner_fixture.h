// What the analyzer runner's tests share beyond the scripted-backend fixture:
// both output channels captured in one ordered log, meter blocks fed on the
// clock, and a hand-off closure that logs its call and keeps the audio handed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output/output.h"
#include "platform/sim/sim_analyzer.h"
#include "platform/sim/sim_audio_engine.h"
#include "sim_fixture.h"
#include "speech/analyzer_speech_runner.h"

namespace qln::testing {

struct AnalyzerRunnerOptions {
  bool partials = true;
  std::optional<std::string> recordPath;
  // Runs as the hand-off, after it has been logged.
  std::function<void(speech::WavRecorderPtr, speech::HeldAudio)> onHandOff;
  // How long before now the meter's time starts.
  std::uint64_t anchorMsAgo = 0;
};

class AnalyzerRunnerTest : public SimFixture {
 protected:
  AnalyzerRunnerTest() {
    output::setSinkForTesting([this](output::Channel c, std::string_view line) {
      std::lock_guard<std::mutex> g(mutex_);
      log_.push_back((c == output::Channel::out ? "out " : "err ") + std::string(line));
    });
  }
  ~AnalyzerRunnerTest() override {
    runner.reset();
    output::setSinkForTesting(nullptr);
  }

  using Options = AnalyzerRunnerOptions;

  std::shared_ptr<AnalyzerSpeechRunner> makeRunner(Options o = {}) {
    runner = AnalyzerSpeechRunner::make(o.partials, std::nullopt, o.recordPath, clock->nowNs() - o.anchorMsAgo * 1000000, false,
                                        [this, then = o.onHandOff](speech::WavRecorderPtr r, speech::HeldAudio held) {
                                          {
                                            std::lock_guard<std::mutex> g(mutex_);
                                            log_.push_back(std::string("handOff ") + (r ? "recorder" : "none"));
                                          }
                                          ++handOffs;
                                          handedAudio = held;
                                          if (then) then(std::move(r), std::move(held));
                                        });
    return runner;
  }

  // Started, with the session installed (the analyzer live).
  void startLive(Options o = {}) {
    makeRunner(std::move(o))->start();
    clock->runUntilIdle();
  }

  // One meter block (100 ms of 48 kHz audio in one buffer), `afterMs` after
  // the previous one.
  void block(float level, std::uint64_t afterMs = 100) {
    clock->advanceMs(afterMs);
    sim::simAudio().deliver(*buffer(level, 4800));
  }
  static constexpr float kQuiet = 0.001f;
  static constexpr float kLoud = 0.3f;

  // Lines of both channels in the order written, prefixed "out " / "err ",
  // and hand-off calls; without the periodic meter and heartbeat lines.
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<std::string> kept;
    for (const auto& l : log_)
      if (!isPeriodicLine(l) && l.find("voice processing") == std::string::npos) kept.push_back(l);
    return kept;
  }
  // Every line of both channels and every hand-off, in order.
  std::vector<std::string> allLines() const {
    std::lock_guard<std::mutex> g(mutex_);
    return log_;
  }
  void clearLog() {
    std::lock_guard<std::mutex> g(mutex_);
    log_.clear();
  }
  std::size_t count(const std::string& needle) const {
    auto e = events();
    return static_cast<std::size_t>(
        std::count_if(e.begin(), e.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }

  std::shared_ptr<AnalyzerSpeechRunner> runner;
  int handOffs = 0;
  // The audio of the last hand-off.
  speech::HeldAudio handedAudio;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
};

}  // namespace qln::testing
