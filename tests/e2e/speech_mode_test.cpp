// speech mode as the host runs it: the scripted backend from a scenario, and
// the product on this machine.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "binaries.h"
#include "process_runner.h"
#include "wav_file.h"

namespace {

using namespace qln::testing;
using nlohmann::json;

// Scenario audio source merged into most scenarios under "audio": a 440 Hz tone at amplitude 0.3,
// so the microphone path has a signal to meter and record.
const json kTone = {{"source", {{"kind", "tone"}, {"hz", 440}, {"amplitude", 0.3}}}};

// Builds the sim's command line with the speech subcommand first and the caller's words after it,
// in order: args({"--record", "x"}) gives {kSim, "speech", "--record", "x"}.
std::vector<std::string> args(std::vector<std::string> rest) {
  std::vector<std::string> a{kSim, "speech"};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

// A finalized 16 kHz mono 16-bit file: header sizes agree with the length.
void expectFinalizedWav(const std::string& path, const std::string& what) {
  // ASSERT in this void helper returns from the helper only, so the calling test goes on to its
  // later checks even when the file is missing.
  auto file = readRecorded(path);
  ASSERT_TRUE(file.exists) << what << ": " << path << " missing";
  EXPECT_TRUE(file.valid) << what;
  EXPECT_EQ(file.rate, 16000u) << what;
}

// A call application whose audio the tap can follow.
json withTapTarget(json scenario) {
  // Takes the scenario by value so callers can pass a brace literal. The tapped application's pid
  // 4321 appears both among the running apps and in the audio process list, with runningInput
  // false.
  scenario["capabilities"]["processTap"] = true;
  scenario["tap"] = {{"runningApps", {{"us.zoom.xos", {4321}}}}};
  scenario["audioProcesses"] = {{"supported", true},
                                {"list", {{{"id", 90}, {"pid", 4321}, {"bundleId", "us.zoom.xos"}, {"runningInput", false}}}}};
  return scenario;
}

// Each case's process must exit by itself with status 0 after at most the lines in `out`, and must
// never create the --record file, because the microphone is never opened.
TEST(SpeechMode, EndsAfterTheReadyLineWithoutMicrophone) {
  const json analyzerOn = {{"analyzer", true}};
  // `extra` is appended after the fixed --record and --partials arguments; `out` and `err` are
  // compared as whole strings.
  struct Case {
    const char* name;
    json scenario;
    std::vector<std::string> extra;
    std::string out;
    std::string err;
  } cases[] = {
      {"denied", {{"speech", {{"authorization", "denied"}}}}, {},
       R"({"ev":"ready","onDevice":true,"auth":"denied"})" "\n", "speech: engine=legacy reason=os\n"},
      {"restricted", {{"speech", {{"authorization", "restricted"}}}}, {},
       R"({"ev":"ready","onDevice":true,"auth":"restricted"})" "\n", "speech: engine=legacy reason=os\n"},
      {"undecided, and asking decides nothing", {{"speech", {{"authorization", "notDetermined"}}}}, {},
       R"({"ev":"ready","onDevice":true,"auth":"notDetermined"})" "\n", "speech: engine=legacy reason=os\n"},
      {"asking is answered with a refusal",
       {{"speech", {{"authorization", "notDetermined"}, {"requestAnswer", "denied"}, {"requestDelayMs", 200}}}}, {},
       R"({"ev":"ready","onDevice":true,"auth":"denied"})" "\n", "speech: engine=legacy reason=os\n"},
      {"granted without on-device support, analyzer available",
       {{"capabilities", analyzerOn}, {"speech", {{"onDevice", false}}}}, {},
       R"({"ev":"ready","onDevice":false,"auth":"granted"})" "\n", "speech: engine=analyzer\n"},
      {"granted without an en-US recogniser", {{"speech", {{"locales", {"fr-FR"}}}}}, {},
       R"({"ev":"ready","onDevice":false,"auth":"granted"})" "\n", "speech: engine=legacy reason=os\n"},
      {"recording the other party on a system without taps", {{"speech", {{"authorization", "denied"}}}},
       {"--record-other", tempPath("never-other.wav")},
       R"({"ev":"recordOtherError","message":"unsupported"})" "\n"
       R"({"ev":"ready","onDevice":true,"auth":"denied"})" "\n",
       "speech: engine=legacy reason=os\n"},
  };
  // Taken by non-const reference because the tone audio is added to each case's scenario in place.
  for (auto& c : cases) {
    c.scenario["audio"] = kTone;
    // One path serves every case, since no case may create it.
    const std::string record = tempPath("never.wav");
    std::vector<std::string> a{"--record", record, "--partials"};
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    // The scenario is written to a temp file whose path is passed in QLN_SIM_SCENARIO; runProcess
    // waits for exit and returns status, stdout and stderr.
    auto r = runProcess({.args = args(a), .env = {{"QLN_SIM_SCENARIO", writeTempFile(c.scenario.dump())}}});
    EXPECT_EQ(r.status, 0) << c.name;
    // Exact equality on all of stdout is what rules out any engine or meter line.
    EXPECT_EQ(r.out, c.out) << c.name << ": no engine line, no meter line";
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_FALSE(std::filesystem::exists(record)) << c.name << ": the microphone recording was opened";
  }
}

// Each case leaves the process running until SIGTERM; it checks the ready line, one start line for
// the chosen engine, and the engine choice as the first and only "speech: engine=" diagnostic.
TEST(SpeechMode, EngineChoiceThenTheChosenEngineRuns) {
  struct Case {
    const char* name;
    json scenario;
    std::vector<std::string> extra;
    std::string err;
    std::string start;
  } cases[] = {
      {"forced legacy although the analyzer is there", {{"capabilities", {{"analyzer", true}}}}, {"--legacy-speech"},
       "speech: engine=legacy reason=flag\n", R"({"ev":"start","engine":"legacy"})"},
      {"no en-US transcription assets",
       {{"capabilities", {{"analyzer", true}}}, {"analyzer", {{"locales", {"fr-FR", "en-GB"}}}}}, {},
       "speech: engine=legacy reason=assets\n", R"({"ev":"start","engine":"legacy"})"},
      {"analyzer with en-US assets", {{"capabilities", {{"analyzer", true}}}}, {},
       "speech: engine=analyzer\n", R"({"ev":"start","engine":"analyzer"})"},
      {"system without the analyzer", json::object(), {}, "speech: engine=legacy reason=os\n",
       R"({"ev":"start","engine":"legacy"})"},
  };
  for (auto& c : cases) {
    c.scenario["audio"] = kTone;
    RunningProcess p({.args = args(c.extra), .env = {{"QLN_SIM_SCENARIO", writeTempFile(c.scenario.dump())}}});
    // Two lines are enough for the ready line and the engine's start line; the start line is then
    // counted rather than placed, so meter lines may come between.
    ASSERT_TRUE(p.waitForLines(2)) << c.name << ": " << p.outSoFar();
    auto lines = splitLines(p.outSoFar());
    EXPECT_EQ(lines[0], R"({"ev":"ready","onDevice":true,"auth":"granted"})") << c.name;
    EXPECT_EQ(countOf(lines, c.start), 1u) << c.name << ": " << p.outSoFar();
    // SIGTERM is the normal stop and must still give exit status 0.
    p.signal(SIGTERM);
    auto r = p.wait();
    EXPECT_EQ(r.status, 0) << c.name;
    // Comparing only a prefix of stderr of the expected length lets later diagnostics follow while
    // requiring the choice to come first.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.name << ": the choice is the first diagnostic";
    EXPECT_EQ(countOf(splitLines(r.err), "speech: engine="), 1u) << c.name << ": " << r.err;
  }
}

TEST(SpeechMode, TapBundleWithoutRecordOtherReadsNoInput) {
  // Standard input is a file here, so its read position shows whether
  // anything read it.
  const std::string input = writeTempFile("{\"cmd\":\"tapOther\",\"bundleId\":\"A\"}\n", ".txt");
  json scenario = withTapTarget({{"audio", kTone}});
  // The shell redirects the file onto the sim's stdin, and exec replaces the shell, so p.pid() is
  // the sim itself; $0 is kSim and $1 is the input file.
  RunningProcess p({.args = {"/bin/sh", "-c", "exec \"$0\" speech --tap-bundle us.zoom.xos < \"$1\"", kSim, input},
                    .env = {{"QLN_SIM_SCENARIO", writeTempFile(scenario.dump())}}});
  // Ready, start, and a few meter lines: well past where a reader starts.
  ASSERT_TRUE(p.waitForLines(6)) << p.outSoFar();
  // On Linux the first field of /proc/<pid>/fdinfo/0 is "pos:" followed by the file offset of fd
  // 0, which stays 0 until something reads.
  std::ifstream info("/proc/" + std::to_string(p.pid()) + "/fdinfo/0");
  std::string key;
  // Starts at -1 so that a failed parse cannot pass as an unread position.
  long long pos = -1;
  info >> key >> pos;
  EXPECT_EQ(key, "pos:");
  EXPECT_EQ(pos, 0) << "something read standard input";
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0);
  auto lines = splitLines(r.out);
  // --tap-bundle alone names a target but records nothing: neither a recorded line nor an error
  // line for the other party may appear.
  EXPECT_EQ(countOf(lines, R"({"ev":"recordedOther")"), 0u) << "no tap without --record-other";
  EXPECT_EQ(countOf(lines, R"({"ev":"recordOtherError")"), 0u);
}

// A 60000 ms request delay keeps authorisation pending for the whole test, so SIGTERM arrives
// before any ready line. The tap, already armed, is finalized with a length of 0 ms.
TEST(SpeechMode, SigtermWhileAuthorizationIsPendingStopsOnlyTheTap) {
  const std::string other = tempPath("pending-other.wav");
  // Removing any earlier file means expectFinalizedWav judges only this run's output.
  std::filesystem::remove(other);
  json scenario = withTapTarget(
      {{"audio", kTone},
       {"speech", {{"authorization", "notDetermined"}, {"requestAnswer", "authorized"}, {"requestDelayMs", 60000}}}});
  RunningProcess p({.args = args({"--record-other", other, "--tap-bundle", "us.zoom.xos", "--self-pid", "77"}),
                    .env = {{"QLN_SIM_SCENARIO", writeTempFile(scenario.dump())}}});
  // The engine diagnostic is written while authorisation is still pending, so it marks the moment
  // to signal.
  ASSERT_TRUE(p.waitForErr("speech: engine=legacy reason=os\n")) << "armed and authorising";
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"ev":"recordedOther","ms":0})" "\n") << "no ready line";
  expectFinalizedWav(other, "other party");
}

