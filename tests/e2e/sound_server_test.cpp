// The product binary on a real sound server that each test starts
// privately (PulseAudio; PipeWire too where the behaviour is the server's
// to show): the virtual microphone fed with synthesised speech, the call
// played by a client of its own, the server killed under a running mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "binaries.h"
#include "process_runner.h"
#include "pulse_server.h"
#include "sphinx_sample.h"
#include "wav_file.h"

namespace {

using namespace qln::testing;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kModel = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin";

class SoundServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PulseServer::installed(kind())) GTEST_SKIP() << "the sound server is not installed";
    if (::access(kModel, R_OK) != 0) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
    server = std::make_unique<PulseServer>(kind());
    ASSERT_TRUE(server->ok()) << server->why();
  }
  virtual SoundServerKind kind() const { return SoundServerKind::pulseaudio; }

  std::string path(const std::string& name) const { return server->folder() + "/" + name; }

  // Two sentences with pauses, as a WAV file; the texts are kept.
  std::string speechFile(std::vector<std::string>* texts = nullptr) {
    const auto steady = sphinx::steadySentences();
    auto sample = sphinx::makeSample({steady.at(0), steady.at(1)}, 1.0);
    if (!sample) return "";
    if (texts) *texts = sample->texts;
    rate = sample->rate;
    fed = sample->samples;
    writeWav16(path("speech.wav"), sample->rate, sample->samples);
    return path("speech.wav");
  }

  std::unique_ptr<PulseServer> server;
  double rate = 0;
  std::vector<std::int16_t> fed;
};

// The product meets whichever server the desktop runs: PulseAudio itself,
// or PipeWire with its PulseAudio service.
class EverySoundServerTest : public SoundServerTest, public ::testing::WithParamInterface<SoundServerKind> {
 protected:
  SoundServerKind kind() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Servers, EverySoundServerTest,
                         ::testing::Values(SoundServerKind::pulseaudio, SoundServerKind::pipewire),
                         [](const ::testing::TestParamInfo<SoundServerKind>& param) {
                           return param.param == SoundServerKind::pulseaudio ? "PulseAudio" : "PipeWire";
                         });

std::vector<json> jsonLines(const std::string& out) {
  std::vector<json> lines;
  for (const auto& l : splitLines(out)) lines.push_back(json::parse(l));
  return lines;
}

// Loudness every 50 ms.
std::vector<double> envelope(const std::vector<std::int16_t>& s, double rate) {
  const auto window = static_cast<std::size_t>(rate * 0.05);
  std::vector<double> e;
  for (std::size_t at = 0; at + window <= s.size(); at += window) {
    double sum = 0;
    for (std::size_t i = at; i < at + window; ++i) sum += double(s[i]) * s[i];
    e.push_back(std::sqrt(sum / double(window)));
  }
  return e;
}

// The best normalised correlation of `part` anywhere inside `whole`.
double bestCorrelation(const std::vector<double>& whole, const std::vector<double>& part) {
  double best = -1;
  for (std::size_t lag = 0; lag + part.size() <= whole.size(); ++lag) {
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < part.size(); ++i) ma += whole[lag + i], mb += part[i];
    ma /= double(part.size());
    mb /= double(part.size());
    double num = 0, da = 0, db = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
      num += (whole[lag + i] - ma) * (part[i] - mb);
      da += (whole[lag + i] - ma) * (whole[lag + i] - ma);
      db += (part[i] - mb) * (part[i] - mb);
    }
    if (da > 0 && db > 0) best = std::max(best, num / std::sqrt(da * db));
  }
  return best;
}

