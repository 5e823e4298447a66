// The neural family in-process: the segmenter on a scripted detector, then
// sessions of Moonshine on speech synthesised by espeak-ng, the legacy
// recogniser on the same model, and what broken or missing model files do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/linux/neural/neural_analyzer.h"
#include "platform/linux/neural/neural_recognizer.h"
#include "platform/linux/neural/sherpa_models.h"
#include "platform/linux/neural/speech_segmenter.h"
#include "platform/linux/neural_files.h"
#include "sphinx_sample.h"

namespace {

using namespace qln::platform;
using namespace qln::platform::linux_backend;
using namespace qln::platform::linux_backend::neural;
using namespace qln::testing::sphinx;
using namespace std::chrono_literals;

constexpr auto kDeadline = 120s;

// ---- The segmenter, on a detector that hears any window louder than 0.05
// and says so `lagWindows` windows late, as a real one does.

class LoudnessActivity final : public VoiceActivity {
 public:
  explicit LoudnessActivity(int onsetLag, int releaseLag) : onsetLag_(onsetLag), releaseLag_(releaseLag) {}
  std::size_t windowSamples() const override { return 160; }
  bool accept(const float* w) override {
    float peak = 0;
    for (std::size_t i = 0; i < windowSamples(); ++i) peak = std::max(peak, std::abs(w[i]));
    const bool loud = peak > 0.05f;
    loudRun_ = loud ? loudRun_ + 1 : 0;
    quietRun_ = loud ? 0 : quietRun_ + 1;
    if (!speech_ && loudRun_ > onsetLag_) speech_ = true;
    if (speech_ && quietRun_ > releaseLag_) speech_ = false;
    return speech_;
  }

 private:
  int onsetLag_, releaseLag_;
  int loudRun_ = 0, quietRun_ = 0;
  bool speech_ = false;
};

// Audio made of stretches: (seconds, amplitude) at 16 kHz, a square wave.
std::vector<float> stretches(std::initializer_list<std::pair<double, float>> parts) {
  std::vector<float> out;
  for (auto [seconds, amplitude] : parts)
    for (int i = 0; i < static_cast<int>(seconds * 16000); ++i) out.push_back((i / 8) % 2 ? amplitude : -amplitude);
  return out;
}

SegmenterSettings tenMsSettings() {
  SegmenterSettings s;
  s.onsetLagSeconds = 0.1;   // 10 windows of 10 ms
  s.releaseLagSeconds = 0.2; // 20 windows
  s.preRollSeconds = 0.3;
  s.tailSeconds = 0.1;
  s.maxSegmentSeconds = 4.0;
  s.cutSearchSeconds = 1.0;
  s.shortSegmentSeconds = 0;
  s.shortPauseSeconds = 0;
  // The detector here is a plain threshold: levels as they come.
  s.maxRaiseDb = 0;
  return s;
}

struct Cut {
  double start, end;
};

std::vector<Cut> segmentsOf(const std::vector<float>& audio, std::size_t chunk) {
  LoudnessActivity activity(10, 20);
  SpeechSegmenter segmenter(activity, tenMsSettings());
  std::vector<Segment> closed;
  for (std::size_t at = 0; at < audio.size(); at += chunk)
    segmenter.feed({audio.data() + at, std::min(chunk, audio.size() - at)}, closed);
  segmenter.finish(closed);
  std::vector<Cut> cuts;
  for (const auto& s : closed) {
    EXPECT_EQ(s.audio.size(), static_cast<std::size_t>(s.end - s.start));
    cuts.push_back({static_cast<double>(s.start) / 16000.0, static_cast<double>(s.end) / 16000.0});
  }
  return cuts;
}

TEST(NeuralSegmenter, CutsSpeechIntoSegmentsWithPreRollAndTail) {
  struct Case {
    const char* name;
    std::vector<float> audio;
    std::vector<Cut> expected;  // within 30 ms
  } cases[] = {
      {"silence gives nothing", stretches({{5, 0}}), {}},
      {"noise under the threshold gives nothing", stretches({{5, 0.01f}}), {}},
      // Speech 1.0-2.0 s: the detector hears it at 1.1 s and lets go at
      // 2.2 s; the segment reaches back 0.3 s before the onset and keeps
      // 0.1 s after the speech.
      {"one utterance", stretches({{1, 0}, {1, 0.3f}, {2, 0}}), {{0.69, 2.1}}},
      {"two utterances", stretches({{1, 0}, {1, 0.3f}, {1, 0}, {0.5, 0.3f}, {1, 0}}), {{0.69, 2.1}, {2.69, 3.6}}},
      // The second onset reaches back into the first segment's tail only as
      // far as where the first one ended.
      {"a short pause", stretches({{1, 0}, {1, 0.3f}, {0.35, 0}, {1, 0.3f}, {1, 0}}), {{0.69, 2.1}, {2.1, 3.45}}},
      // Speech that never pauses is cut at the maximum, where it is quietest
      // (a dip at 4.0-4.05 s inside the last second before 0.69 + 4 s).
      {"a run-on is cut at its quietest",
       stretches({{1, 0}, {3, 0.3f}, {0.05, 0.04f}, {3, 0.3f}, {1, 0}}),
       {{0.69, 4.045}, {4.045, 7.15}}},
      // A long soft stretch (4.0-4.15 s) is where one word ends and the next
      // begins; a short silence just after it (4.17-4.2 s), deeper but
      // brief, is a stop consonant inside the next word.
      {"a run-on is cut in a long soft stretch, not at a brief silence",
       stretches({{1, 0}, {3, 0.3f}, {0.15, 0.03f}, {0.02, 0.3f}, {0.03, 0}, {3, 0.3f}, {1, 0}}),
       {{0.69, 4.1}, {4.1, 7.3}}},
      {"speech still going at the end closes there", stretches({{1, 0}, {1.5, 0.3f}}), {{0.69, 2.5}}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1024}, std::size_t{37}, std::size_t{16000}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      auto got = segmentsOf(c.audio, chunk);
      ASSERT_EQ(got.size(), c.expected.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i].start, c.expected[i].start, 0.03) << "segment " << i;
        EXPECT_NEAR(got[i].end, c.expected[i].end, 0.03) << "segment " << i;
      }
    }
  }
}