// With authorization denied the process exits by itself. The ready line comes first and the tap's
// recordedOther line second, and the tap's file is still finalized.
TEST(SpeechMode, RefusedPermissionFinalizesTheTapBeforeExiting) {
  const std::string other = tempPath("refused-other.wav");
  std::filesystem::remove(other);
  json scenario = withTapTarget({{"audio", kTone}, {"speech", {{"authorization", "denied"}}}});
  auto r = runProcess({.args = args({"--record-other", other, "--tap-bundle", "us.zoom.xos"}),
                       .env = {{"QLN_SIM_SCENARIO", writeTempFile(scenario.dump())}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"ev":"ready","onDevice":true,"auth":"denied"})" "\n"
                   R"({"ev":"recordedOther","ms":0})" "\n");
  expectFinalizedWav(other, "other party");
}

// Both recordings run at once. After SIGTERM the microphone's recorded line must be second to last
// and the tap's recordedOther line last, each exactly once.
TEST(SpeechMode, SigtermFinalizesBothRecordingsMicrophoneFirst) {
  const std::string mic = tempPath("mic.wav");
  const std::string other = tempPath("other.wav");
  std::filesystem::remove(mic);
  std::filesystem::remove(other);
  json scenario = withTapTarget({{"audio", kTone}});
  RunningProcess p({.args = args({"--record", mic, "--record-other", other, "--tap-bundle", "us.zoom.xos"}),
                    .env = {{"QLN_SIM_SCENARIO", writeTempFile(scenario.dump())}}});
  // Ready, recording, start and a few meter lines.
  ASSERT_TRUE(p.waitForLines(8)) << p.outSoFar();
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0);
  auto lines = splitLines(r.out);
  EXPECT_EQ(countOf(lines, R"({"ev":"recorded","ms":)"), 1u) << r.out;
  EXPECT_EQ(countOf(lines, R"({"ev":"recordedOther","ms":)"), 1u) << r.out;
  EXPECT_EQ(indexOf(lines, R"({"ev":"recordedOther")"), lines.size() - 1) << "the tap stops last";
  EXPECT_EQ(indexOf(lines, R"({"ev":"recorded",)"), lines.size() - 2) << r.out;
  expectFinalizedWav(mic, "microphone");
  expectFinalizedWav(other, "other party");
}