TEST_P(EverySoundServerTest, SpeechModeTranscribesMetersAndRecordsTheMicrophone) {
  std::vector<std::string> texts;
  const std::string speech = speechFile(&texts);
  ASSERT_FALSE(speech.empty()) << "espeak-ng made no speech";
  const std::string recorded = path("mic.wav");
  // The virtual microphone at a card's pace (see clockSink).
  auto sinkClock = server->clockSink("micfeed");
  RunningProcess p({.args = {kHelper, "speech", "--partials", "--record", recorded}, .env = server->env()});
  ASSERT_TRUE(p.waitForOut(R"({"ev":"start")")) << p.outSoFar() << p.errSoFar();
  // A second of silence first, for the meter's unvoiced lines.
  ASSERT_TRUE(p.waitForOut(R"("ev":"micAcoustic")", 10)) << p.outSoFar();
  auto player = server->play(speech, "micfeed", "org.example.feeder");
  EXPECT_EQ(player->wait(60s).status, 0);
  // The last sentence ends in silence: its final follows.
  ASSERT_TRUE(p.waitForOut(R"({"ev":"final")", 1, 15s)) << p.outSoFar();
  const std::size_t finalsBeforeStop = [&] {
    std::size_t n = 0;
    for (const auto& l : splitLines(p.outSoFar())) n += l.find(R"({"ev":"final")") == 0;
    return n;
  }();
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0) << r.err;

  auto lines = jsonLines(r.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], json({{"ev", "ready"}, {"onDevice", true}, {"auth", "granted"}}));
  std::string heard;
  std::size_t meters = 0, voiced = 0, unvoiced = 0, partials = 0;
  for (const auto& l : lines) {
    if (l["ev"] == "final") heard += l["text"].get<std::string>() + " ";
    if (l["ev"] == "partial") ++partials;
    if (l["ev"] == "micAcoustic") {
      ++meters;
      (l["voiced"].get<bool>() ? voiced : unvoiced) += 1;
    }
  }
  EXPECT_GE(finalsBeforeStop, 1u);
  EXPECT_GT(partials, 0u);
  // The default engine is the neural one: one final per sentence, nearly
  // every word.
  EXPECT_NE(r.err.find("speech: engine=analyzer\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(R"({"ev":"start","engine":"analyzer"})"), std::string::npos);
  EXPECT_EQ(finalsBeforeStop, 2u) << heard;
  EXPECT_GE(sphinx::wordOverlap(texts[0] + " " + texts[1], heard), 0.8) << heard;
  // Every 100 ms for the whole run, at least the played sample's length.
  const double playedSeconds = double(fed.size()) / rate;
  EXPECT_GE(double(meters), playedSeconds * 10 * 0.9);
  // At least a second of the ~6 s of speech; a loaded machine (the
  // sanitizer run) lets the server drop some of the helper's audio.
  EXPECT_GE(voiced, 10u) << "speech is voiced";
  EXPECT_GE(unvoiced, 10u) << "silence is not";
  EXPECT_EQ(lines.back()["ev"], "recorded");

  // The file holds what was fed: the same loudness contour, somewhere in it.
  auto file = readRecorded(recorded);
  ASSERT_TRUE(file.valid);
  EXPECT_EQ(lines.back()["ms"].get<std::uint64_t>(), std::uint64_t(double(file.samples.size()) / file.rate * 1000));
  EXPECT_GE(bestCorrelation(envelope(file.samples, file.rate), envelope(fed, rate)), 0.8);

  // Every result carries its range on the analyzer's time line, which starts
  // with the recording: a final's range holds speech in the file, and the
  // stretch between two finals is quiet.
  auto loudness = [&](std::uint64_t a0, std::uint64_t a1) {
    const auto from = std::min<std::size_t>(file.samples.size(), std::size_t(double(a0) / 1000 * file.rate));
    const auto to = std::min<std::size_t>(file.samples.size(), std::size_t(double(a1) / 1000 * file.rate));
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(file.samples[i]) * file.samples[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
  };
  std::uint64_t lastEnd = 0;
  for (const auto& l : lines) {
    if (l["ev"] != "final" && l["ev"] != "partial") continue;
    SCOPED_TRACE(l.dump());
    ASSERT_TRUE(l.contains("a0") && l.contains("a1"));
    const auto a0 = l["a0"].get<std::uint64_t>(), a1 = l["a1"].get<std::uint64_t>();
    EXPECT_LT(a0, a1);
    EXPECT_LE(a1, lines.back()["ms"].get<std::uint64_t>() + 100);
    if (l["ev"] != "final") continue;
    EXPECT_GE(a0, lastEnd);
    EXPECT_GT(loudness(a0, a1), 1000) << "speech inside the range";
    if (lastEnd > 0) {
      EXPECT_LT(loudness(lastEnd + 300, a0), 100) << "silence between two finals";
    }
    lastEnd = a1;
  }
}

// The files the running helper has mapped: which recogniser libraries it
// loaded.
std::string mappedFiles(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every path hears with the neural family; PocketSphinx, the last resort
// for a tree without the neural files, is never opened beside it.
void expectOnlyTheNeuralRecogniser(const std::string& maps) {
  EXPECT_NE(maps.find("/libqln-neural.so"), std::string::npos) << "the neural family is not loaded";
  EXPECT_EQ(maps.find("/libqln-speech.so"), std::string::npos) << "PocketSphinx's family was opened";
  EXPECT_EQ(maps.find("libpocketsphinx"), std::string::npos) << "PocketSphinx was loaded";
}

bool neuralFamilyBuilt() {
  return std::filesystem::exists(std::filesystem::path(kHelper).parent_path() / "libqln-neural.so");
}

// The text of the finals among `lines` from `from` on.
std::string finalsFrom(const std::vector<std::string>& lines, std::size_t from = 0) {
  std::string heard;
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i].rfind(R"({"ev":"final")", 0) == 0) heard += json::parse(lines[i])["text"].get<std::string>() + " ";
  return heard;
}

// The output without its meter lines, for failure messages.
std::string withoutMeters(const std::string& out) {
  std::string kept;
  for (const auto& l : splitLines(out))
    if (l.find(R"("ev":"micAcoustic")") == std::string::npos) kept += l + "\n";
  return kept;
}

// Waits, final by final, until the finals written after the first line that
// starts with `after` (all of them when empty) hold 80% of `said`'s words.
bool waitForWords(RunningProcess& p, const std::string& said, const std::string& after,
                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto lines = splitLines(p.outSoFar());
    const std::size_t from = after.empty() ? 0 : indexOf(lines, after);
    if (from < lines.size() && sphinx::wordOverlap(said, finalsFrom(lines, from)) >= 0.8) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return false;
    if (!p.waitForOut(R"({"ev":"final")", countOf(lines, R"({"ev":"final")") + 1, left)) return false;
  }
}