TEST(NeuralSegmenter, HoldsOnlyWhatAnOpenSegmentOrAnOnsetNeeds) {
  LoudnessActivity activity(10, 20);
  SpeechSegmenter segmenter(activity, tenMsSettings());
  std::vector<Segment> closed;
  auto quiet = stretches({{60, 0}});
  segmenter.feed(quiet, closed);
  EXPECT_TRUE(closed.empty());
  // A minute of silence leaves a few seconds at most.
  EXPECT_LE(segmenter.audio(0, segmenter.position()).size(), static_cast<std::size_t>(3 * 16000));
  EXPECT_FALSE(segmenter.openSegment());
  auto speech = stretches({{1, 0.3f}});
  segmenter.feed(speech, closed);
  auto open = segmenter.openSegment();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->end, segmenter.position());
  EXPECT_NEAR(static_cast<double>(open->start) / 16000.0, 59.69, 0.03);
  EXPECT_EQ(segmenter.audio(open->start, open->end).size(), static_cast<std::size_t>(open->end - open->start));
}

// Quiet input is raised towards the level the detector and the model hear
// well; louder input and a noisy background are left alone, and no sample is
// raised past the target. Each case begins in a room of its own level.
TEST(NeuralSegmenter, QuietInputIsRaisedForTheDetectorWithinBounds) {
  SegmenterSettings settings;
  settings.quietPeak = 0.25f;
  settings.maxRaiseDb = 30;
  settings.raiseHoldSeconds = 1.0;
  settings.raiseDbPerSecond = 6.0;
  settings.noiseCeiling = 0.0025f;
  const float most = std::pow(10.0f, 1.5f);
  struct Case {
    const char* name;
    std::vector<float> audio;
    std::vector<std::pair<double, float>> gainAt;  // (second, expected gain), within 5%
  } cases[] = {
      {"loud input is left as it is", stretches({{1, 0.6f}, {1, 0.3f}}), {{0.5, 1.0f}, {1.9, 1.0f}}},
      {"quiet input in a quiet room is raised to the target", stretches({{0.1, 0.00005f}, {2, 0.01f}}),
       {{0.5, 25.0f}, {2.0, 25.0f}}},
      {"never by more than the most", stretches({{0.1, 0.000005f}, {1, 0.0001f}}), {{0.5, most}}},
      // The room at 0.01 is as loud as the quiet input above: the speech over
      // it (0.05) is not raised, nor is the room.
      {"a noisy room is not raised", stretches({{1, 0.01f}, {0.5, 0.05f}, {1, 0.01f}}),
       {{0.5, 1.0f}, {1.2, 1.0f}, {2.0, 1.0f}}},
      // 0.02 then a louder 0.1: the gain falls at once, holds a second, then
      // rises by 6 dB a second back towards 12.5.
      {"a louder sound lowers the gain at once, which then rises slowly",
       stretches({{0.1, 0.00001f}, {1, 0.02f}, {0.1, 0.1f}, {4, 0.02f}}),
       {{0.6, 12.5f}, {1.15, 2.5f}, {2.1, 2.5f}, {2.7, 2.5f * std::pow(10.0f, 0.5f * 6 / 20)}, {4.9, 12.5f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuietRaise raise(settings);
    std::vector<float> out = c.audio;
    raise.apply(out);
    for (std::size_t i = 0; i < out.size(); ++i)
      ASSERT_LE(std::abs(out[i]), std::max(0.25f, std::abs(c.audio[i])) * 1.0001f) << "sample " << i;
    for (auto [second, gain] : c.gainAt) {
      const auto at = static_cast<std::size_t>(second * 16000);
      ASSERT_LT(at, out.size());
      EXPECT_NEAR(std::abs(out[at] / c.audio[at]), gain, gain * 0.05) << "at " << second << " s";
    }
  }
  // What the model is given: one gain for a whole stretch.
  EXPECT_FLOAT_EQ(raiseFor(stretches({{1, 0.6f}}), settings), 1.0f);
  EXPECT_FLOAT_EQ(raiseFor(stretches({{0.5, 0.001f}, {0.5, 0.05f}}), settings), 5.0f);
  EXPECT_FLOAT_EQ(raiseFor(stretches({{1, 0.0f}}), settings), 1.0f);
  EXPECT_NEAR(raiseFor(stretches({{1, 0.0001f}}), settings), most, most * 1e-4);
}

// Speech far below the detector's threshold is heard once raised, and the
// segment holds it as it came.
TEST(NeuralSegmenter, QuietSpeechOpensASegmentThatHoldsItsOwnLevel) {
  // In a quiet room (0.00002): speech is heard over it once raised.
  const auto audio = stretches({{1, 0.00002f}, {1, 0.01f}, {2, 0.00002f}});
  for (double raiseDb : {0.0, 30.0}) {
    SCOPED_TRACE("raised by at most " + std::to_string(raiseDb) + " dB");
    SegmenterSettings settings = tenMsSettings();
    settings.maxRaiseDb = raiseDb;
    LoudnessActivity activity(10, 20);
    SpeechSegmenter segmenter(activity, settings);
    std::vector<Segment> closed;
    segmenter.feed(audio, closed);
    segmenter.finish(closed);
    if (raiseDb == 0) {
      EXPECT_TRUE(closed.empty());
      continue;
    }
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_NEAR(static_cast<double>(closed[0].start) / 16000.0, 0.69, 0.03);
    EXPECT_NEAR(static_cast<double>(closed[0].end) / 16000.0, 2.1, 0.03);
    float peak = 0;
    for (float x : closed[0].audio) peak = std::max(peak, std::abs(x));
    EXPECT_FLOAT_EQ(peak, 0.01f);
  }
}

// When each segment closed as well as what it holds, fed in 10 ms chunks.
struct TimedCut {
  double start, end, closedAt;
};

std::vector<TimedCut> timedSegmentsOf(const std::vector<float>& audio, const SegmenterSettings& settings,
                                      LoudnessActivity& activity) {
  SpeechSegmenter segmenter(activity, settings);
  std::vector<Segment> closed;
  std::vector<TimedCut> cuts;
  auto collect = [&] {
    for (const auto& s : closed)
      cuts.push_back({static_cast<double>(s.start) / 16000.0, static_cast<double>(s.end) / 16000.0,
                      static_cast<double>(segmenter.position()) / 16000.0});
    closed.clear();
  };
  for (std::size_t at = 0; at < audio.size(); at += 160) {
    segmenter.feed({audio.data() + at, std::min<std::size_t>(160, audio.size() - at)}, closed);
    collect();
  }
  segmenter.finish(closed);
  collect();
  return cuts;
}

TEST(NeuralSegmenter, AShortSegmentWaitsForALongerPauseAndJoinsWhatFollows) {
  SegmenterSettings settings = tenMsSettings();
  settings.shortSegmentSeconds = 1.5;
  settings.shortPauseSeconds = 0.6;
  settings.loneSoundSeconds = 0.5;
  struct Case {
    const char* name;
    std::vector<float> audio;
    std::vector<TimedCut> expected;  // within 30 ms
  } cases[] = {
      // Speech 1.0-1.8 s is short: its pause must reach 0.6 s (at 2.4 s);
      // the speech heard again at 2.2 s joins it.
      {"a short phrase joins the next one",
       stretches({{1, 0}, {0.8, 0.3f}, {0.3, 0}, {1, 0.3f}, {1, 0}}),
       {{0.69, 3.2, 3.3}}},
      {"a short phrase alone closes after the longer pause", stretches({{1, 0}, {0.8, 0.3f}, {2, 0}}),
       {{0.69, 1.9, 2.4}}},
      // Speech 1.0-3.0 s is long enough to close at the detector's release.
      {"a long phrase closes at the first pause",
       stretches({{1, 0}, {2, 0.3f}, {0.3, 0}, {1, 0.3f}, {1, 0}}),
       {{0.69, 3.1, 3.2}, {3.1, 4.4, 4.9}}},
      // A lone sound shorter than 0.5 s (a filler) is not joined to what
      // follows; the phrase after it is short and waits.
      {"a lone short sound closes at the first pause",
       stretches({{1, 0}, {0.3, 0.3f}, {0.3, 0}, {1, 0.3f}, {1, 0}}),
       {{0.69, 1.4, 1.5}, {1.4, 2.7, 3.2}}},
      // Short phrases joined become long enough to close at the next pause.
      {"joined phrases close once long enough",
       stretches({{1, 0}, {0.7, 0.3f}, {0.3, 0}, {0.7, 0.3f}, {0.3, 0}, {0.7, 0.3f}, {1, 0}}),
       {{0.69, 2.8, 2.9}, {2.8, 3.8, 4.3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoudnessActivity activity(10, 20);
    auto got = timedSegmentsOf(c.audio, settings, activity);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].start, c.expected[i].start, 0.03) << "segment " << i;
      EXPECT_NEAR(got[i].end, c.expected[i].end, 0.03) << "segment " << i;
      EXPECT_NEAR(got[i].closedAt, c.expected[i].closedAt, 0.03) << "segment " << i;
    }
  }
}

// A filler too short for the detector to report on its own ("uh", 0.2 s)
// just before the speech: the segment the speech opens still holds it, with
// the engine's own settings and a detector as slow as its own. (After a
// longer hesitation it is lost: see the README.)
TEST(NeuralSegmenter, AFillerTooShortToBeHeardAloneOpensTheSegmentItPrecedes) {
  const SegmenterSettings settings = defaultSettings(ModelFiles{}).segments;
  for (double hesitation : {0.0, 0.05}) {
    SCOPED_TRACE("hesitation " + std::to_string(hesitation));
    LoudnessActivity activity(static_cast<int>(settings.onsetLagSeconds * 100),
                              static_cast<int>(settings.releaseLagSeconds * 100));
    auto got = timedSegmentsOf(stretches({{2, 0}, {0.2, 0.3f}, {hesitation, 0}, {1.5, 0.3f}, {2, 0}}), settings,
                               activity);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LE(got[0].start, 2.0);
    EXPECT_GE(got[0].end, 2.2 + hesitation + 1.5);
  }
}

// A filler on its own between pauses ("uh", 0.2 s, then a second of
// silence) is long enough for the engine's detector onset, and closes as a
// segment of its own before the speech after it.
TEST(NeuralSegmenter, AFillerAloneBetweenPausesIsASegment) {
  const SegmenterSettings settings = defaultSettings(ModelFiles{}).segments;
  LoudnessActivity activity(static_cast<int>(settings.onsetLagSeconds * 100),
                            static_cast<int>(settings.releaseLagSeconds * 100));
  auto got = timedSegmentsOf(stretches({{2, 0}, {0.2, 0.3f}, {1, 0}, {1.5, 0.3f}, {2, 0}}), settings, activity);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_LE(got[0].start, 2.0);
  EXPECT_GE(got[0].end, 2.2);
  EXPECT_LE(got[0].end, 3.2);
  EXPECT_GE(got[1].end, 4.7);
}

TEST(NeuralText, BoundWordsKeepsTheFirstWordsTrimmed) {
  struct Case {
    const char* text;
    std::size_t max;
    const char* expected;
  } cases[] = {
      {" Hello there.", 5, "Hello there."},
      {"to consensus, to consensus, to consensus, to consensus,", 4, "to consensus, to consensus,"},
      {"one two three", 3, "one two three"},
      {"\u00a0 spaced  words \u00a0", 1, "spaced"},
      {"", 3, ""},
      {"word", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(boundWords(c.text, c.max), c.expected) << c.text;
}

TEST(NeuralText, CutRepeatingTailKeepsOneCopyOfALoopButWhatPeopleRepeat) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"The juice of lemons makes pie pie pie pie pie pie pie pie", "The juice of lemons makes pie"},
      {"The juice of lemons makes pie, pie, Pie. pie pie pie pie", "The juice of lemons makes pie,"},
      {"We agreed to consensus, to consensus, to consensus, to", "We agreed to consensus,"},
      {"go to the shop and the shop and the shop and the shop", "go to the shop and"},
      {"I think that the the answer is no", "I think that the the answer is no"},
      {"no, no, no", "no, no, no"},
      {"and here are some more words, words, words, words.", "and here are some more words, words, words, words."},
      {"here's some more word, word, word, word, word", "here's some more word, word, word, word, word"},
      {"bye now bye now", "bye now bye now"},
      {"we said it again and again", "we said it again and again"},
      {"a loop in the middle la la la la la la la of a sentence",
       "a loop in the middle la la la la la la la of a sentence"},
      {"yes yes yes yes yes yes yes", "yes"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cutRepeatingTail(c.text), c.expected) << c.text;
}

// ---- Sessions on the fetched models

struct Reader {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<TranscriptionResult> results;
  bool ended = false;
  std::optional<AnalyzerError> failure;
  std::optional<std::optional<AnalyzerError>> started;

  // Reads the sequence as the core does: one next at a time, holding the
  // sequence only weakly while the callback is parked.
  void read(const std::shared_ptr<TranscriptionResults>& seq) {
    std::weak_ptr<TranscriptionResults> weak = seq;
    seq->next([this, weak](ResultEvent ev) {
      {
        std::lock_guard<std::mutex> guard(mutex);
        if (ev.kind == ResultEvent::Kind::result) results.push_back(ev.result);
        if (ev.kind == ResultEvent::Kind::end) ended = true;
        if (ev.kind == ResultEvent::Kind::failure) failure = ev.error;
        cv.notify_all();
        if (ev.kind != ResultEvent::Kind::result) return;
      }
      if (auto live = weak.lock()) read(live);
    });
  }
  std::function<void(std::optional<AnalyzerError>)> onStart() {
    return [this](std::optional<AnalyzerError> e) {
      std::lock_guard<std::mutex> guard(mutex);
      started = e;
      cv.notify_all();
    };
  }
  template <class P>
  bool waitFor(P p) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kDeadline, [&] { return p(); });
  }
};

TranscriberConfiguration coreConfiguration(std::string locale = "en-US") { return {std::move(locale), true, true, true}; }

ModelFiles fetchedFiles(MoonshineSize size = kDefaultMoonshine) { return modelFiles(QLN_NEURAL_MODELS, size); }

class NeuralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!modelFilesProblem(fetchedFiles()).empty()) GTEST_SKIP() << "the neural models are not fetched";
  }
  // Loaded before the first session, so that a session's first seconds are
  // not spent loading it (speech mode loads it during the warm-up).
  static NeuralModels& models() {
    static auto* m = [] {
      auto* made = new NeuralModels(defaultSettings(fetchedFiles()));
      std::string error;
      if (!made->decoder(error)) throw std::runtime_error(error);
      return made;
    }();
    return *m;
  }
  // Runs one whole session over `buffers`, in the analyzer's format, fed at
  // `speedUp` times real time (0: all at once), as a tap would.
  static void runSession(NeuralAnalysis& analysis, const std::vector<PcmBufferPtr>& buffers, Reader& reader,
                         double speedUp = 0) {
    auto transcriber = analysis.makeTranscriber(coreConfiguration());
    auto analyzer = analysis.makeAnalyzer({transcriber}, {});
    auto input = std::make_shared<AnalyzerInputStream>();
    reader.read(transcriber->results());
    analyzer->start(input, reader.onStart());
    auto due = std::chrono::steady_clock::now();
    for (const auto& b : buffers) {
      if (speedUp > 0) {
        due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(b->frameLength() / 16000.0 / speedUp));
        std::this_thread::sleep_until(due);
      }
      input->yield(b);
    }
    input->finish();
    ASSERT_TRUE(reader.waitFor([&] { return reader.ended || reader.failure.has_value(); }));
  }
  static const Sample& sample(const std::vector<std::string>& texts) {
    static std::map<std::vector<std::string>, Sample> made;
    auto it = made.find(texts);
    if (it == made.end()) {
      auto s = makeSample(texts, 1.0);
      if (!s) throw std::runtime_error("espeak-ng could not make the sample");
      it = made.emplace(texts, std::move(*s)).first;
    }
    return it->second;
  }
};