// A path that is not UTF-8 is repaired as it is read from the command line
// (each bad sequence becomes U+FFFD): each file is written under the repaired
// name, and that name is the one the host is told.
TEST(SpeechMode, PathsThatAreNotUtf8AreRepairedAndReported) {
  // 0xFF is never valid in UTF-8, and 0xC3 begins a two-byte sequence that '(' cannot continue.
  // Each becomes U+FFFD, encoded as EF BF BD, which gives the repaired names below.
  const std::string mic = tempPath("bad\xFFname.wav");
  const std::string other = tempPath("other\xC3(.wav");
  const std::string micRepaired = tempPath("bad\xEF\xBF\xBDname.wav");
  const std::string otherRepaired = tempPath("other\xEF\xBF\xBD(.wav");
  // All four names are removed first, so a file left by an earlier run cannot satisfy the checks.
  for (const auto& f : {mic, other, micRepaired, otherRepaired}) std::filesystem::remove(f);
  json scenario = withTapTarget({{"audio", kTone}});
  RunningProcess p({.args = args({"--record", mic, "--record-other", other, "--tap-bundle", "us.zoom.xos"}),
                    .env = {{"QLN_SIM_SCENARIO", writeTempFile(scenario.dump())}}});
  // The recording line comes before the start line, so waiting for start means the path has
  // already been reported.
  ASSERT_TRUE(p.waitForOut(R"({"ev":"start")")) << p.outSoFar();
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0);
  // The program's JSON output writes each '/' as "\/", so the expected path text is escaped the
  // same way before matching.
  auto quoted = [](std::string path) {
    std::string q;
    for (char c : path) q += c == '/' ? std::string("\\/") : std::string(1, c);
    return q;
  };
  auto lines = splitLines(r.out);
  // Only the microphone's path is checked as reported text; the other party's repair is checked by
  // the file existing under its repaired name.
  EXPECT_EQ(countOf(lines, R"({"ev":"recording","path":")" + quoted(micRepaired) + "\"}"), 1u) << r.out;
  expectFinalizedWav(micRepaired, "microphone");
  expectFinalizedWav(otherRepaired, "other party");
  for (const auto& f : {mic, other, micRepaired, otherRepaired}) std::filesystem::remove(f);
}