// Waits for `said` as waitForWords does, notes what the helper has mapped,
// then stops it as the host does: it ends with status 0, its ready line
// first.
struct Stopped {
  std::string maps;
  ProcessResult result;
  std::vector<std::string> lines;
};
Stopped stopOnceHeard(RunningProcess& p, const std::string& said, const std::string& after) {
  EXPECT_TRUE(waitForWords(p, said, after, 20s)) << withoutMeters(p.outSoFar());
  Stopped s;
  s.maps = mappedFiles(p.pid());
  p.signal(SIGTERM);
  s.result = p.wait();
  EXPECT_EQ(s.result.status, 0) << s.result.err;
  s.lines = splitLines(s.result.out);
  EXPECT_EQ(s.lines.empty() ? "" : s.lines[0], R"({"ev":"ready","onDevice":true,"auth":"granted"})");
  return s;
}

// A host that asks for the legacy engine gets the legacy runner's requests
// (their start line, partials, finals) on the neural recogniser: the same
// Moonshine model as the analyzer, never PocketSphinx.
TEST_P(EverySoundServerTest, LegacySpeechTranscribesWithTheNeuralRecogniser) {
  if (!neuralFamilyBuilt()) GTEST_SKIP() << "this build has no neural family";
  std::vector<std::string> texts;
  const std::string speech = speechFile(&texts);
  ASSERT_FALSE(speech.empty()) << "espeak-ng made no speech";
  RunningProcess p({.args = {kHelper, "speech", "--legacy-speech", "--partials"}, .env = server->env()});
  ASSERT_TRUE(p.waitForOut(R"({"ev":"start","engine":"legacy"})")) << p.outSoFar() << p.errSoFar();
  ASSERT_TRUE(p.waitForOut(R"("ev":"micAcoustic")", 5)) << p.outSoFar();
  auto player = server->play(speech, "micfeed", "org.example.feeder");
  EXPECT_EQ(player->wait(60s).status, 0);
  const std::string said = texts[0] + " " + texts[1];
  const auto [maps, r, lines] = stopOnceHeard(p, said, "");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(r.err.find("speech: engine=legacy reason=flag\n"), std::string::npos) << r.err;
  EXPECT_GE(countOf(lines, R"({"ev":"start","engine":"legacy"})"), 1u);
  EXPECT_EQ(countOf(lines, R"({"ev":"start","engine":"analyzer"})"), 0u) << r.out;
  EXPECT_EQ(countOf(lines, R"({"ev":"error")"), 0u) << r.out;
  EXPECT_GT(countOf(lines, R"({"ev":"partial")"), 0u) << "partials while the audio comes in";
  // The legacy runner's lines carry no audio range.
  for (const auto& l : lines) {
    if (l.rfind(R"({"ev":"final")", 0) == 0 || l.rfind(R"({"ev":"partial")", 0) == 0) {
      EXPECT_EQ(l.find(R"("a0")"), std::string::npos) << l;
    }
  }
  EXPECT_GE(sphinx::wordOverlap(said, finalsFrom(lines)), 0.8) << finalsFrom(lines);
  expectOnlyTheNeuralRecogniser(maps);
}

