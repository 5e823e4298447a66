// permissions, dictation and camera-hold as the host sees them: the built
// binaries on real time, the sim driven by a scenario file.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "binaries.h"
#include "process_runner.h"

namespace {

using namespace qln::testing;
using Clock = std::chrono::steady_clock;

// Wall-clock seconds since `start`, with fractions.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A run's result with the wall time it took.
struct Timed {
  ProcessResult r;
  double seconds;
};

// The scenario goes to a fresh temporary file whose path overrides any QLN_SIM_SCENARIO given in
// `env`; the timing spans spawning the sim to its exit.
Timed runSim(const std::string& scenario, std::vector<std::string> args,
             std::map<std::string, std::optional<std::string>> env = {}) {
  env["QLN_SIM_SCENARIO"] = writeTempFile(scenario);
  args.insert(args.begin(), kSim);
  auto start = Clock::now();
  auto r = runProcess({.args = args, .env = env});
  return {r, secondsSince(start)};
}

// "At once" is far below every time limit these modes have, with room for a
// busy machine.
constexpr double kAtOnce = 2.0;

// Camera and microphone report "authorized" as "granted" while speech keeps "authorized"; without
// --request-speech a notDetermined speech status is reported as is, a request after a denial
// leaves it denied, and a stray argument after the mode is ignored.
TEST(Permissions, ReportsTheThreeStatuses) {
  struct Case {
    const char* name;
    std::string scenario;
    std::vector<std::string> args;
    std::string line;
    // A lower bound on the run time, and the base of its upper bound: a 1500 ms request delay
    // gives 1.4, so the run must last between 1.4 and 3.4 s.
    double minSeconds = 0;
  } cases[] = {
      {"all authorized",
       R"({"permissions": {"camera": "authorized", "microphone": "authorized"},
           "speech": {"authorization": "authorized"}})",
       {"permissions"},
       R"({"type":"perms","camera":"granted","mic":"granted","speech":"authorized"})"},
      {"nothing decided, no request: the user is never asked",
       R"({"speech": {"authorization": "notDetermined", "requestAnswer": "authorized"}})",
       {"permissions"},
       R"({"type":"perms","camera":"notDetermined","mic":"notDetermined","speech":"notDetermined"})"},
      {"request after a denial",
       R"({"permissions": {"camera": "restricted", "microphone": "denied"},
           "speech": {"authorization": "denied"}})",
       {"permissions", "--request-speech"},
       R"({"type":"perms","camera":"restricted","mic":"denied","speech":"denied"})"},
      {"request answered by the user",
       R"({"permissions": {"camera": "denied", "microphone": "authorized"},
           "speech": {"authorization": "notDetermined", "requestAnswer": "authorized", "requestDelayMs": 200}})",
       {"permissions", "--request-speech"},
       R"({"type":"perms","camera":"denied","mic":"granted","speech":"authorized"})"},
      {"request answered restricted",
       R"({"speech": {"authorization": "notDetermined", "requestAnswer": "restricted"}})",
       {"permissions", "stray", "--request-speech"},
       R"({"type":"perms","camera":"notDetermined","mic":"notDetermined","speech":"restricted"})"},
      // The user grants camera and microphone while the speech prompt is up:
      // the report still gives what was read before the request.
      {"camera and mic read before a slow request",
       R"({"permissions": {"camera": "denied", "microphone": "notDetermined",
                           "later": [{"atMs": 100, "camera": "authorized", "microphone": "authorized"}]},
           "speech": {"authorization": "notDetermined", "requestAnswer": "denied", "requestDelayMs": 1500}})",
       {"permissions", "--request-speech"},
       R"({"type":"perms","camera":"denied","mic":"notDetermined","speech":"denied"})", 1.4},
  };
  for (const auto& c : cases) {
    auto [r, seconds] = runSim(c.scenario, c.args);
    EXPECT_EQ(r.out, c.line + "\n") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_GE(seconds, c.minSeconds) << c.name;
    // Every case must also end within kAtOnce of its lower bound.
    EXPECT_LT(seconds, c.minSeconds + kAtOnce) << c.name;
  }
}