TEST_F(NeuralTest, OneFinalPerSentenceInsideItsSpanAfterItsPartials) {
  auto all = fixtureSentences();
  ASSERT_GE(all.size(), 3u);
  const auto& s = sample({all[0], all[1], all[2]});
  NeuralAnalysis analysis(models());
  std::optional<AudioFormat> format;
  analysis.bestAvailableAudioFormat({analysis.makeTranscriber(coreConfiguration())},
                                    [&](std::optional<AudioFormat> f) { format = f; });
  ASSERT_TRUE(format);
  EXPECT_EQ(*format, (AudioFormat{16000, 1, CommonFormat::float32, false}));
  Reader reader;
  // Volatile results come while the decoder keeps up with the input.
  runSession(analysis, buffersOf(s, 1024, format), reader, 1.5);

  std::lock_guard<std::mutex> guard(reader.mutex);
  ASSERT_TRUE(reader.started && !*reader.started);
  EXPECT_FALSE(reader.failure);
  std::vector<TranscriptionResult> finals;
  std::size_t partialsBefore = 0;
  for (const auto& r : reader.results) {
    ASSERT_TRUE(r.range) << r.text;
    if (!r.isFinal) {
      ++partialsBefore;
      // A partial belongs to the segment its final will have.
      EXPECT_TRUE(finals.empty() || r.range->startSeconds >= finals.back().range->endSeconds()) << r.text;
      continue;
    }
    if (r.text.empty() && partialsBefore == 0) {
      // An answer for audio with no speech in it: never over a sentence.
      for (const auto& [from, to] : s.spans)
        EXPECT_FALSE(r.range->startSeconds < (from + to) / 2 && (from + to) / 2 < r.range->endSeconds())
            << "a blank final over the sentence at " << from;
      continue;
    }
    EXPECT_GT(partialsBefore, 0u) << "no partial before " << r.text;
    partialsBefore = 0;
    finals.push_back(r);
  }
  ASSERT_EQ(finals.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(finals[i].text);
    // espeak-ng pads a sentence with a little silence of its own; the
    // segment keeps up to about half a second before and after the speech.
    EXPECT_GE(finals[i].range->startSeconds, s.spans[i].first - 0.6);
    EXPECT_LE(finals[i].range->startSeconds, s.spans[i].first + 0.3);
    EXPECT_GE(finals[i].range->endSeconds(), s.spans[i].second - 0.5);
    EXPECT_LE(finals[i].range->endSeconds(), s.spans[i].second + 0.6);
    EXPECT_GE(wordOverlap(s.texts[i], finals[i].text), 0.8);
    // As the model writes it: capitalised, trimmed.
    EXPECT_NE(finals[i].text.front(), ' ');
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(finals[i].text.front())));
  }
}