TEST(SpeechMode, ClosedInputStopsNothing) {
  const std::string mic = tempPath("closed-mic.wav");
  const std::string other = tempPath("closed-other.wav");
  // Only the other party's file is removed, because its existence is what proves the stdin control
  // line took effect.
  std::filesystem::remove(other);
  json scenario = withTapTarget({{"audio", kTone}});
  // The host writes its control lines and closes its end at once. There is
  // no --tap-bundle: the other party's file exists only because the first
  // line re-targeted the tap.
  RunningProcess p({.args = args({"--record", mic, "--record-other", other}),
                    .env = {{"QLN_SIM_SCENARIO", writeTempFile(scenario.dump())}},
                    .stdinData = "{\"cmd\":\"tapOther\",\"bundleId\":\"us.zoom.xos\"}\nnot json\n"});
  // Ready, recording, start, then a second of meter lines.
  ASSERT_TRUE(p.waitForLines(13)) << "transcription and metering go on after end of input: " << p.outSoFar();
  // stdin reached end of input long before this, including a line that is not JSON, yet the
  // recordings still stop only here, each with one finalized line.
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0);
  auto lines = splitLines(r.out);
  EXPECT_EQ(countOf(lines, R"({"ev":"recorded","ms":)"), 1u);
  EXPECT_EQ(countOf(lines, R"({"ev":"recordedOther","ms":)"), 1u) << r.out;
  expectFinalizedWav(mic, "microphone");
  expectFinalizedWav(other, "other party");
}

