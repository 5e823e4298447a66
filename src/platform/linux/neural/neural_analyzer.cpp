#include "platform/linux/neural/neural_analyzer.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>

#include "text/unicode_text.h"

namespace qln::platform::linux_backend::neural {
namespace {

constexpr const char* kLocale = "en-US";
constexpr double kRate = 16000;
// 0.1 s: shorter than any word.
constexpr std::size_t kMinDecodeSamples = 1600;

// The results sequence of one transcriber. The session pushes; one reader
// at a time parks a callback. The parked callback is the reader's: this
// sequence holds nothing of the session, so dropping the transcriber frees
// it even while a callback waits.
class NeuralResults final : public TranscriptionResults {
 public:
  void next(std::function<void(ResultEvent)> done) override {
    std::optional<ResultEvent> ready;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!ready_.empty()) {
        ready = std::move(ready_.front());
        ready_.pop_front();
      } else {
        waiter_ = std::move(done);
      }
    }
    if (ready) done(std::move(*ready));
  }

  // After an end or a failure nothing more joins the sequence.
  void push(ResultEvent event) {
    std::function<void(ResultEvent)> waiter;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (over_) return;
      if (event.kind != ResultEvent::Kind::result) over_ = true;
      if (waiter_) {
        waiter = std::move(waiter_);
        waiter_ = nullptr;
      } else {
        ready_.push_back(std::move(event));
        return;
      }
    }
    waiter(std::move(event));
  }

 private:
  std::mutex mutex_;
  std::deque<ResultEvent> ready_;
  std::function<void(ResultEvent)> waiter_;
  bool over_ = false;
};

class NeuralTranscriber final : public SpeechTranscriber {
 public:
  explicit NeuralTranscriber(TranscriberConfiguration c)
      : configuration(std::move(c)), results_(std::make_shared<NeuralResults>()) {}
  std::shared_ptr<TranscriptionResults> results() override { return results_; }
  const std::shared_ptr<NeuralResults>& sequence() const { return results_; }

  const TranscriberConfiguration configuration;

 private:
  std::shared_ptr<NeuralResults> results_;
};

// The input stream wakes the session through this; it holds nothing else,
// so the stream keeps no session alive.
struct Wakeup {
  std::mutex mutex;
  std::condition_variable cv;
  bool pending = false;
  void ring() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      pending = true;
    }
    cv.notify_one();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return pending; });
    pending = false;
  }
};

struct WakeToken {
  explicit WakeToken(std::shared_ptr<Wakeup> w) : wakeup(std::move(w)) {}
  ~WakeToken() { wakeup->ring(); }
  WakeToken(const WakeToken&) = delete;
  WakeToken& operator=(const WakeToken&) = delete;
  std::shared_ptr<Wakeup> wakeup;
};

// The segment reaches back well before the detector's onset, for a short
// filler or a soft first word; but Moonshine decodes speech after a long
// silent lead-in badly (after half a second of exact zeros it writes
// nothing at all). So a segment keeps at most a quarter of a second before
// its first sound: the first 10 ms within 35 dB of its loudest.
std::span<const float> withoutLongLeadIn(std::span<const float> audio) {
  constexpr std::size_t kFrame = 160;
  constexpr std::size_t kKept = 4000;
  constexpr double kBelowLoudest = 3.2e-4;  // -35 dB
  const std::vector<double> energy = frameEnergies(audio, kFrame);
  const double loudest = energy.empty() ? 0.0 : *std::max_element(energy.begin(), energy.end());
  std::size_t first = 0;
  while (first < energy.size() && energy[first] < loudest * kBelowLoudest) ++first;
  const std::size_t sound = first * kFrame;
  return sound > kKept ? audio.subspan(sound - kKept) : audio;
}

// Audio that is loud from its first 10 ms on (within 20 dB of its loudest):
// a segment that begins in the middle of speech, cut there at a maximum
// length or a hand-over.
bool loudAtOnce(std::span<const float> audio) {
  const std::vector<double> energy = frameEnergies(audio, 160);
  return !energy.empty() && energy.front() >= *std::max_element(energy.begin(), energy.end()) * 1e-2;
}

ResultEvent resultEvent(std::string text, bool isFinal, std::int64_t start, std::int64_t end, bool withRange) {
  ResultEvent ev;
  ev.kind = ResultEvent::Kind::result;
  ev.result.text = std::move(text);
  ev.result.isFinal = isFinal;
  if (withRange)
    ev.result.range = MediaTimeRange{static_cast<double>(start) / kRate, static_cast<double>(end - start) / kRate};
  return ev;
}