TEST_F(NeuralTest, RunOnSpeechIsFinalisedAtTheMaximumLength) {
  const std::string runOn =
      "we walked along the river to the old mill and then we took the long road back through the village "
      "and over the hill where the farmer keeps his sheep and his two old horses in a field of tall grass";
  const auto& s = sample({runOn});
  ASSERT_GT(s.spans[0].second - s.spans[0].first, models().settings().segments.maxSegmentSeconds + 2);
  NeuralAnalysis analysis(models());
  Reader reader;
  runSession(analysis, buffersOf(s, 1024, NeuralAnalysis::analyzerFormat()), reader);
  std::lock_guard<std::mutex> guard(reader.mutex);
  std::string heard;
  int finals = 0;
  for (const auto& r : reader.results) {
    if (!r.isFinal || r.text.empty()) continue;
    ++finals;
    heard += r.text + " ";
    EXPECT_LE(r.range->durationSeconds, models().settings().segments.maxSegmentSeconds + 0.01) << r.text;
  }
  EXPECT_GE(finals, 2);
  EXPECT_GE(wordOverlap(runOn, heard), 0.8) << heard;
}

// Over a minute of speech without a pause: the detector's own memory stays
// bounded (when it overflows, the library writes on standard error, where
// every line must be the helper's own), and it goes on hearing the speech.
TEST_F(NeuralTest, LongSpeechWithoutPausesKeepsTheLibraryQuietAndIsHeardThroughout) {
  std::string runOn;
  for (int i = 0; i < 6; ++i)
    runOn += "we walked along the river to the old mill and then we took the long road back through the village "
             "and over the hill where the farmer keeps his sheep and his two old horses in a field of tall grass ";
  const auto& s = sample({runOn});
  ASSERT_GT(s.spans[0].second - s.spans[0].first, 62.0);
  NeuralAnalysis analysis(models());
  Reader reader;
  const std::string errPath = ::testing::TempDir() + "neural_stderr.txt";
  std::fflush(stderr);
  const int savedErr = ::dup(2);
  const int errFile = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(errFile, 0);
  ::dup2(errFile, 2);
  runSession(analysis, buffersOf(s, 1024, NeuralAnalysis::analyzerFormat()), reader);
  std::fflush(stderr);
  ::dup2(savedErr, 2);
  ::close(savedErr);
  ::close(errFile);
  std::ifstream written(errPath);
  const std::string err((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(err, "");
  std::lock_guard<std::mutex> guard(reader.mutex);
  std::string heard;
  double covered = 0;
  for (const auto& r : reader.results) {
    if (!r.isFinal || r.text.empty()) continue;
    heard += r.text + " ";
    EXPECT_LE(r.range->durationSeconds, models().settings().segments.maxSegmentSeconds + 0.01) << r.text;
    covered += r.range->durationSeconds;
  }
  // Segments follow one another through the whole speech.
  EXPECT_GE(covered, s.spans[0].second - s.spans[0].first - 1.0);
  EXPECT_GE(wordOverlap(runOn, heard), 0.8) << heard;
}

// Sounds that are not speech, 12 s each, as a room or a desk makes them.
std::vector<float> nonSpeech(const std::string& kind) {
  constexpr int kRateHz = 16000;
  constexpr double kTwoPi = 6.283185307179586;
  std::vector<float> out(12 * kRateHz);
  std::uint32_t seed = 12345;
  auto white = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
  };
  double brown = 0, pink = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRateHz;
    float v = 0;
    if (kind == "silence") {
      v = 0;
    } else if (kind == "white noise") {
      v = 0.2f * white();
    } else if (kind == "pink noise") {
      pink = 0.97 * pink + 0.03 * white();
      v = static_cast<float>(2.0 * pink) + 0.05f * white();
    } else if (kind == "brown noise") {
      brown = std::clamp(brown + 0.02 * white(), -1.0, 1.0) * 0.999;
      v = static_cast<float>(0.3 * brown);
    } else if (kind == "mains hum") {
      for (int h = 1; h <= 5; h += 2) v += static_cast<float>(0.1 / h * std::sin(kTwoPi * 50 * h * t));
    } else if (kind == "steady tone") {
      v = static_cast<float>(0.2 * std::sin(kTwoPi * 440 * t));
    } else if (kind == "chords") {
      // A new three-note chord every half second, each note with overtones.
      static const double roots[] = {220.0, 246.9, 196.0, 261.6, 174.6};
      const double root = roots[static_cast<std::size_t>(t * 2) % 5];
      const double decay = std::exp(-3.0 * std::fmod(t, 0.5));
      for (double ratio : {1.0, 1.26, 1.5})
        for (int h = 1; h <= 3; ++h) v += static_cast<float>(0.05 * decay / h * std::sin(kTwoPi * root * ratio * h * t));
    } else if (kind == "keyboard clicks") {
      // Key strokes: a few milliseconds of decaying noise, eight a second.
      const double sinceKey = std::fmod(t, 0.125);
      if (sinceKey < 0.01) v = static_cast<float>(0.5 * std::exp(-sinceKey * 500)) * white();
    } else if (kind == "near-silent hiss") {
      v = 0.002f * white();
    }
    out[i] = v;
  }
  return out;
}