// The analyzer fails in the middle of a session (one decode gets no result,
// made so by a preloaded stand-in for one sherpa-onnx function) while the
// model still works: the legacy engine takes over on the same neural model,
// with the words the analyzer had not written and everything said after, in
// the one recording.
TEST_P(EverySoundServerTest, AnAnalyzerFailureHandsTheRestToTheNeuralLegacyEngine) {
  if (!neuralFamilyBuilt()) GTEST_SKIP() << "this build has no neural family";
  std::vector<std::string> said;
  std::vector<std::string> files;
  double playedSeconds = 0;
  for (const auto& sentence : sphinx::steadySentences()) {
    auto sample = sphinx::makeSample({sentence}, 0.5);
    ASSERT_TRUE(sample) << "espeak-ng made no speech";
    said.push_back(sample->texts[0]);
    files.push_back(path("sentence" + std::to_string(files.size()) + ".wav"));
    writeWav16(files.back(), sample->rate, sample->samples);
    playedSeconds += sample->seconds();
  }
  const std::string trigger = path("fail-the-next-decode");
  const std::string recorded = path("failover.wav");
  auto env = server->env();
  env["LD_PRELOAD"] = QLN_DECODE_FAILURE_LIBRARY;
  env["QLN_FAIL_ONE_DECODE_AFTER"] = trigger;
  // An AddressSanitizer build wants its runtime first among the preloads.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
  // The legacy engine starts a capture of its own at the hand-over, which a
  // null sink left to render ahead would hold back for up to 2 s.
  auto sinkClock = server->clockSink("micfeed");
  RunningProcess p({.args = {kHelper, "speech", "--record", recorded}, .env = env});
  ASSERT_TRUE(p.waitForOut(R"({"ev":"start","engine":"analyzer"})")) << p.outSoFar() << p.errSoFar();
  ASSERT_TRUE(p.waitForOut(R"("ev":"micAcoustic")", 5)) << p.outSoFar();

  // The first sentence on the analyzer.
  EXPECT_EQ(server->play(files[0], "micfeed", "org.example.feeder")->wait(60s).status, 0);
  ASSERT_TRUE(p.waitForOut(R"({"ev":"final")", 1, 15s)) << p.outSoFar() << p.errSoFar();
  // The second one's first decode fails.
  { std::ofstream touch(trigger); }
  EXPECT_EQ(server->play(files[1], "micfeed", "org.example.feeder")->wait(60s).status, 0);
  ASSERT_TRUE(p.waitForOut(R"({"ev":"error","code":"analyzer"})", 1, 20s)) << p.outSoFar() << p.errSoFar();
  ASSERT_TRUE(p.waitForOut(R"({"ev":"start","engine":"legacy"})", 1, 20s)) << p.outSoFar() << p.errSoFar();
  // The third after the hand-over.
  EXPECT_EQ(server->play(files[2], "micfeed", "org.example.feeder")->wait(60s).status, 0);
  const std::string legacyStart = R"({"ev":"start","engine":"legacy"})";
  const auto [maps, r, lines] = stopOnceHeard(p, said[1] + " " + said[2], legacyStart);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(r.err.find("speech: engine=analyzer\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("speech: engine=fallback reason="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("decoding failed: no result"), std::string::npos) << r.err;
  // In order: the analyzer's session and its final, the error, the legacy
  // engine's request; once each way.
  const std::size_t analyzer = indexOf(lines, R"({"ev":"start","engine":"analyzer"})");
  const std::size_t error = indexOf(lines, R"({"ev":"error","code":"analyzer"})");
  const std::size_t legacy = indexOf(lines, legacyStart);
  ASSERT_LT(analyzer, error);
  ASSERT_LT(error, legacy);
  ASSERT_LT(legacy, lines.size());
  EXPECT_EQ(countOf(lines, R"({"ev":"start","engine":"analyzer"})"), 1u) << r.out;
  EXPECT_EQ(countOf(lines, R"({"ev":"error")"), 1u) << r.out;
  const std::vector<std::string> before(lines.begin(), lines.begin() + std::ptrdiff_t(error));
  EXPECT_GE(sphinx::wordOverlap(said[0], finalsFrom(before)), 0.8) << finalsFrom(before);
  for (std::size_t i = legacy; i < lines.size(); ++i) {
    if (lines[i].rfind(R"({"ev":"final")", 0) == 0) {
      EXPECT_EQ(lines[i].find(R"("a0")"), std::string::npos) << lines[i];
    }
  }
  const std::string after = finalsFrom(lines, legacy);
  EXPECT_GE(sphinx::wordOverlap(said[2], after), 0.8) << "what was said after the hand-over: " << after;
  EXPECT_GE(sphinx::wordOverlap(said[1], after), 0.8)
      << "what the analyzer had not transcribed when it failed: " << after << "\n" << r.err;
  expectOnlyTheNeuralRecogniser(maps);

  // One recording across the hand-over, as long as the run.
  EXPECT_EQ(countOf(lines, R"({"ev":"recording","path":)"), 1u) << r.out;
  EXPECT_EQ(countOf(lines, R"({"ev":"recorded","ms":)"), 1u) << r.out;
  auto file = readRecorded(recorded);
  ASSERT_TRUE(file.valid);
  EXPECT_GE(double(file.samples.size()) / file.rate, playedSeconds);
}

// Tone bursts are loud enough to count as the user speaking, but the neural
// engine's voice-activity model hears no speech in them: it writes nothing,
// and since it answers that it heard no speech, the engine never fails over
// (an analyzer that does not answer at all still does: the runner's tests).
// The one recording holds every burst.
TEST_F(SoundServerTest, ToneBurstsAreNoSpeechAndNeverSwitchEngines) {
  // Over a room's faint hiss, as a microphone hears it: the meters learn
  // their floor from the quiet before the bursts (digital silence would
  // leave them unset until the first burst, which would then be the floor).
  const double toneRate = 16000;
  std::vector<std::int16_t> bursts;
  unsigned hiss = 12345;
  auto quiet = [&](double seconds) {
    for (int i = 0; i < int(toneRate * seconds); ++i) {
      hiss = hiss * 1103515245u + 12345u;
      bursts.push_back(std::int16_t(int(hiss >> 16) % 60 - 30));
    }
  };
  quiet(1.0);
  for (int b = 0; b < 8; ++b) {
    for (int i = 0; i < int(toneRate * 0.8); ++i)
      bursts.push_back(std::int16_t(0.3 * 32767 * std::sin(2 * M_PI * 3000 * i / toneRate)));
    quiet(0.2);
  }
  writeWav16(path("tone.wav"), toneRate, bursts);
  const std::string recorded = path("failover.wav");
  RunningProcess p({.args = {kHelper, "speech", "--record", recorded}, .env = server->env()});
  ASSERT_TRUE(p.waitForOut(R"({"ev":"start","engine":"analyzer"})")) << p.outSoFar() << p.errSoFar();
  auto player = server->play(path("tone.wav"), "micfeed", "org.example.feeder");
  EXPECT_EQ(player->wait(60s).status, 0);
  // 8 s of bursts is well past the 3 s of talk the startup trigger allows;
  // the meter goes on a little after them before the stop.
  const std::string meter = R"({"ev":"micAcoustic")";
  ASSERT_TRUE(p.waitForOut(meter, countOf(splitLines(p.outSoFar()), meter) + 10)) << p.outSoFar();
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("engine=fallback"), std::string::npos) << r.err;
  auto lines = splitLines(r.out);
  EXPECT_EQ(countOf(lines, R"({"ev":"error")"), 0u) << r.out;
  EXPECT_EQ(countOf(lines, R"({"ev":"start","engine":"legacy"})"), 0u) << r.out;
  EXPECT_EQ(countOf(lines, R"({"ev":"final")"), 0u) << r.out;
  EXPECT_EQ(countOf(lines, R"({"ev":"partial")"), 0u) << r.out;
  EXPECT_EQ(countOf(lines, R"({"ev":"recording","path":)"), 1u) << r.out;
  EXPECT_EQ(countOf(lines, R"({"ev":"recorded","ms":)"), 1u) << r.out;
  auto file = readRecorded(recorded);
  ASSERT_TRUE(file.valid);
  EXPECT_GE(double(file.samples.size()) / file.rate, 9.0);
}

TEST_P(EverySoundServerTest, TheCallIsTappedAndFollowedByBundle) {
  const std::string speech = speechFile();
  ASSERT_FALSE(speech.empty());
  const std::string other = path("other.wav");
  RunningProcess p({.args = {kHelper, "speech", "--record-other", other, "--tap-bundle", "org.example.call"},
                    .env = server->env(),
                    .keepStdinOpen = true});
  ASSERT_TRUE(p.waitForOut(R"({"ev":"start")")) << p.outSoFar() << p.errSoFar();
  // The host's own children are never tapped: the call is somebody else's.
  const int call = server->playDetached(speech, "call", "org.example.call");
  ASSERT_GT(call, 0);
  ASSERT_TRUE(p.waitForOut(R"({"ev":"recordingOther","path":)", 1, 10s)) << p.outSoFar() << p.errSoFar();
  ASSERT_TRUE(p.waitForOut(R"("voiced":true)", 1, 10s)) << p.outSoFar();
  // Re-targeted to an application that plays nothing: the tapped audio
  // stops, the microphone's meter goes on.
  p.writeStdin("{\"cmd\":\"tapOther\",\"bundleId\":\"org.example.absent\"}\n");
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (const auto& l : splitLines(p.outSoFar())) n += l.find(needle) != std::string::npos;
    return n;
  };
  const std::size_t mic = count(R"("ev":"micAcoustic")");
  ASSERT_TRUE(p.waitForOut(R"("ev":"micAcoustic")", mic + 10)) << p.outSoFar();
  const std::size_t away = count(R"("ev":"otherAcoustic")");
  ASSERT_TRUE(p.waitForOut(R"("ev":"micAcoustic")", mic + 20)) << p.outSoFar();
  EXPECT_EQ(count(R"("ev":"otherAcoustic")"), away);
  // And back to the call while it still plays.
  p.writeStdin("{\"cmd\":\"tapOther\",\"bundleId\":\"org.example.call\"}\n");
  ASSERT_TRUE(p.waitForOut(R"("ev":"otherAcoustic")", away + 3, 10s)) << p.outSoFar();
  ::kill(call, SIGKILL);
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  auto file = readRecorded(other);
  ASSERT_TRUE(file.valid);
  auto loud = envelope(file.samples, file.rate);
  EXPECT_GT(*std::max_element(loud.begin(), loud.end()), 1000.0) << "the call's speech is in the file";
  std::size_t recordingOther = 0;
  for (const auto& l : splitLines(r.out)) recordingOther += l.find(R"({"ev":"recordingOther")") == 0;
  EXPECT_EQ(recordingOther, 1u);
}