class Session {
 public:
  Session(NeuralModels& models, MoonshineDecoder& decoder, VoiceActivity& activity,
          std::shared_ptr<NeuralResults> results, TranscriberConfiguration configuration)
      : settings_(models.settings()),
        decoder_(decoder),
        segmenter_(activity, settings_.segments),
        results_(std::move(results)),
        configuration_(std::move(configuration)) {}

  // Takes one batch of input; false once a decode failed.
  bool feed(const std::vector<PcmBufferPtr>& buffers) {
    for (const auto& b : buffers) {
      if (!b || b->frameLength() == 0 || !b->floatChannelData()) continue;
      segmenter_.feed({b->floatChannelData()[0], b->frameLength()}, closed_);
      if (!decodeClosed()) return false;
      answerQuiet();
    }
    return true;
  }

  bool finish() {
    segmenter_.finish(closed_);
    return decodeClosed();
  }

  // Decodes the open segment again when it is due; false once a decode failed.
  bool maybePartial(bool& decoded) {
    decoded = false;
    if (!configuration_.volatileResults) return true;
    auto open = segmenter_.openSegment();
    if (!open) return true;
    if (open->start != partialStart_) {
      partialStart_ = open->start;
      partialEnd_ = open->start;
    }
    const double length = static_cast<double>(open->end - open->start) / kRate;
    const double fresh = static_cast<double>(open->end - partialEnd_) / kRate;
    const auto& cadence = settings_.partials;
    const double due = partialEnd_ == open->start ? cadence.firstSeconds
                                                  : std::max(cadence.everySeconds, cadence.growth * length);
    if (fresh < due) return true;
    decoded = true;
    partialEnd_ = open->end;
    auto text = decode(segmenter_.audio(open->start, open->end));
    if (!text) return false;
    if (!text->empty()) {
      shownStart_ = open->start;
      results_->push(resultEvent(std::move(*text), false, open->start, open->end, configuration_.audioTimeRange));
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  // A blank final for each stretch of listened-to audio with no segment
  // open and nothing the detector took for speech. It writes nothing, but it
  // tells the core the analyzer is answering, so noise or a quiet room does
  // not look like an engine that stopped.
  void answerQuiet() {
    const std::int64_t analysed = segmenter_.analysed();
    if (segmenter_.openSegment()) {
      quietFrom_ = analysed;
      return;
    }
    const std::int64_t from = std::max(quietFrom_, segmenter_.lastSpeech());
    if (static_cast<double>(analysed - from) < settings_.quietAnswerSeconds * kRate) return;
    results_->push(resultEvent("", true, from, analysed, configuration_.audioTimeRange));
    quietFrom_ = analysed;
  }

  bool decodeClosed() {
    for (auto& s : closed_) {
      auto text = decode(s.audio);
      if (!text) {
        closed_.clear();
        return false;
      }
      // A blank final goes out only to settle the volatile text the segment
      // had: otherwise a noise the detector took for speech would count as
      // the recogniser answering.
      if (text->empty() && s.start != shownStart_) continue;
      results_->push(resultEvent(std::move(*text), true, s.start, s.end, configuration_.audioTimeRange));
    }
    closed_.clear();
    return true;
  }

  std::optional<std::string> decode(std::span<const float> audio) {
    return decodeSpeech(decoder_, settings_, audio, error_);
  }

  const NeuralSettings& settings_;
  MoonshineDecoder& decoder_;
  SpeechSegmenter segmenter_;
  std::shared_ptr<NeuralResults> results_;
  TranscriberConfiguration configuration_;
  std::vector<Segment> closed_;
  std::int64_t partialStart_ = -1;
  std::int64_t partialEnd_ = -1;
  std::int64_t shownStart_ = -1;  // the segment of the last volatile text
  std::int64_t quietFrom_ = 0;    // where the audio not yet answered for starts
  std::string error_;
};

// The session's thread. It holds the input only weakly: when the core drops
// the stream without finishing it, that is the end of the input too.
void runSession(NeuralModels& models, std::weak_ptr<AnalyzerInputStream> weakInput, std::shared_ptr<Wakeup> wakeup,
                std::shared_ptr<NeuralResults> results, TranscriberConfiguration configuration,
                std::function<void(std::optional<AnalyzerError>)> done) {
  std::string error;
  MoonshineDecoder* decoder = models.decoder(error);
  if (!decoder) {
    done(AnalyzerError{kAnalyzerDomain, 1, "the Moonshine model could not be loaded: " + error});
    return;
  }
  auto activity = SileroActivity::load(models.settings().files.activity, models.settings().activity, error);
  if (!activity) {
    done(AnalyzerError{kAnalyzerDomain, 2, "the voice-activity model could not be loaded: " + error});
    return;
  }
  Session session(models, *decoder, *activity, results, std::move(configuration));
  done(std::nullopt);

  auto failed = [&] {
    ResultEvent ev;
    ev.kind = ResultEvent::Kind::failure;
    ev.error = AnalyzerError{kAnalyzerDomain, 6, "decoding failed: " + session.error()};
    results->push(std::move(ev));
  };
  std::vector<PcmBufferPtr> buffers;
  for (;;) {
    bool finished = true;
    if (auto input = weakInput.lock()) {
      finished = input->take(buffers);
    } else {
      buffers.clear();
    }
    if (!session.feed(buffers)) return failed();
    if (finished) break;
    // Catch up with the input before decoding the open segment again.
    if (!buffers.empty()) continue;
    bool decoded = false;
    if (!session.maybePartial(decoded)) return failed();
    if (!decoded) wakeup->wait();
  }
  if (!session.finish()) return failed();
  results->push(ResultEvent{});
}

class NeuralAnalyzer final : public SpeechAnalyzer {
 public:
  NeuralAnalyzer(NeuralModels& models, std::shared_ptr<NeuralTranscriber> module)
      : models_(models), module_(std::move(module)) {}

  void start(AnalyzerInputStreamPtr input, std::function<void(std::optional<AnalyzerError>)> done) override {
    if (!module_) {
      done(AnalyzerError{kAnalyzerDomain, 3, "no transcriber of this system among the modules"});
      return;
    }
    if (module_->configuration.locale != kLocale) {
      done(AnalyzerError{kAnalyzerDomain, 4, "no transcription model for " + module_->configuration.locale});
      return;
    }
    if (!input) {
      done(AnalyzerError{kAnalyzerDomain, 5, "no input stream"});
      return;
    }
    auto wakeup = std::make_shared<Wakeup>();
    // Rings once more when the stream lets go of it, so that a stream
    // dropped unfinished still ends the session.
    auto token = std::make_shared<WakeToken>(wakeup);
    input->setWake([token] { token->wakeup->ring(); });
    std::weak_ptr<AnalyzerInputStream> weakInput = input;
    // The session reaches the results but not the transcriber: the core's
    // hold on the transcriber decides how long a reader can wait.
    NeuralModels* models = &models_;
    std::thread([models, weakInput, wakeup, results = module_->sequence(), c = module_->configuration,
                 done = std::move(done)]() mutable {
      pthread_setname_np(pthread_self(), "qln.neural");
      runSession(*models, std::move(weakInput), std::move(wakeup), std::move(results), std::move(c), std::move(done));
    }).detach();
  }

 private:
  NeuralModels& models_;
  std::shared_ptr<NeuralTranscriber> module_;
};

}  // namespace

std::optional<std::string> decodeSpeech(MoonshineDecoder& decoder, const NeuralSettings& settings,
                                        std::span<const float> audio, std::string& error) {
  // A sliver (the end of a segment cut at its maximum just before a pause)
  // holds no word, and is shorter than the encoder's first layers take:
  // ONNX Runtime would reject it and sherpa-onnx say so on standard error.
  if (audio.size() < kMinDecodeSamples) return std::string();
  audio = withoutLongLeadIn(audio);
  // One gain for the whole stretch, so its speech and its noise keep their
  // levels against each other.
  std::vector<float> raised;
  if (const float gain = raiseFor(audio, settings.segments); gain > 1) {
    raised.reserve(audio.size());
    for (float x : audio) raised.push_back(x * gain);
    audio = raised;
  }
  auto text = decoder.decode(audio, error);
  // Moonshine sometimes writes nothing at all for speech that starts at its
  // first sample; the same audio after a tenth of a second of silence it
  // hears. Only then: the silence costs other segments words.
  if (text && text->empty() && loudAtOnce(audio)) {
    std::vector<float> led(1600, 0.0f);
    led.insert(led.end(), audio.begin(), audio.end());
    text = decoder.decode(led, error);
  }
  if (!text) return std::nullopt;
  const double seconds = static_cast<double>(audio.size()) / kRate;
  return cutRepeatingTail(
      boundWords(*text, static_cast<std::size_t>(std::ceil(seconds * settings.maxWordsPerSecond)) + 2));
}

NeuralSettings defaultSettings(const ModelFiles& files) {
  NeuralSettings s;
  s.files = files;
  return s;
}

std::string boundWords(const std::string& text, std::size_t maxWords) {
  std::string trimmed = qln::text::trimWhitespaceAndNewlines(text);
  std::size_t words = 0;
  bool inWord = false;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const bool space = trimmed[i] == ' ';
    if (!space && !inWord && ++words > maxWords)
      return qln::text::trimWhitespaceAndNewlines(std::string_view(trimmed).substr(0, i));
    inWord = !space;
  }
  return trimmed;
}