// Nothing that is not speech is written down; the analyzer still answers,
// with blank finals, at least once in every 3 s of audio, so the core never
// takes its quiet for an engine that stopped.
TEST_F(NeuralTest, NonSpeechGivesNoWordsButBlankFinalsThroughout) {
  NeuralAnalysis analysis(models());
  for (const char* kind : {"silence", "white noise", "pink noise", "brown noise", "mains hum", "steady tone", "chords",
                           "keyboard clicks", "near-silent hiss"}) {
    for (float level : {1.0f, 0.03f}) {
      // 30 dB down the sound is raised as quiet speech is, and must still
      // give nothing.
      SCOPED_TRACE(std::string(kind) + " at " + std::to_string(level));
      auto audio = nonSpeech(kind);
      for (float& x : audio) x *= level;
      std::vector<PcmBufferPtr> buffers;
      for (std::size_t at = 0; at < audio.size(); at += 1600) {
        auto b = PcmBuffer::make(NeuralAnalysis::analyzerFormat(), 1600);
        b->setFrameLength(1600);
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), 1600, b->floatChannelData()[0]);
        buffers.push_back(b);
      }
      Reader reader;
      runSession(analysis, buffers, reader);
      std::lock_guard<std::mutex> guard(reader.mutex);
      EXPECT_TRUE(reader.ended);
      double answeredUpTo = 0;
      for (const auto& r : reader.results) {
        EXPECT_EQ(r.text, "") << (r.isFinal ? "final" : "partial");
        EXPECT_TRUE(r.isFinal);
        ASSERT_TRUE(r.range);
        EXPECT_LE(r.range->startSeconds, answeredUpTo + 0.1);
        EXPECT_LE(r.range->endSeconds() - answeredUpTo, 3.0);
        answeredUpTo = std::max(answeredUpTo, r.range->endSeconds());
      }
      EXPECT_GE(answeredUpTo, 12.0 - 3.0);
    }
  }
}

