// The dictation probe's guard and probe audio, and the camera hold's
// deadlines, on the virtual clock with the scripted backend.
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <optional>

#include "commands/camera_hold.h"
#include "commands/dictation.h"
#include "output/output.h"
#include "platform/sim/sim_capture.h"
#include "platform/sim/sim_speech.h"
#include "sim_fixture.h"

namespace {

using nlohmann::json;
using namespace qln;

// One line caught by the output sink. The flag records whether the newest camera session had
// stopped when the line was written, so tests can check that a stop came before a line.
struct Line {
  std::string text;
  bool cameraStoppedBefore;  // whether the camera session was already stopped
};

class OneShotTest : public qln::testing::SimFixture {
 protected:
  OneShotTest() {
    // Sessions are read before the lock is taken, so each line's flag reflects the capture state
    // at the moment it was written. With no sessions yet, a line counts as not stopped.
    output::setSinkForTesting([this](output::Channel channel, std::string_view line) {
      auto sessions = sim::simCapture().sessions();
      bool stopped = !sessions.empty() && sessions.back().stoppedAtNs.has_value();
      std::lock_guard<std::mutex> guard(mutex);
      (channel == output::Channel::out ? out : err).push_back({std::string(line), stopped});
    });
  }
  // The sink lambda captures this, so it is cleared before the fixture's members are destroyed.
  ~OneShotTest() override { output::setSinkForTesting(nullptr); }

  // The tests treat the result as the exit status the step ended with, or nullopt when the step
  // did not exit.
  static std::optional<int> exitDuring(const std::function<void()>& step) { return exitOf(step); }
  // Moves the clock to `seconds` after the test started.
  std::optional<int> at(double seconds) {
    // The clock advances by the gap between the target and now, so calls must go forward in time.
    // For example, at(3.999) followed by at(4.0) advances the clock by 1 ms.
    return exitDuring([&] { clock->advanceNs(start + dispatch::secondsNs(seconds) - clock->nowNs()); });
  }
  // The texts are copied under the lock, so assertions compare a snapshot rather than the live
  // vector the sink appends to.
  std::vector<std::string> outTexts() {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::string> texts;
    for (const auto& l : out) texts.push_back(l.text);
    return texts;
  }

  // The clock comes from the base fixture, which is built before this member, so start is the
  // virtual time at which each test begins.
  std::uint64_t start = clock->nowNs();
  std::mutex mutex;
  std::vector<Line> out, err;
};

const std::string kUnknown = R"({"type":"dictation","state":"unknown"})";
const std::string kOff = R"({"type":"dictation","state":"off"})";

// With an empty speech scenario the recogniser never answers, so the probe's own 4-second limit
// must write "unknown" and exit 0.
TEST_F(OneShotTest, DictationProbeSendsHalfASecondOnDeviceThenAnswersOnceAtTheLimit) {
  sim::setScenarioForTesting(json::parse(R"({"speech": {}})"));
  ASSERT_EQ(exitDuring([] { commands::runDictationProbe(); }), std::nullopt);

  auto requests = sim::simSpeech().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].reportsPartials);
  EXPECT_TRUE(requests[0].requiresOnDevice);
  EXPECT_TRUE(requests[0].taskStarted);
  EXPECT_TRUE(requests[0].audioEnded);
  EXPECT_EQ(requests[0].buffersAppended, 1u);
  EXPECT_EQ(requests[0].framesAppended, 8000u);

  // Nothing is written at 3.999 s. The limit fires at exactly 4.0 s.
  EXPECT_EQ(at(3.999), std::nullopt);
  EXPECT_TRUE(outTexts().empty());
  EXPECT_EQ(at(4.0), 0);
  EXPECT_EQ(outTexts(), std::vector<std::string>{kUnknown});

  // A late answer from the recogniser finds the probe answered: no second
  // line, no second exit.
  EXPECT_EQ(exitDuring([] { sim::simSpeech().emit(std::nullopt, platform::RecognitionError{"d", 201}); }),
            std::nullopt);
  // Moving on to 10 s shows that no other timer is left to write or exit.
  EXPECT_EQ(at(10), std::nullopt);
  EXPECT_EQ(outTexts(), std::vector<std::string>{kUnknown});
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_TRUE(err.empty());
}