std::string cutRepeatingTail(const std::string& text) {
  // Words with where each ends in `text`, compared without case or
  // punctuation.
  struct Word {
    std::string key;
    std::size_t end;
  };
  std::vector<Word> words;
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) break;
    std::string key;
    for (; i < text.size() && text[i] != ' '; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (std::isalnum(c) || c >= 0x80 || c == '\'') key += static_cast<char>(std::tolower(c));
    }
    words.push_back({std::move(key), i});
  }
  std::size_t kept = words.size();
  for (bool cut = true; cut;) {
    cut = false;
    for (std::size_t n = 1; n <= 4 && !cut; ++n) {
      if (kept < n) break;
      // The longest end of the kept words in which every word repeats the
      // one n before it; a last copy cut short still counts as part of it.
      std::size_t from = kept;
      while (from > n && words[from - 1].key == words[from - 1 - n].key) --from;
      const std::size_t start = from - n;
      const std::size_t copies = (kept - start) / n;
      if (copies >= (n == 1 ? 6u : 3u) && copies * n >= 6) {
        kept = start + n;
        cut = true;
      }
    }
  }
  if (kept == words.size()) return text;
  return kept == 0 ? std::string() : qln::text::trimWhitespaceAndNewlines(std::string_view(text).substr(0, words[kept - 1].end));
}