// A microphone far off or turned down. Synthesised speech is heard even 40 dB
// under this voice's level, where real voices already lose many words; 50 dB
// down (peaks of 0.003) it is lost unless raised.
TEST_F(NeuralTest, VeryQuietSpeechIsHeard) {
  auto all = fixtureSentences();
  ASSERT_GE(all.size(), 5u);
  Sample quiet = sample({all[0], all[4]});
  for (auto& x : quiet.samples) x = static_cast<std::int16_t>(std::lround(x * 0.00316));
  NeuralAnalysis analysis(models());
  Reader reader;
  runSession(analysis, buffersOf(quiet, 1024, NeuralAnalysis::analyzerFormat()), reader);
  std::lock_guard<std::mutex> guard(reader.mutex);
  std::vector<std::string> heard;
  for (const auto& r : reader.results)
    if (r.isFinal && !r.text.empty()) heard.push_back(r.text);
  ASSERT_EQ(heard.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_GE(wordOverlap(quiet.texts[i], heard[i]), 0.8) << heard[i];
}

TEST_F(NeuralTest, RefusesALocaleItHasNoModelFor) {
  NeuralAnalysis analysis(models());
  auto transcriber = analysis.makeTranscriber(coreConfiguration("fr-FR"));
  std::optional<std::optional<AnalyzerError>> started;
  analysis.makeAnalyzer({transcriber}, {})->start(std::make_shared<AnalyzerInputStream>(),
                                                  [&](std::optional<AnalyzerError> e) { started = e; });
  ASSERT_TRUE(started && *started);
  EXPECT_EQ((*started)->domain, kAnalyzerDomain);
}

// Threads against each other (the decoder's, the core's, the capture's): run
// under ThreadSanitizer, and under AddressSanitizer for what they leave
// behind.
class ConcurrencyNeural : public NeuralTest {};

// The decoder thread against the core letting go mid-decode.
TEST_F(ConcurrencyNeural, DroppedSessionMidDecodeEndsAndReleasesEverything) {
  auto all = fixtureSentences();
  const auto& s = sample({all[0], all[1]});
  auto buffers = buffersOf(s, 1024, NeuralAnalysis::analyzerFormat());
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::weak_ptr<TranscriptionResults> sequence;
  {
    NeuralAnalysis analysis(models());
    auto transcriber = analysis.makeTranscriber(coreConfiguration());
    sequence = transcriber->results();
    auto analyzer = analysis.makeAnalyzer({transcriber}, {});
    auto input = std::make_shared<AnalyzerInputStream>();
    Reader started;
    analyzer->start(input, started.onStart());
    transcriber->results()->next([token](ResultEvent) {});
    token.reset();
    for (const auto& b : buffers) input->yield(b);
    ASSERT_TRUE(started.waitFor([&] { return started.started.has_value(); }));
    // Everything is dropped while the decoder works through the sentences.
  }
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while ((!watch.expired() || !sequence.expired()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(sequence.expired());
}

// ---- The legacy recogniser on the same model

// Drives a recogniser as speech mode's legacy runner does, with the test's
// thread as its main queue: a new request at each final and each error,
// and, when the test says so, a rollover that publishes the last partial as
// the final.
class LegacyDriver {
 public:
  explicit LegacyDriver(std::shared_ptr<SpeechRecognizer> recognizer) : recognizer_(std::move(recognizer)) {
    startRequest();
  }
  void append(const PcmBuffer& b) { request_->append(b); }
  void rollover() {
    settle();
    ++rollovers;
    publish(lastPartial_);
  }
  // Runs what the recogniser has sent so far.
  void settle() {
    std::deque<Event> events;
    {
      std::lock_guard<std::mutex> guard(events_->mutex);
      events.swap(events_->queue);
    }
    for (auto& e : events) step(e);
  }
  // Ends the audio, request after request, until one that heard nothing
  // says so; false if that takes too long.
  bool finish() {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    settle();
    for (bool heardNothing = false; !heardNothing;) {
      const int answering = generation_;
      const std::size_t errorsBefore = errors.size();
      request_->endAudio();
      while (generation_ == answering) {
        std::unique_lock<std::mutex> lock(events_->mutex);
        if (!events_->cv.wait_until(lock, until, [&] { return !events_->queue.empty(); })) return false;
        lock.unlock();
        settle();
      }
      heardNothing = errors.size() > errorsBefore && errors.back() == kNoSpeechCode;
    }
    task_->cancel();
    return true;
  }
  std::string heard() const {
    std::string all;
    for (const auto& f : finals) all += f + " ";
    return all;
  }

  std::vector<std::string> finals;
  int partials = 0;
  int rollovers = 0;
  std::vector<std::int64_t> errors;

 private:
  struct Event {
    int generation;
    std::optional<RecognitionResult> result;
    std::optional<RecognitionError> error;
  };
  struct Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Event> queue;
  };

  void startRequest() {
    const int g = ++generation_;
    lastPartial_.clear();
    request_ = recognizer_->makeRequest();
    request_->setShouldReportPartialResults(true);
    task_ = recognizer_->startTask(request_, [events = events_, g](std::optional<RecognitionResult> r,
                                                                  std::optional<RecognitionError> e) {
      std::lock_guard<std::mutex> guard(events->mutex);
      events->queue.push_back({g, std::move(r), std::move(e)});
      events->cv.notify_all();
    });
  }
  void publish(const std::string& text) {
    if (!text.empty()) finals.push_back(text);
    task_->cancel();
    startRequest();
  }
  void step(const Event& e) {
    if (e.generation != generation_) return;
    if (e.result && !e.result->isFinal) {
      lastPartial_ = e.result->formattedString;
      ++partials;
    } else if (e.result) {
      publish(e.result->formattedString);
    } else if (e.error) {
      errors.push_back(e.error->code);
      publish(lastPartial_);
    }
  }

  std::shared_ptr<SpeechRecognizer> recognizer_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  RecognitionRequestPtr request_;
  RecognitionTaskPtr task_;
  int generation_ = 0;
  std::string lastPartial_;
};

// Feeds `buffers` at `speedUp` times real time (0: all at once), with a
// rollover every `rolloverSeconds` of audio (0: none).
void feedLegacy(LegacyDriver& driver, const std::vector<PcmBufferPtr>& buffers, double speedUp,
                double rolloverSeconds = 0) {
  auto due = std::chrono::steady_clock::now();
  double fed = 0, nextRollover = rolloverSeconds;
  for (const auto& b : buffers) {
    const double seconds = b->frameLength() / b->format().sampleRate;
    if (speedUp > 0) {
      due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(seconds / speedUp));
      std::this_thread::sleep_until(due);
    }
    driver.append(*b);
    driver.settle();
    fed += seconds;
    if (rolloverSeconds > 0 && fed >= nextRollover) {
      driver.rollover();
      nextRollover += rolloverSeconds;
    }
  }
}

TEST_F(NeuralTest, ALegacySessionGivesPartialsAndAFinalPerPhrase) {
  auto all = fixtureSentences();
  ASSERT_GE(all.size(), 3u);
  const auto& s = sample({all[0], all[1], all[2]});
  NeuralRecognition recognition(models());
  EXPECT_EQ(recognition.authorizationStatus(), SpeechAuthorization::authorized);
  EXPECT_EQ(recognition.recognizer("fr-FR"), nullptr);
  auto recognizer = recognition.recognizer("en-US");
  ASSERT_TRUE(recognizer && recognizer->supportsOnDeviceRecognition());
  LegacyDriver driver(recognizer);
  // As the capture gives it: 16 kHz mono float, in real time and a half.
  feedLegacy(driver, buffersOf(s, 1024, NeuralAnalysis::analyzerFormat()), 1.5);
  ASSERT_TRUE(driver.finish());
  EXPECT_GT(driver.partials, 0);
  // Each sentence ends in a pause, which ends its request with its final.
  ASSERT_EQ(driver.finals.size(), 3u) << driver.heard();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_GE(wordOverlap(s.texts[i], driver.finals[i]), 0.8) << driver.finals[i];
  // The last request heard only the closing silence.
  EXPECT_EQ(driver.errors, std::vector<std::int64_t>{kNoSpeechCode});
}

// The runner replaces its request on a fixed schedule (here every 3 s, more
// often than its 8 s), in the middle of speech and while the recogniser's
// thread decodes, publishing the last partial it was given: the words after
// that partial go on in the next request instead of being lost, and none is
// written twice. Fed as espeak-ng writes it (22.05 kHz 16-bit), which the
// request brings to 16 kHz itself.
TEST_F(ConcurrencyNeural, RolloversInTheMiddleOfSpeechLoseNoWordAndRepeatNone) {
  const std::string runOn =
      "we walked along the river to the old mill and then we took the long road back through the village "
      "and over the hill where the farmer keeps his sheep and his two old horses in a field of tall grass";
  const auto& s = sample({runOn});
  ASSERT_NE(s.rate, 16000.0);
  auto recognizer = NeuralRecognition(models()).recognizer("en-US");
  ASSERT_TRUE(recognizer);
  LegacyDriver driver(recognizer);
  feedLegacy(driver, buffersOf(s, 1024), 1.5, 3.0);
  ASSERT_TRUE(driver.finish());
  EXPECT_GE(driver.rollovers, 3);
  // Dropping the words after the last partial at each rollover hears about
  // a fifth of the sentence; a cut can still split a word in two.
  EXPECT_GE(wordOverlap(runOn, driver.heard()), 0.8) << driver.heard();
  EXPECT_LE(wordsOf(driver.heard()).size(), wordsOf(runOn).size() + driver.rollovers) << driver.heard();
}

// The dictation probe's request: half a second of silence, then its end.
// It is answered as a platform recogniser answers one that heard no speech,
// and the Moonshine model is not read for it.
TEST_F(NeuralTest, ARequestThatHeardNoSpeechSaysSoWithoutReadingTheModel) {
  static auto* unread = new NeuralModels(defaultSettings(fetchedFiles()));
  const int loads = MoonshineDecoder::loadsSoFar();
  auto recognizer = NeuralRecognition(*unread).recognizer("en-US");
  ASSERT_TRUE(recognizer);
  auto request = recognizer->makeRequest();
  request->setShouldReportPartialResults(false);
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::optional<RecognitionResult>, std::optional<RecognitionError>>> answers;
  auto task = recognizer->startTask(request, [&](std::optional<RecognitionResult> r, std::optional<RecognitionError> e) {
    std::lock_guard<std::mutex> guard(mutex);
    answers.emplace_back(std::move(r), std::move(e));
    cv.notify_all();
  });
  ASSERT_TRUE(task);
  auto silence = PcmBuffer::make(NeuralAnalysis::analyzerFormat(), 8000);
  silence->setFrameLength(8000);
  request->append(*silence);
  request->endAudio();
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return !answers.empty(); }));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].first);
  ASSERT_TRUE(answers[0].second);
  EXPECT_EQ(answers[0].second->code, kNoSpeechCode);
  EXPECT_EQ(MoonshineDecoder::loadsSoFar(), loads);
}

