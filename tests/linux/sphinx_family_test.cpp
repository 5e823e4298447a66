// The PocketSphinx family in-process: the legacy recogniser on speech
// synthesised by espeak-ng, the shared model, and the answers without a
// model.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/linux/speech/sphinx_model.h"
#include "platform/linux/speech/sphinx_recognizer.h"
#include "sphinx_sample.h"

namespace {

using namespace qln::platform;
using namespace qln::platform::linux_backend::sphinx;
using namespace qln::testing::sphinx;
using namespace std::chrono_literals;

// Word overlap with the synthesised text that each path must reach. The
// espeak-ng voice is hard for the en-US model: on these sentences the
// decoder hears ~55-100% of the words (the first utterance after the model
// loads, before its cepstral mean settles, is the worst); a broken path
// hears next to nothing.
constexpr double kOverlap = 0.5;
// Decoding runs faster than real time, but the test machine is shared.
constexpr auto kDeadline = 60s;

// Events of one legacy task, as the handler saw them on its thread.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> partials;
  std::vector<std::string> finals;
  std::vector<RecognitionError> errors;
  int afterFinal = 0;  // anything that came after the first final or error

  RecognitionHandler handler() {
    return [this](std::optional<RecognitionResult> r, std::optional<RecognitionError> e) {
      std::lock_guard<std::mutex> guard(mutex);
      if (!finals.empty() || !errors.empty()) afterFinal++;
      if (r) (r->isFinal ? finals : partials).push_back(r->formattedString);
      if (e) errors.push_back(*e);
      cv.notify_all();
    };
  }
  bool waitForAnswer() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kDeadline, [&] { return !finals.empty() || !errors.empty(); });
  }
};

class SphinxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SphinxModel::shared().installed()) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
  }
  static const Sample& twoSentences() {
    static const std::optional<Sample> sample = [] {
      auto all = fixtureSentences();
      return all.size() < 2 ? std::nullopt : makeSample({all[0], all[1]}, 0.8);
    }();
    if (!sample) throw std::runtime_error("espeak-ng could not make the sample");
    return *sample;
  }
  static const Sample& oneSentence() {
    static const std::optional<Sample> sample = [] {
      auto all = fixtureSentences();
      return all.empty() ? std::nullopt : makeSample({all[0]}, 0.8);
    }();
    if (!sample) throw std::runtime_error("espeak-ng could not make the sample");
    return *sample;
  }
  SphinxRecognition recognition{SphinxModel::shared()};
};

// ---- The legacy recogniser ----

TEST_F(SphinxTest, LegacyRequestGivesPartialsThenOneFinalWithMostWords) {
  const auto& s = oneSentence();
  auto recognizer = recognition.recognizer("en-US");
  ASSERT_TRUE(recognizer);
  EXPECT_TRUE(recognizer->supportsOnDeviceRecognition());
  auto request = recognizer->makeRequest();
  request->setShouldReportPartialResults(true);
  Seen seen;
  auto task = recognizer->startTask(request, seen.handler());
  ASSERT_TRUE(task);
  // As the tap would: the capture format, buffer by buffer, no end of audio.
  for (const auto& b : buffersOf(s, 1024)) request->append(*b);
  ASSERT_TRUE(seen.waitForAnswer());

  std::lock_guard<std::mutex> guard(seen.mutex);
  EXPECT_TRUE(seen.errors.empty()) << seen.errors.front().code;
  ASSERT_EQ(seen.finals.size(), 1u);
  EXPECT_FALSE(seen.partials.empty());
  EXPECT_GE(wordOverlap(s.texts[0], seen.finals[0]), kOverlap) << seen.finals[0];
  // The last partial is a prefix of what the final settles on, more or less.
  EXPECT_GE(wordOverlap(seen.partials.back(), seen.finals[0]), 0.5);
  EXPECT_EQ(seen.afterFinal, 0);
}