// The dictation probe classifies the recogniser's first answer: codes 201 (of any domain) give
// off, 301 and 1110 give on, 203 gives unknown, and a result without an error gives on.
TEST(Dictation, ClassifiesHowTheProbeEnds) {
  const std::string off = R"({"type":"dictation","state":"off"})" "\n";
  const std::string on = R"({"type":"dictation","state":"on"})" "\n";
  const std::string unknown = R"({"type":"dictation","state":"unknown"})" "\n";
  // Spliced into scenarios where the probe would otherwise answer on, so that an off or unknown
  // line comes from the check that stops it.
  const std::string answersOn = R"("default": [{"atMs": 0, "final": "x"}])";
  struct Case {
    const char* name;
    std::string scenario;
    std::string line;
    // Sets QLN_SIM_DICTATION_OFF, which gives off even with speech denied.
    bool simOff = false;
  } cases[] = {
      {"simulated off, even without permission",
       R"({"speech": {"authorization": "denied", )" + answersOn + "}}", off, true},
      {"not authorized: never asks, never probes",
       R"({"speech": {"authorization": "notDetermined", "requestAnswer": "authorized", )" + answersOn + "}}",
       unknown},
      {"no en-US recogniser", R"({"speech": {"locales": ["fr-FR"], )" + answersOn + "}}", unknown},
      {"no on-device recognition", R"({"speech": {"onDevice": false, )" + answersOn + "}}", unknown},
      {"code 201", R"({"speech": {"default": [{"atMs": 100, "error": 201}]}})", off},
      {"code 201 of any domain", R"({"speech": {"default": [{"atMs": 100, "error": 201, "domain": "other"}]}})", off},
      {"code 301", R"({"speech": {"default": [{"atMs": 100, "error": 301}]}})", on},
      {"code 1110", R"({"speech": {"default": [{"atMs": 100, "error": 1110}]}})", on},
      {"code 203", R"({"speech": {"default": [{"atMs": 100, "error": 203}]}})", unknown},
      {"error wins over a result in the same call",
       R"({"speech": {"default": [{"atMs": 100, "partial": "x", "error": 201}]}})", off},
      // Fires only once the whole half second of probe audio has arrived.
      {"a result after the probe audio", R"({"speech": {"default": [{"afterAudioMs": 500, "final": ""}]}})", on},
      {"the first answer is the only one",
       R"({"speech": {"default": [{"atMs": 100, "error": 1110}, {"atMs": 150, "error": 201}]}})", on},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::optional<std::string>> env;
    if (c.simOff) env["QLN_SIM_DICTATION_OFF"] = "1";
    auto [r, seconds] = runSim(c.scenario, {"dictation"}, env);
    EXPECT_EQ(r.out, c.line) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    // Every case is decided well before the silence limit tested below.
    EXPECT_LT(seconds, kAtOnce) << c.name;
  }
}

// With no answer the probe gives up between 3.9 and 4.5 s, so an error scheduled at 4600 ms never
// reaches it.
TEST(Dictation, SilenceAnswersUnknownAtTheTimeLimit) {
  const std::string unknown = R"({"type":"dictation","state":"unknown"})" "\n";
  struct Case {
    const char* name;
    std::string scenario;
  } cases[] = {
      {"no answer at all", R"({"speech": {}})"},
      {"an error after the limit changes nothing", R"({"speech": {"default": [{"atMs": 4600, "error": 201}]}})"},
  };
  for (const auto& c : cases) {
    auto [r, seconds] = runSim(c.scenario, {"dictation"});
    EXPECT_EQ(r.out, unknown) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_GE(seconds, 3.9) << c.name;
    EXPECT_LT(seconds, 4.5) << c.name;  // before the late error would fire
  }
}

// Each failure is one JSON error line on standard output, status 1 and nothing on standard error,
// within a second.
TEST(CameraHold, FailuresAreOneErrorLineAndStatusOne) {
  struct Case {
    const char* name;
    std::string scenario;
    // The scenario's JSON escapes decode to quotes, a newline and a slash, and the line escapes
    // them again, the slash as \/.
    std::string msg;  // as it appears in the line
  } cases[] = {
      {"no camera section", "{}", R"("no default video device")"},
      {"camera absent", R"({"camera": {"present": false}})", R"("no default video device")"},
      {"input refused, description escaped",
       R"({"camera": {"inputError": "Cannot use \"FaceTime HD\"\nAccess denied\/"}})",
       R"("Cannot use \"FaceTime HD\"\nAccess denied\/")"},
      {"input not added", R"({"camera": {"canAddInput": false}})", R"("cannot add camera input")"},
  };
  for (const auto& c : cases) {
    auto [r, seconds] = runSim(c.scenario, {"camera-hold", "2"});
    EXPECT_EQ(r.out, R"({"type":"error","msg":)" + c.msg + "}\n") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_LT(seconds, 1.0) << c.name;
  }
}