// After a fail-over the legacy recogniser transcribes with the model the
// analyzer read: one copy of it per process.
TEST_F(NeuralTest, TheAnalyzerAndTheLegacyRecogniserReadTheModelOnce) {
  static auto* shared = new NeuralModels(defaultSettings(fetchedFiles()));
  auto all = fixtureSentences();
  const auto& s = sample({all[0], all[1]});
  const auto buffers = buffersOf(s, 1024, NeuralAnalysis::analyzerFormat());
  const int loads = MoonshineDecoder::loadsSoFar();
  NeuralAnalysis analysis(*shared);
  Reader reader;
  runSession(analysis, buffers, reader);
  EXPECT_EQ(MoonshineDecoder::loadsSoFar(), loads + 1);
  LegacyDriver driver(NeuralRecognition(*shared).recognizer("en-US"));
  feedLegacy(driver, buffers, 0);
  ASSERT_TRUE(driver.finish());
  EXPECT_GE(wordOverlap(s.texts[0] + " " + s.texts[1], driver.heard()), 0.8) << driver.heard();
  EXPECT_EQ(MoonshineDecoder::loadsSoFar(), loads + 1);
}

// ---- Broken and missing files

std::filesystem::path copyModels(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("qln-neural-" + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "moonshine-base");
  std::filesystem::create_directories(dir / "moonshine-tiny");
  const std::filesystem::path from = QLN_NEURAL_MODELS;
  for (const char* f : {"tokens.txt", "silero_vad_v5.onnx", "moonshine-base/encoder_model.onnx",
                        "moonshine-base/decoder_model_merged.onnx", "moonshine-tiny/encoder_model.onnx",
                        "moonshine-tiny/decoder_model_merged.onnx"})
    std::filesystem::copy_file(from / f, dir / f);
  return dir;
}