// The analyzer's only scripted session fails at 300 ms. The run must switch to the legacy engine
// on the same recording, and SIGTERM must then stop that engine with a single recorded line at the
// end.
TEST(SpeechMode, AfterFailOverSigtermStopsTheLegacyEngine) {
  const std::string mic = tempPath("failover-mic.wav");
  std::filesystem::remove(mic);
  json scenario = {{"audio", kTone},
                   {"capabilities", {{"analyzer", true}}},
                   {"analyzer", json::parse(R"({"sessions": [[{"atMs": 300, "fails": "scripted failure"}]]})")}};
  RunningProcess p({.args = args({"--record", mic}), .env = {{"QLN_SIM_SCENARIO", writeTempFile(scenario.dump())}}});
  // waitForErr is given only the start of the diagnostic, so it waits for the fall-over line
  // whatever follows it.
  ASSERT_TRUE(p.waitForErr("speech: engine=fallback")) << p.outSoFar();
  // The legacy engine's first request start, then a meter line of its own.
  while (countOf(splitLines(p.outSoFar()), R"({"ev":"start","engine":"legacy"})") == 0)
    ASSERT_TRUE(p.waitForLines(splitLines(p.outSoFar()).size() + 1)) << p.outSoFar();
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0);
  auto lines = splitLines(r.out);
  EXPECT_EQ(countOf(lines, R"({"ev":"ready")"), 1u) << "the hand-off does not repeat the ready line";
  EXPECT_EQ(countOf(lines, R"({"ev":"recording")"), 1u) << "one file across the change of engine";
  EXPECT_EQ(countOf(lines, R"({"ev":"recorded","ms":)"), 1u) << r.out;
  // rfind with position 0 is a starts-with test: the last line must begin with the recorded event.
  EXPECT_EQ(lines.back().rfind(R"({"ev":"recorded","ms":)", 0), 0u) << r.out;
  // The analyzer's error line must come before the legacy engine's start line.
  EXPECT_LT(indexOf(lines, R"({"ev":"error","code":"analyzer"})"), indexOf(lines, R"({"ev":"start","engine":"legacy"})"));
  expectFinalizedWav(mic, "microphone");
}

// Stop pressed as the person finishes a sentence: the analyzer settles it
// before the recording's line, or, if it never does, what it last showed is
// the final once the bound has passed; either way the exit is clean.
TEST(SpeechMode, SigtermWritesTheAnalyzersLastWordsBeforeTheRecordedLine) {
  // `final` is the expected second-to-last line; `settles` says whether the analyzer produces that
  // final itself, rather than the last partial being promoted after the bound.
  struct Case {
    const char* name;
    json analyzer;
    std::string final;
    bool settles;
  };
  // In the first case the range [0.5, 1.0] in seconds is reported as a0 500 and a1 1000 in ms. In
  // the second case endsAtInputEnd is false, so the final is the bare partial text with no range.
  const Case cases[] = {
      {"settles at the input's end",
       json::parse(R"({"sessions": [[{"atMs": 200, "partial": "see yo"},
                                     {"atInputEnd": true, "final": "see you", "range": [0.5, 1.0]}]]})"),
       R"({"ev":"final","text":"see you","a0":500,"a1":1000})", true},
      {"never settles", json::parse(R"({"endsAtInputEnd": false, "sessions": [[{"atMs": 200, "partial": "see yo"}]]})"),
       R"({"ev":"final","text":"see yo"})", false},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags every failure in this iteration with the case name.
    SCOPED_TRACE(c.name);
    const std::string mic = tempPath("last-words.wav");
    std::filesystem::remove(mic);
    json scenario = {{"audio", kTone}, {"capabilities", {{"analyzer", true}}}, {"analyzer", c.analyzer}};
    RunningProcess p({.args = args({"--record", mic, "--partials"}),
                      .env = {{"QLN_SIM_SCENARIO", writeTempFile(scenario.dump())}}});
    // Signalling only after the partial is shown makes the stop land mid-sentence.
    ASSERT_TRUE(p.waitForOut(R"({"ev":"partial","text":"see yo")")) << p.outSoFar();
    p.signal(SIGTERM);
    auto r = p.wait();
    EXPECT_EQ(r.status, 0);
    auto lines = splitLines(r.out);
    // Guards the size() - 2 index below.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], c.final) << r.out;
    EXPECT_EQ(lines.back().rfind(R"({"ev":"recorded","ms":)", 0), 0u) << r.out;
    EXPECT_EQ(countOf(lines, R"({"ev":"final")"), 1u) << r.out;
    // "did not settle" must appear on stderr exactly in the case that never settles.
    EXPECT_EQ(r.err.find("did not settle") == std::string::npos, c.settles) << r.err;
    expectFinalizedWav(mic, "microphone");
  }
}