MoonshineDecoder* NeuralModels::decoder(std::string& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!tried_) {
    tried_ = true;
    started_.store(true);
    error_ = modelFilesProblem(settings_.files);
    if (error_.empty()) decoder_ = MoonshineDecoder::load(settings_.files, error_);
    failed_.store(!decoder_);
  }
  if (!decoder_) error = error_;
  return decoder_.get();
}

void NeuralModels::preload() {
  if (started_.exchange(true)) return;
  std::thread([this] {
    pthread_setname_np(pthread_self(), "qln.model");
    std::string error;
    decoder(error);
  }).detach();
}

bool NeuralModels::failed() { return failed_.load(); }

AudioFormat NeuralAnalysis::analyzerFormat() { return AudioFormat{kRate, 1, CommonFormat::float32, false}; }

SpeechTranscriberPtr NeuralAnalysis::makeTranscriber(const TranscriberConfiguration& configuration) {
  return std::make_shared<NeuralTranscriber>(configuration);
}

void NeuralAnalysis::bestAvailableAudioFormat(const std::vector<SpeechTranscriberPtr>& modules,
                                              std::function<void(std::optional<AudioFormat>)> done) {
  bool ours = !modules.empty();
  for (const auto& m : modules)
    if (!std::dynamic_pointer_cast<NeuralTranscriber>(m)) ours = false;
  done(ours ? std::optional<AudioFormat>(analyzerFormat()) : std::nullopt);
}

SpeechAnalyzerPtr NeuralAnalysis::makeAnalyzer(const std::vector<SpeechTranscriberPtr>& modules,
                                               const AnalyzerOptions&) {
  std::shared_ptr<NeuralTranscriber> module;
  for (const auto& m : modules)
    if ((module = std::dynamic_pointer_cast<NeuralTranscriber>(m))) break;
  return std::make_shared<NeuralAnalyzer>(models_, std::move(module));
}

void NeuralAnalysis::installedLocales(std::function<void(std::vector<std::string>)> done) {
  const bool installed = modelFilesProblem(models_.settings().files).empty();
  // Speech mode asks this as it chooses the analyzer, before its microphone
  // starts: the model is read meanwhile, not once the session is set up.
  if (installed) models_.preload();
  done(installed ? std::vector<std::string>{kLocale} : std::vector<std::string>{});
}

}  // namespace qln::platform::linux_backend::neural