// Overwrites the start of a file, keeping its size.
void scribble(const std::string& path) {
  std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string junk(4096, '\x5a');
  out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// Overwrites bytes at `at`, keeping the file's size.
void overwriteAt(const std::string& path, std::streamoff at, const std::string& bytes) {
  std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(at);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(NeuralTokenTable, DamageIsFoundBeforeTheLibraryReadsIt) {
  EXPECT_EQ(tokenTableFault(std::string(QLN_NEURAL_MODELS) + "/tokens.txt"), "") << "the fetched table";
  struct Case {
    const char* name;
    std::string text;
    bool sound;
  } cases[] = {
      {"two tokens", "PHVuaz4= 0\nPHM+ 1\n", true},
      {"no final line feed", "PHVuaz4= 0\nPHM+ 1", true},
      {"empty", "", false},
      {"a blank line", "PHVuaz4= 0\n\nPHM+ 1\n", false},
      {"an id missing", "PHVuaz4= 0\nPHM+\n", false},
      {"a token missing", " 0\n", false},
      {"an id that is not a number", "PHVuaz4= 0\nPHM+ 1x\n", false},
      {"a negative id", "PHM+ -1\n", false},
      {"an id past 32 bits", "PHM+ 4294967296\n", false},
      {"a third field", "PHM+ 1 2\n", false},
      {"an id twice", "PHVuaz4= 0\nPHM+ 0\n", false},
      {"a token of the wrong length", "PHM 1\n", false},
      {"a character outside base64", "PH#+ 1\n", false},
      {"padding inside a token", "P=M+ 1\n", false},
      {"bytes of nothing", std::string("\0\xff\x01\n", 4), false},
  };
  const auto path = (std::filesystem::temp_directory_path() / ("qln-tokens-" + std::to_string(getpid()))).string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.text;
    }
    EXPECT_EQ(tokenTableFault(path).empty(), c.sound) << tokenTableFault(path);
  }
  std::filesystem::remove(path);
  EXPECT_EQ(tokenTableFault(path), "cannot be read");
}

TEST_F(NeuralTest, BrokenModelFilesGiveAnErrorNeverACrash) {
  struct Case {
    const char* name;
    std::function<void(const ModelFiles&)> damage;
    bool installed;  // what the engine choice sees
  } cases[] = {
      {"missing encoder", [](const ModelFiles& f) { std::filesystem::remove(f.encoder); }, false},
      {"truncated decoder",
       [](const ModelFiles& f) { std::filesystem::resize_file(f.decoder, std::filesystem::file_size(f.decoder) / 2); },
       false},
      {"unreadable voice-activity model",
       [](const ModelFiles& f) { std::filesystem::permissions(f.activity, std::filesystem::perms::none); }, false},
      // Same size, garbage inside: only loading it can tell.
      {"corrupt encoder", [](const ModelFiles& f) { scribble(f.encoder); }, true},
      {"corrupt voice-activity model", [](const ModelFiles& f) { scribble(f.activity); }, true},
      // sherpa-onnx ends the process on a table it cannot parse.
      {"token table with an id given twice", [](const ModelFiles& f) { overwriteAt(f.tokens, 40, " 7"); }, true},
      {"token table with a bad base64 character", [](const ModelFiles& f) { overwriteAt(f.tokens, 0, "#"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Permissions do not stop root.
    if (getuid() == 0 && std::string(c.name).starts_with("unreadable")) continue;
    auto dir = copyModels("broken");
    auto files = modelFiles(dir, MoonshineSize::tiny);
    c.damage(files);
    NeuralModels broken(defaultSettings(files));
    NeuralAnalysis analysis(broken);
    std::vector<std::string> locales{"unanswered"};
    analysis.installedLocales([&](std::vector<std::string> l) { locales = std::move(l); });
    EXPECT_EQ(locales, c.installed ? std::vector<std::string>{"en-US"} : std::vector<std::string>{});
    Reader reader;
    auto transcriber = analysis.makeTranscriber(coreConfiguration());
    analysis.makeAnalyzer({transcriber}, {})->start(std::make_shared<AnalyzerInputStream>(), reader.onStart());
    ASSERT_TRUE(reader.waitFor([&] { return reader.started.has_value(); }));
    ASSERT_TRUE(*reader.started) << "a broken model must not start";
    EXPECT_EQ((*reader.started)->domain, kAnalyzerDomain);
    EXPECT_FALSE((*reader.started)->localizedDescription.empty());
    std::filesystem::permissions(files.activity, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir);
  }
}

TEST(NeuralFiles, RootIsFoundBesideTheLibraryOrInItsInstalledTree) {
  auto base = std::filesystem::temp_directory_path() / ("qln-neural-root-" + std::to_string(getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / "build" / "neural" / "models");
  std::filesystem::create_directories(base / "prefix" / "lib" / "qln-helper");
  std::filesystem::create_directories(base / "prefix" / "share" / "qln-helper" / "neural" / "models");
  EXPECT_EQ(modelRoot(base / "build"), base / "build" / "neural" / "models");
  EXPECT_EQ(modelRoot(base / "prefix" / "lib" / "qln-helper"),
            base / "prefix" / "share" / "qln-helper" / "neural" / "models");
  EXPECT_EQ(modelRoot(base / "elsewhere"), std::filesystem::path());
  std::filesystem::remove_all(base);
}

}  // namespace