// The 16-bit samples of a finalized file, as floats.
std::vector<float> wavSamples(const std::string& path) {
  // Skips a fixed 44-byte header, so it assumes the data chunk starts there. It then reads
  // little-endian 16-bit pairs, and a trailing odd byte is dropped by the at + 1 bound.
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples;
  for (std::size_t at = 44; at + 1 < bytes.size(); at += 2) {
    // Low byte OR high byte shifted by 8, then cast to int16_t for the sign: bytes 00 40 give
    // 16384, or 0.5 after scaling; FF FF give -1.
    auto v = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[at]) |
                                       static_cast<unsigned char>(bytes[at + 1]) << 8);
    samples.push_back(static_cast<float>(v) / 32768.0f);
  }
  return samples;
}

// The microphone hears silence while the tap source is a 220 Hz tone at 0.4. Moving the tap away
// and back must pause and then resume otherAcoustic lines, with one file announced once and
// holding only the tapped tone.
TEST(SpeechMode, TapFollowsTheCallAudioThroughRetargets) {
  const std::string other = tempPath("follow-other.wav");
  std::filesystem::remove(other);
  json scenario = withTapTarget({{"audio", {{"source", {{"kind", "silence"}}}}}});
  scenario["tap"]["source"] = {{"kind", "tone"}, {"hz", 220}, {"amplitude", 0.4}};
  RunningProcess p({.args = args({"--record-other", other, "--tap-bundle", "us.zoom.xos"}),
                    .env = {{"QLN_SIM_SCENARIO", writeTempFile(scenario.dump())}},
                    .keepStdinOpen = true});
  const std::string otherLine = R"("ev":"otherAcoustic")";
  // Waits for five otherAcoustic lines, so the tap is flowing before it is re-targeted.
  ASSERT_TRUE(p.waitForOut(otherLine, 5)) << p.outSoFar();
  ASSERT_TRUE(p.waitForOut(R"({"ev":"recordingOther","path":)")) << p.outSoFar();

  // Re-targeted to an application that does not run: the tapped audio stops
  // while the microphone's meter goes on.
  p.writeStdin("{\"cmd\":\"tapOther\",\"bundleId\":\"com.example.absent\"}\n");
  // Both lambdas recount over all output so far on each call.
  auto micLines = [&] { return countOf(splitLines(p.outSoFar()), R"({"ev":"micAcoustic")"); };
  auto otherLines = [&] { return countOf(splitLines(p.outSoFar()), R"({"ev":"otherAcoustic")"); };
  // The first ten microphone lines after the re-target give it time to take effect; the other
  // count taken then must not grow over the next ten.
  const std::size_t micAtRetarget = micLines();
  ASSERT_TRUE(p.waitForOut(R"({"ev":"micAcoustic")", micAtRetarget + 10)) << p.outSoFar();
  const std::size_t otherWhileAway = otherLines();
  ASSERT_TRUE(p.waitForOut(R"({"ev":"micAcoustic")", micAtRetarget + 20)) << p.outSoFar();
  EXPECT_EQ(otherLines(), otherWhileAway) << "no audio is tapped from an application that does not run";

  // Back to the call: the same file goes on, announced once.
  p.writeStdin("{\"cmd\":\"tapOther\",\"bundleId\":\"us.zoom.xos\"}\n");
  // Resumption is shown by five more otherAcoustic lines than the count seen while away.
  ASSERT_TRUE(p.waitForOut(otherLine, otherWhileAway + 5)) << p.outSoFar();
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0);
  auto lines = splitLines(r.out);
  // Re-targeting back to the call must not announce a second recording.
  EXPECT_EQ(countOf(lines, R"({"ev":"recordingOther")"), 1u) << r.out;
  EXPECT_EQ(countOf(lines, R"({"ev":"recordedOther","ms":)"), 1u) << r.out;
  expectFinalizedWav(other, "other party");
  auto samples = wavSamples(other);
  // At 16000 samples per second, more than 16000 samples means over a second.
  ASSERT_GT(samples.size(), 16000u) << "over a second of the call's audio";
  double sum = 0;
  // Sum of squares for the RMS. The expected value is 0.4 / √2 ≈ 0.283. If a third of the samples
  // were silence, the RMS would fall to about 0.231, outside the 0.03 tolerance.
  for (float v : samples) sum += double{v} * v;
  // A 0.4 sine has an RMS of 0.28; the file holds only what was tapped.
  EXPECT_NEAR(std::sqrt(sum / static_cast<double>(samples.size())), 0.4 / std::sqrt(2.0), 0.03);
}