TEST_P(EverySoundServerTest, UsageWatchSeesTheRecorderOnTheMicrophone) {
  RunningProcess p({.args = {kHelper, "usage-watch"}, .env = server->env()});
  ASSERT_TRUE(p.waitForOut(R"({"ev":"mic","active":false})")) << p.outSoFar() << p.errSoFar();
  auto recorder = server->record("org.example.recorder");
  ASSERT_TRUE(p.waitForOut(R"({"ev":"mic","active":true})")) << p.outSoFar();
  const std::string pid = std::to_string(recorder->pid());
  ASSERT_TRUE(p.waitForOut("\"pid\":" + pid)) << p.outSoFar();
  EXPECT_TRUE(p.waitForOut(R"({"bundleId":"org.example.recorder","pid":)" + pid + "}")) << p.outSoFar();
  recorder->signal(SIGKILL);
  recorder->wait();
  EXPECT_TRUE(p.waitForOut(R"({"ev":"mic","active":false})", 2)) << p.outSoFar();
  EXPECT_TRUE(p.waitForOut(R"({"type":"micProcs","procs":[]})")) << p.outSoFar();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait().status, 0);
}

TEST_P(EverySoundServerTest, UsageWatchOutlivesTheServerAndFindsTheNextOne) {
  RunningProcess p({.args = {kHelper, "usage-watch"}, .env = server->env()});
  ASSERT_TRUE(p.waitForOut(R"({"ev":"mic","active":false})")) << p.outSoFar() << p.errSoFar();
  auto first = server->record("org.example.recorder");
  ASSERT_TRUE(p.waitForOut(R"({"ev":"mic","active":true})")) << p.outSoFar();
  ASSERT_TRUE(p.waitForOut("\"pid\":" + std::to_string(first->pid()))) << p.outSoFar();
  // Gone with the server: the microphone and its recorder.
  server->kill();
  first->wait();
  EXPECT_TRUE(p.waitForOut(R"({"ev":"mic","active":false})", 2)) << p.outSoFar();
  EXPECT_TRUE(p.waitForOut(R"({"type":"micProcs","procs":[]})")) << p.outSoFar();
  // The desktop starts its sound server again: seen once more, same process.
  ASSERT_TRUE(server->restart()) << server->why();
  auto second = server->record("org.example.recorder");
  EXPECT_TRUE(p.waitForOut(R"({"ev":"mic","active":true})", 2, 20s)) << p.outSoFar() << p.errSoFar();
  EXPECT_TRUE(p.waitForOut("\"pid\":" + std::to_string(second->pid()), 1, 20s)) << p.outSoFar();
  second->signal(SIGKILL);
  second->wait();
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0) << "usage-watch kept running through the restart";
}

