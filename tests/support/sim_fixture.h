// What in-process tests on the virtual clock and the scripted backend share:
// the clock, the scenario cleared around each test, process exits turned into
// exceptions, a temporary folder of the test's own, and microphone buffers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "dispatch/virtual_dispatcher.h"
#include "platform/audio_format.h"
#include "platform/sim/scenario.h"
#include "process/exit.h"

namespace qln::testing {

inline const platform::AudioFormat kMic48k{48000, 1, platform::CommonFormat::float32, false};

// The meter's and the watchdog's lines, which come every 100 ms and 5 s
// whatever a test does; tests of events leave them out.
inline bool isPeriodicLine(const std::string& line) {
  return line.find("\"micAcoustic\"") != std::string::npos || line.find("\"heartbeat\"") != std::string::npos;
}

class SimFixture : public ::testing::Test {
 protected:
  SimFixture() {
    sim::setScenarioForTesting(nlohmann::json::object());
    process::setExitHookForTesting([](int status) { throw process::ProcessExit{status}; });
  }
  // Runs after the test's own members are gone (its runners first), while
  // the clock is still the current dispatcher.
  ~SimFixture() override {
    process::setExitHookForTesting(nullptr);
    sim::setScenarioForTesting(nlohmann::json::object());
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Runs `step`; the status the process would have exited with, if it did.
  static std::optional<int> exitOf(const std::function<void()>& step) {
    try {
      step();
    } catch (const process::ProcessExit& e) {
      return e.status;
    }
    return std::nullopt;
  }

  // A file in the test's temporary folder, removed with it after the test.
  std::string path(const std::string& name) {
    std::filesystem::create_directories(dir_);
    return (dir_ / name).string();
  }

  static platform::PcmBufferPtr buffer(float value = 0.1f, std::uint32_t frames = 1024,
                                       const platform::AudioFormat& format = kMic48k) {
    auto b = platform::PcmBuffer::make(format, frames);
    if (format.commonFormat == platform::CommonFormat::float32)
      std::fill_n(b->floatChannelData()[0], frames * (format.interleaved ? format.channelCount : 1), value);
    b->setFrameLength(frames);
    return b;
  }

  dispatch::ScopedVirtualDispatcher clock;

 private:
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                               ("qln-fixture-" + std::to_string(::getpid()) + "-" +
                                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
};

}  // namespace qln::testing