TEST_F(SphinxTest, LegacyRequestWithoutSpeechReportsNoSpeech) {
  struct Case {
    const char* name;
    std::optional<AudioFormat> format;
    std::uint32_t frames;
  } cases[] = {
      {"the dictation probe's half second of float silence", AudioFormat::standard(16000, 1), 8000},
      {"a second of 48 kHz int16 silence", AudioFormat::make(CommonFormat::int16, 48000, 1, false), 48000},
      {"no audio at all", AudioFormat::standard(16000, 1), 0},
  };
  auto recognizer = recognition.recognizer("en-US");
  ASSERT_TRUE(recognizer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = recognizer->makeRequest();
    request->setShouldReportPartialResults(false);
    Seen seen;
    auto task = recognizer->startTask(request, seen.handler());
    if (c.frames > 0) {
      auto b = PcmBuffer::make(*c.format, c.frames);
      b->setFrameLength(c.frames);
      request->append(*b);
    }
    request->endAudio();
    ASSERT_TRUE(seen.waitForAnswer());
    std::lock_guard<std::mutex> guard(seen.mutex);
    EXPECT_TRUE(seen.finals.empty());
    EXPECT_TRUE(seen.partials.empty());
    ASSERT_EQ(seen.errors.size(), 1u);
    EXPECT_EQ(seen.errors[0].code, 1110);
    EXPECT_EQ(seen.errors[0].domain, "kAFAssistantErrorDomain");
  }
}

TEST_F(SphinxTest, CancelledTaskSaysNothingAndFreesTheDecoder) {
  const auto& s = oneSentence();
  auto recognizer = recognition.recognizer("en-US");
  auto first = recognizer->makeRequest();
  Seen cancelled;
  auto task = recognizer->startTask(first, cancelled.handler());
  // Half the sentence, then a rollover drops the request.
  auto buffers = buffersOf(s, 1024);
  for (std::size_t i = 0; i < buffers.size() / 2; ++i) first->append(*buffers[i]);
  task->cancel();

  // The next request gets the decoder and hears the whole sentence.
  auto second = recognizer->makeRequest();
  Seen seen;
  auto next = recognizer->startTask(second, seen.handler());
  for (const auto& b : buffers) second->append(*b);
  second->endAudio();
  ASSERT_TRUE(seen.waitForAnswer());
  {
    std::lock_guard<std::mutex> guard(seen.mutex);
    ASSERT_EQ(seen.finals.size(), 1u);
    EXPECT_GE(wordOverlap(s.texts[0], seen.finals[0]), kOverlap) << seen.finals[0];
  }
  std::lock_guard<std::mutex> guard(cancelled.mutex);
  EXPECT_TRUE(cancelled.finals.empty());
  EXPECT_TRUE(cancelled.errors.empty());
}

// ---- What the family answers, with and without its model ----

TEST(SphinxAnswers, FollowWhetherTheModelIsInstalled) {
  struct Case {
    const char* name;
    SphinxModel* model;
    bool installed;
  };
  SphinxModel absent(ModelPaths{"/nonexistent/hmm", "/nonexistent/lm.bin", "/nonexistent/dict"});
  std::vector<Case> cases{{"absent", &absent, false}};
  if (SphinxModel::shared().installed()) cases.push_back({"Debian's en-US", &SphinxModel::shared(), true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SphinxRecognition recognition(*c.model);
    EXPECT_EQ(c.model->installed(), c.installed);
    EXPECT_EQ(recognition.authorizationStatus(),
              c.installed ? SpeechAuthorization::authorized : SpeechAuthorization::notDetermined);
    std::optional<SpeechAuthorization> answer;
    recognition.requestAuthorization([&](SpeechAuthorization a) { answer = a; });
    EXPECT_EQ(answer, recognition.authorizationStatus());
    EXPECT_EQ(recognition.recognizer("en-US") != nullptr, c.installed);
    EXPECT_EQ(recognition.recognizer("fr-FR"), nullptr);
  }
  // Without the model nothing loads, and no lease is handed out.
  std::atomic<bool> never{false};
  EXPECT_FALSE(absent.acquire(never));
  EXPECT_FALSE(absent.loadError().empty());
  EXPECT_EQ(absent.loadCount(), 0);
}

}  // namespace