// A login where the helper starts before the sound server: the process list
// is there from the start, empty, and fills once the server comes.
TEST_P(EverySoundServerTest, UsageWatchListsProcessesOfAServerThatComesLater) {
  server->kill();
  RunningProcess p({.args = {kHelper, "usage-watch"}, .env = server->env()});
  ASSERT_TRUE(p.waitForLines(4)) << p.outSoFar() << p.errSoFar();
  EXPECT_TRUE(p.waitForOut(R"({"type":"micProcs","procs":[]})")) << p.outSoFar();
  ASSERT_TRUE(server->restart()) << server->why();
  auto recorder = server->record("org.example.recorder");
  EXPECT_TRUE(p.waitForOut(R"({"ev":"mic","active":true})", 1, 20s)) << p.outSoFar();
  EXPECT_TRUE(p.waitForOut(R"({"bundleId":"org.example.recorder","pid":)" + std::to_string(recorder->pid()) + "}", 1, 20s))
      << p.outSoFar();
  recorder->signal(SIGKILL);
  recorder->wait();
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(countOf(splitLines(r.out), R"({"type":"micProcsUnsupported"})"), 0u) << r.out;
}

// Connections as the clients declare them: two recording connections of one
// process are one entry, and a client that declares no usable process id is
// not listed.
TEST_P(EverySoundServerTest, UsageWatchListsEachCapturingProcessOnce) {
  RunningProcess p({.args = {kHelper, "usage-watch"}, .env = server->env()});
  ASSERT_TRUE(p.waitForOut(R"({"type":"micProcs","procs":[]})")) << p.outSoFar() << p.errSoFar();
  auto first = server->record("dup", "application.process.id=4242");
  auto second = server->record("dup", "application.process.id=4242");
  auto noPid = server->record("org.example.nopid", "application.process.id=-1");
  auto real = server->record("org.example.recorder");
  const std::string expected = R"({"type":"micProcs","procs":[{"bundleId":"dup","pid":4242},)"
                               R"({"bundleId":"org.example.recorder","pid":)" +
                               std::to_string(real->pid()) + "}]}";
  EXPECT_TRUE(p.waitForOut(expected, 1, 20s)) << p.outSoFar();
  for (auto* rec : {&first, &second, &noPid, &real}) {
    (*rec)->signal(SIGKILL);
    (*rec)->wait();
  }
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("4242},{\"bundleId\":\"dup\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"pid\":-1"), std::string::npos) << r.out;
}