// A camera that never runs is given up on after about five seconds: between 4.9 and 6.5 s.
TEST(CameraHold, CameraThatNeverStartsFailsAfterFiveSeconds) {
  auto [r, seconds] = runSim(R"({"camera": {"startsAfterMs": "never"}})", {"camera-hold", "1"});
  EXPECT_EQ(r.out, R"({"type":"error","msg":"session did not start running"})" "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_GE(seconds, 4.9);
  EXPECT_LT(seconds, 6.5);
}

// The holding line comes once the camera runs, the release comes the given number of seconds
// later; "0" and "0.0" both release at once, and a 4500 ms start still lands inside the
// five-second start limit.
TEST(CameraHold, HoldsFromTheHoldingLineThenReleases) {
  struct Case {
    const char* name;
    std::string scenario;
    std::string seconds;
    double startAtLeast, holdAtLeast, holdBelow;
  } cases[] = {
      {"2.5 s once running", R"({"camera": {"startsAfterMs": 400}})", "2.5", 0.35, 2.4, 3.5},
      {"zero releases at once", R"({"camera": {}})", "0", 0, 0, 0.5},
      {"slow start inside the deadline", R"({"camera": {"startsAfterMs": 4500}})", "0.0", 4.4, 0, 0.5},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    RunningProcess p({.args = {kSim, "camera-hold", c.seconds},
                      .env = {{"QLN_SIM_SCENARIO", writeTempFile(c.scenario)}}});
    // Waiting for the first line timestamps the holding line as the host would see it.
    ASSERT_TRUE(p.waitForLines(1)) << c.name;
    double holdingAt = secondsSince(start);
    auto r = p.wait();
    // The hold is measured from the holding line to the process's exit.
    double held = secondsSince(start) - holdingAt;
    EXPECT_EQ(r.out, "{\"type\":\"holding\"}\n{\"type\":\"released\"}\n") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_GE(holdingAt, c.startAtLeast) << c.name;
    EXPECT_LT(holdingAt, c.startAtLeast + 1.5) << c.name;
    EXPECT_GE(held, c.holdAtLeast) << c.name;
    EXPECT_LT(held, c.holdBelow) << c.name;
  }
}

// The binary alone, without the recogniser's or the sound server's library.
TEST(OneShotProduct, AnswersFromWhatThisSystemOffers) {
  // With nothing to ask, permissions reports notDetermined even when a request is made, dictation
  // says unknown and camera-hold fails with status 1, all at once.
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{"permissions"}, R"({"type":"perms","camera":"notDetermined","mic":"notDetermined","speech":"notDetermined"})" "\n", 0},
      {{"permissions", "--request-speech"}, R"({"type":"perms","camera":"notDetermined","mic":"notDetermined","speech":"notDetermined"})" "\n", 0},
      {{"dictation"}, R"({"type":"dictation","state":"unknown"})" "\n", 0},
      {{"camera-hold", "3"}, R"({"type":"error","msg":"no default video device"})" "\n", 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{aloneCopyOf(kHelper)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto start = Clock::now();
    // No sound server to ask, whatever runs on this machine.
    auto r = runProcess({.args = args, .env = {{"PULSE_SERVER", std::nullopt}, {"XDG_RUNTIME_DIR", "/nonexistent"}}});
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_LT(secondsSince(start), kAtOnce) << c.args[0];
  }
}

// An X display whose socket takes the connection and never answers: the
// kernel queues the connection, nobody reads it.
TEST(WindowListProduct, SilentDisplayAnswersNotFoundInTime) {
  ::mkdir("/tmp/.X11-unix", 01777);
  // Finds a free X display number by binding a socket at /tmp/.X11-unix/X<number>.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  std::string path;
  int number = 0;
  // The start depends on the pid so that parallel runs try different numbers: pid 12345 gives 700
  // + 145, so X845 first; a bind fails when the path already exists.
  for (number = 700 + ::getpid() % 200; number < 1000; ++number) {
    path = "/tmp/.X11-unix/X" + std::to_string(number);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
  }
  // Every number up to 999 was taken.
  ASSERT_LT(number, 1000);
  // The socket listens but never accepts, so the product's connection is queued by the kernel and
  // any read on it waits forever.
  ASSERT_EQ(::listen(fd, 8), 0);
  // The runner's 8 s timeout must not fire: the product has to give up on the silent display by
  // itself.
  auto r = runProcess({.args = {kHelper, "window-list", "--window", "5"},
                       .env = {{"DISPLAY", ":" + std::to_string(number)}},
                       .timeout = std::chrono::milliseconds(8000)});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"type\":\"windowList\",\"found\":false}\n");
  EXPECT_EQ(r.err, "");
  ::close(fd);
  ::unlink(path.c_str());
}

}  // namespace