// A kB figure ("VmRSS", "VmHWM") of a running process.
std::uint64_t statusKb(int pid, const std::string& field) {
  // Finds the line starting with "field:". stoull skips the leading spaces and stops at " kB", so
  // "VmRSS:   10240 kB" gives 10240. A missing field records a failure and returns 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  ADD_FAILURE() << field << " missing for " << pid;
  return 0;
}

// The baseline is resident memory once started. After a 1 GiB line with no line feed, the peak
// resident size (VmHWM) must stay within 64 MiB (64 × 1024 kB) of that baseline.
TEST(SpeechMode, EndlessControlLineKeepsMemoryFlat) {
  const std::string other = tempPath("endless-other.wav");
  std::filesystem::remove(other);
  json scenario = withTapTarget({{"audio", kTone}});
  scenario["tap"]["source"] = {{"kind", "tone"}, {"hz", 220}, {"amplitude", 0.4}};
  // No --tap-bundle: the other party's recording starts only when a control
  // line names the call application. Under AddressSanitizer freed memory is
  // held back in a quarantine of its own (256 MB), which would count here as
  // if the program kept it: the child runs without one.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // The quarantine settings are added after any ASAN_OPTIONS already set, with ':' as separator
  // only when something is already there.
  asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  RunningProcess p({.args = args({"--record-other", other}),
                    .env = {{"QLN_SIM_SCENARIO", writeTempFile(scenario.dump())}, {"ASAN_OPTIONS", asan}},
                    .keepStdinOpen = true});
  ASSERT_TRUE(p.waitForOut(R"({"ev":"start")")) << p.outSoFar();
  const std::uint64_t startKb = statusKb(p.pid(), "VmRSS");

  // 1 GiB without a line feed: an unbounded buffer would hold all of it.
  const std::string chunk(1u << 20, 'x');
  // 1024 chunks of 1 MiB each make 1 GiB; output is drained every 64th chunk, so every 64 MiB.
  for (int i = 0; i < 1024; ++i) {
    p.writeStdin(chunk);
    if (i % 64 == 0) (void)p.outSoFar();  // keep the child's output flowing
  }
  // The line after the endless one is still handled.
  p.writeStdin("\n{\"cmd\":\"tapOther\",\"bundleId\":\"us.zoom.xos\"}\n");
  // The newline ends the endless line, and the control line after it must still start the other
  // party's recording.
  ASSERT_TRUE(p.waitForOut(R"({"ev":"recordingOther","path":)")) << p.outSoFar();
  const std::uint64_t peakKb = statusKb(p.pid(), "VmHWM");
  EXPECT_LT(peakKb, startKb + 64 * 1024) << "peak " << peakKb << " kB, " << startKb << " kB after start";

  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0);
  expectFinalizedWav(other, "other party");
}

// A lone copy of the product, with no recogniser beside it, must exit by itself after reporting no
// on-device support and undecided authorisation, choose legacy for reason os, and never create its
// recording file.
TEST(SpeechMode, ProductAnswersAsAMachineWithoutRecogniser) {
  // Alone: no recogniser library beside it.
  auto r = runProcess({.args = {aloneCopyOf(kHelper), "speech", "--partials", "--record", tempPath("product.wav")}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"ev":"ready","onDevice":false,"auth":"notDetermined"})" "\n");
  EXPECT_EQ(r.err, "speech: engine=legacy reason=os\n");
  EXPECT_FALSE(std::filesystem::exists(tempPath("product.wav")));
}

}  // namespace