TEST_F(SoundServerTest, UsageWatchStartsWithRealLinesForEveryFamily) {
  RunningProcess p({.args = {kHelper, "usage-watch"}, .env = server->env()});
  ASSERT_TRUE(p.waitForLines(4)) << p.outSoFar() << p.errSoFar();
  p.signal(SIGTERM);
  auto r = p.wait();
  auto lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], R"({"ev":"camera","active":false})");
  EXPECT_EQ(lines[1], R"({"ev":"mic","active":false})");
  EXPECT_EQ(std::set<std::string>(lines.begin() + 2, lines.end()),
            (std::set<std::string>{R"({"type":"extCameraReal","active":false,"pids":[],"paths":[]})",
                                   R"({"type":"micProcs","procs":[]})"}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The microphone permission is whether the sound server takes a connection:
// named by PULSE_SERVER, else the runtime folder's pulse/native.
TEST_F(SoundServerTest, PermissionsAskTheSoundServerWhereAClientWouldFindIt) {
  std::filesystem::create_directories(path("runtime-link/pulse"));
  std::filesystem::create_symlink(path("native"), path("runtime-link/pulse/native"));
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string mic;
  } cases[] = {
      {"server named", {{"PULSE_SERVER", "unix:" + path("native")}}, "granted"},
      {"plain path after a remote one", {{"PULSE_SERVER", "tcp:localhost:1 {machine}" + path("native")}}, "granted"},
      {"runtime folder", {{"PULSE_SERVER", std::nullopt}, {"XDG_RUNTIME_DIR", path("runtime-link")}}, "granted"},
      {"nothing listening there", {{"PULSE_SERVER", "unix:" + path("nothing")}}, "notDetermined"},
      {"nowhere to look", {{"PULSE_SERVER", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}}, "notDetermined"},
  };
  for (const auto& c : cases) {
    auto r = runProcess({.args = {kHelper, "permissions"}, .env = c.env});
    ASSERT_EQ(r.status, 0) << c.name;
    auto answer = json::parse(r.out);
    EXPECT_EQ(answer["mic"], c.mic) << c.name;
    EXPECT_EQ(answer["camera"], "notDetermined") << c.name << ": no camera here";
  }
  server->kill();
  auto r = runProcess({.args = {kHelper, "permissions"}, .env = server->env()});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(json::parse(r.out)["mic"], "notDetermined") << "a dead server answers nothing";
}

TEST_P(EverySoundServerTest, KillingTheServerEndsSpeechModeInTheStallExitWithAValidFile) {
  const std::string recorded = path("stall.wav");
  RunningProcess p({.args = {kHelper, "speech", "--record", recorded}, .env = server->env()});
  ASSERT_TRUE(p.waitForOut(R"("ev":"micAcoustic")", 5)) << p.outSoFar() << p.errSoFar();
  server->kill();
  auto r = p.wait(30s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  auto file = readRecorded(recorded);
  EXPECT_TRUE(file.valid);
  EXPECT_GT(file.samples.size(), 0u);
}

}  // namespace

namespace {

TEST_F(SoundServerTest, VoiceIsolationWithoutAnEchoCancellerFallsBackToThePlainInput) {
  RunningProcess p({.args = {kHelper, "speech", "--voice-isolation"}, .env = server->env()});
  ASSERT_TRUE(p.waitForOut(R"("ev":"micAcoustic")", 3)) << p.outSoFar() << p.errSoFar();
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("speech: voice processing could not be enabled (no echo-cancel filter on this sound "
                       "server); using the plain mic input\n"),
            std::string::npos)
      << r.err;
}

}  // namespace