TEST_F(OneShotTest, DictationAnswerFromTheRecogniserSilencesTheLimit) {
  // The scripted recogniser fails with 201 at 300 ms. The probe answers "off" then and exits at
  // that moment, and the 4-second limit stays silent.
  sim::setScenarioForTesting(json::parse(R"({"speech": {"default": [{"atMs": 300, "error": 201}]}})"));
  ASSERT_EQ(exitDuring([] { commands::runDictationProbe(); }), std::nullopt);
  EXPECT_EQ(at(0.299), std::nullopt);
  EXPECT_EQ(at(0.3), 0);
  EXPECT_EQ(outTexts(), std::vector<std::string>{kOff});
  EXPECT_EQ(at(10), std::nullopt);
  EXPECT_EQ(outTexts(), std::vector<std::string>{kOff});
}

// A camera that never reports running gets the error and exit status 1 at 5 s. cameraStoppedBefore
// proves the session was stopped before that line.
TEST_F(OneShotTest, CameraThatNeverRunsIsStoppedBeforeTheErrorAtFiveSeconds) {
  sim::setScenarioForTesting(json::parse(R"({"camera": {"startsAfterMs": "never"}})"));
  ASSERT_EQ(exitDuring([] { commands::startCameraHold(1); }), std::nullopt);
  EXPECT_EQ(at(4.95), std::nullopt);
  EXPECT_TRUE(outTexts().empty());
  EXPECT_EQ(at(5.0), 1);
  std::lock_guard<std::mutex> guard(mutex);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, R"({"type":"error","msg":"session did not start running"})");
  EXPECT_TRUE(out[0].cameraStoppedBefore);
}

// Running starts at 250 ms but is polled every 0.1 s, so it is first seen at 0.3 s. The 2.5 s hold
// counts from then, so the release falls at 0.3 + 2.5 = 2.8 s.
TEST_F(OneShotTest, CameraHoldCountsFromTheHoldingLine) {
  sim::setScenarioForTesting(json::parse(R"({"camera": {"startsAfterMs": 250}})"));
  ASSERT_EQ(exitDuring([] { commands::startCameraHold(2.5); }), std::nullopt);
  // Polled every 0.1 s: running is first seen at 0.3 s.
  EXPECT_EQ(at(0.299), std::nullopt);
  EXPECT_TRUE(outTexts().empty());
  EXPECT_EQ(at(0.3), std::nullopt);
  EXPECT_EQ(outTexts(), std::vector<std::string>{R"({"type":"holding"})"});
  EXPECT_EQ(at(2.799), std::nullopt);
  EXPECT_EQ(outTexts().size(), 1u);
  EXPECT_EQ(at(2.8), 0);
  EXPECT_EQ(outTexts(), (std::vector<std::string>{R"({"type":"holding"})", R"({"type":"released"})"}));
  auto sessions = sim::simCapture().sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].inputAdded);
  // The session start is requested at once, at the test's start time.
  EXPECT_EQ(sessions[0].startRequestedAtNs, start);
  EXPECT_EQ(sessions[0].stoppedAtNs, start + dispatch::secondsNs(2.8));
  std::lock_guard<std::mutex> guard(mutex);
  // "holding" is written while the camera runs. "released" is written only after the stop.
  EXPECT_FALSE(out[0].cameraStoppedBefore);
  EXPECT_TRUE(out[1].cameraStoppedBefore);
}

// Both infinity and 1e300 hold without end. No timer is left pending and the newest session is
// never stopped.
TEST_F(OneShotTest, EndlessHoldKeepsTheCameraRunning) {
  sim::setScenarioForTesting(json::parse(R"({"camera": {}})"));
  for (double seconds : {std::numeric_limits<double>::infinity(), 1e300}) {
    ASSERT_EQ(exitDuring([&] { commands::startCameraHold(seconds); }), std::nullopt) << seconds;
    // On the second pass the clock is already at 1e6 s, so this call advances nothing.
    EXPECT_EQ(at(1e6), std::nullopt) << seconds;
    EXPECT_EQ(clock->pendingCount(), 0u) << seconds;
    auto sessions = sim::simCapture().sessions();
    ASSERT_FALSE(sessions.empty());
    EXPECT_FALSE(sessions.back().stoppedAtNs.has_value()) << seconds;
  }
  // Each pass writes one "holding" line and nothing else.
  EXPECT_EQ(outTexts(), (std::vector<std::string>{R"({"type":"holding"})", R"({"type":"holding"})"}));
}

}  // namespace