namespace {

// The source our "microphone" record stream reads, from the server's own
// list of streams and sources.
std::string sourceOfOurMicrophoneStream(const PulseServer& server) {
  auto outputs = server.pactl({"list", "source-outputs"});
  auto sources = server.pactl({"list", "short", "sources"});
  if (!outputs || !sources) return "";
  std::string index;
  std::string current;
  for (const auto& l : splitLines(*outputs)) {
    if (auto at = l.find("Source: "); at != std::string::npos) current = l.substr(at + 8);
    if (l.find("media.name = \"microphone\"") != std::string::npos) index = current;
  }
  for (const auto& l : splitLines(*sources))
    if (!index.empty() && l.rfind(index + "\t", 0) == 0) return l.substr(index.size() + 1, l.find('\t', index.size() + 1) - index.size() - 1);
  return "";
}

TEST_F(SoundServerTest, VoiceIsolationRecordsTheEchoCancellerOverTheMicrophone) {
  ASSERT_TRUE(server->pactl({"load-module", "module-echo-cancel", "source_master=mic", "sink_master=call",
                             "aec_method=webrtc", "source_name=mic.cancelled"}))
      << "module-echo-cancel did not load";
  const std::string speech = speechFile();
  ASSERT_FALSE(speech.empty());
  RunningProcess p({.args = {kHelper, "speech", "--voice-isolation"}, .env = server->env()});
  ASSERT_TRUE(p.waitForOut(R"("ev":"micAcoustic")", 5)) << p.outSoFar() << p.errSoFar();
  EXPECT_EQ(sourceOfOurMicrophoneStream(*server), "mic.cancelled");
  auto player = server->play(speech, "micfeed", "org.example.feeder");
  EXPECT_EQ(player->wait(60s).status, 0);
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("speech: voice processing enabled (echo cancellation on the mic input)\n"), std::string::npos)
      << r.err;
  std::size_t voiced = 0;
  for (const auto& l : splitLines(r.out)) voiced += l.find(R"("voiced":true)") != std::string::npos;
  EXPECT_GE(voiced, 10u) << "the microphone's speech comes through the canceller";
}

TEST_F(SoundServerTest, InputNamePinsTheNamedMicrophone) {
  const std::string speech = speechFile();
  ASSERT_FALSE(speech.empty());
  // Speech reaches only the second microphone; the default one stays silent.
  RunningProcess p({.args = {kHelper, "speech", "--input-name", "SecondMicrophone"}, .env = server->env()});
  ASSERT_TRUE(p.waitForOut(R"("ev":"micAcoustic")", 3)) << p.outSoFar() << p.errSoFar();
  auto player = server->play(speech, "mic2feed", "org.example.feeder");
  EXPECT_EQ(player->wait(60s).status, 0);
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0);
  std::size_t voiced = 0;
  for (const auto& l : splitLines(r.out)) voiced += l.find(R"("voiced":true)") != std::string::npos;
  EXPECT_GE(voiced, 10u) << "the pinned microphone is the one heard";
}

}  // namespace
