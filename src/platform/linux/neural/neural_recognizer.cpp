#include "platform/linux/neural/neural_recognizer.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "output/output.h"

namespace qln::platform::linux_backend::neural {
namespace {

constexpr const char* kLocale = "en-US";
constexpr double kRate = 16000;
// Room for a minute of audio the recogniser's thread has not reached yet: a
// model still being read on a busy machine, the audio a fail-over hands
// over, a slow decode.
constexpr std::size_t kRingSamples = 60 * 16000;
// A partial's audio ends at the quietest 100 ms of its last second: the
// likeliest gap between two words.
constexpr std::size_t kQuietSearchSamples = 16000;
constexpr std::size_t kQuietFrame = 160;
constexpr std::size_t kQuietFrames = 10;

// One producer (whichever thread appends to the current request: the
// capture's, or the caller's before it hands the request on) and one
// consumer (the recogniser's thread). Pages are only touched as audio
// reaches them.
class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity) : data_(new float[capacity]), capacity_(capacity) {}

  // Returns how many samples found no room.
  std::size_t write(std::span<const float> in) {
    const std::uint64_t w = written_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::size_t n = std::min<std::size_t>(in.size(), capacity_ - static_cast<std::size_t>(w - r));
    const std::size_t at = static_cast<std::size_t>(w % capacity_);
    const std::size_t first = std::min(n, capacity_ - at);
    std::memcpy(data_.get() + at, in.data(), first * sizeof(float));
    std::memcpy(data_.get(), in.data() + first, (n - first) * sizeof(float));
    written_.store(w + n, std::memory_order_release);
    return in.size() - n;
  }

  std::size_t read(float* out, std::size_t max) {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t w = written_.load(std::memory_order_acquire);
    const std::size_t n = std::min<std::size_t>(max, static_cast<std::size_t>(w - r));
    const std::size_t at = static_cast<std::size_t>(r % capacity_);
    const std::size_t first = std::min(n, capacity_ - at);
    std::memcpy(out, data_.get() + at, first * sizeof(float));
    std::memcpy(out + first, data_.get(), (n - first) * sizeof(float));
    read_.store(r + n, std::memory_order_release);
    return n;
  }

  std::uint64_t written() const { return written_.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<float[]> data_;
  const std::size_t capacity_;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> read_{0};
};

// One recognition task: where its results go, and what it was given.
struct Task {
  RecognitionHandler handler;
  bool partials = false;
  // Guarded by the stream's mutex.
  bool cancelled = false;
  bool finished = false;  // its final, or an error that ends it, went out
  // The open segment (its start) and stream position where the last
  // partial given to this task ended; -1 before any.
  std::int64_t partialSegment = -1;
  std::int64_t partialEnd = -1;
};

// A result or an error for a task, decided under the stream's lock and sent
// after it is let go: a handler may call back into the recogniser (cancel,
// a new request) or wait for a lock of its caller's. A cancel that comes
// between the two is as rare as one that comes while the caller's queue
// holds the answer, and is taken the same way: the answer is ignored.
struct Answer {
  std::shared_ptr<Task> task;
  std::optional<RecognitionResult> result;
  std::optional<RecognitionError> error;
  void send() const {
    if (task) task->handler(result, error);
  }
};

// What a recogniser, its requests, its tasks and its thread share.
struct Stream {
  explicit Stream(NeuralModels& m) : models(m), ring(kRingSamples) {}

  // Wakes the thread: a counter it waits on, so no wake-up is lost between
  // its last look and its wait.
  void poke() {
    signal.fetch_add(1, std::memory_order_release);
    signal.notify_one();
  }

  NeuralModels& models;
  SampleRing ring;
  std::atomic<std::uint32_t> signal{0};
  std::atomic<std::uint64_t> dropped{0};
  std::mutex mutex;
  // Guarded by mutex.
  std::shared_ptr<Task> task;  // the task results go to
  std::uint64_t requests = 0;  // the newest request's number
  std::deque<std::uint64_t> ends;  // ring positions where a request's audio ended
  bool running = false;
  bool quit = false;
};

// Mono 16 kHz float from whatever the caller appends, on the caller's thread
// and without allocating: channels averaged, other rates brought to 16 kHz
// by averaging (or repeating) samples. The capture already gives 16 kHz mono.
class Mixdown {
 public:
  template <class Sink>
  void convert(const PcmBuffer& b, Sink&& sink) {
    const AudioFormat& f = b.format();
    const std::uint32_t channels = f.channelCount;
    const double step = kRate / f.sampleRate;
    float out[1024];
    std::size_t n = 0;
    for (std::uint32_t i = 0; i < b.frameLength(); ++i) {
      double x = 0;
      for (std::uint32_t c = 0; c < channels; ++c) x += sample(b, c, i);
      sum_ += x / channels;
      ++count_;
      phase_ += step;
      bool emitted = false;
      while (phase_ >= 1.0) {
        out[n++] = static_cast<float>(sum_ / count_);
        phase_ -= 1.0;
        emitted = true;
        if (n == std::size(out)) {
          sink(std::span<const float>(out, n));
          n = 0;
        }
      }
      if (emitted) {
        sum_ = 0;
        count_ = 0;
      }
    }
    if (n > 0) sink(std::span<const float>(out, n));
  }

 private:
  static double sample(const PcmBuffer& b, std::uint32_t c, std::uint32_t i) {
    const AudioFormat& f = b.format();
    const std::size_t at = f.interleaved ? static_cast<std::size_t>(i) * f.channelCount + c : i;
    const std::uint32_t row = f.interleaved ? 0 : c;
    if (const float* const* p = b.floatChannelData()) return p[row][at];
    if (const std::int16_t* const* p = b.int16ChannelData()) return p[row][at] / 32768.0;
    return 0;
  }
  double phase_ = 0;
  double sum_ = 0;
  std::uint32_t count_ = 0;
};

class NeuralRequest final : public RecognitionRequest {
 public:
  NeuralRequest(std::shared_ptr<Stream> stream, std::uint64_t id) : stream_(std::move(stream)), id_(id) {}

  void setShouldReportPartialResults(bool on) override { partials_.store(on); }
  // Always on the device here.
  void setRequiresOnDeviceRecognition(bool) override {}

  // Never waits and never allocates: the audio goes into the stream's ring.
  void append(const PcmBuffer& buffer) override {
    if (ended_.load(std::memory_order_relaxed) || buffer.frameLength() == 0) return;
    const AudioFormat& f = buffer.format();
    if (f.channelCount == 0 || !(f.sampleRate > 0)) return;
    std::size_t dropped = 0;
    if (f.sampleRate == kRate && f.channelCount == 1 && buffer.floatChannelData()) {
      dropped = stream_->ring.write({buffer.floatChannelData()[0], buffer.frameLength()});
    } else {
      mixdown_.convert(buffer, [&](std::span<const float> s) { dropped += stream_->ring.write(s); });
    }
    if (dropped > 0) stream_->dropped.fetch_add(dropped);
    stream_->poke();
  }

  // The request's audio ends where the stream has got to; a request already
  // replaced by a newer one ends nothing.
  void endAudio() override {
    if (ended_.exchange(true)) return;
    {
      std::lock_guard<std::mutex> guard(stream_->mutex);
      if (id_ != stream_->requests) return;
      stream_->ends.push_back(stream_->ring.written());
    }
    stream_->poke();
  }

  const std::shared_ptr<Stream>& stream() const { return stream_; }
  bool partials() const { return partials_.load(); }
  bool claim() { return !started_.exchange(true); }

 private:
  std::shared_ptr<Stream> stream_;
  const std::uint64_t id_;
  std::atomic<bool> partials_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> started_{false};
  Mixdown mixdown_;  // the producer's alone
};

class NeuralTask final : public RecognitionTask {
 public:
  NeuralTask(std::shared_ptr<Stream> stream, std::shared_ptr<Task> task)
      : stream_(std::move(stream)), task_(std::move(task)) {}
  void cancel() override {
    {
      std::lock_guard<std::mutex> guard(stream_->mutex);
      task_->cancelled = true;
    }
    stream_->poke();
  }

 private:
  std::shared_ptr<Stream> stream_;
  std::shared_ptr<Task> task_;
};

// The recogniser's thread: reads the ring, segments, decodes and answers the
// task then served. Positions are the segmenter's sample counts.
class Listener {
 public:
  explicit Listener(std::shared_ptr<Stream> stream)
      : s_(std::move(stream)), settings_(s_->models.settings()), chunk_(4096) {}

  void run() {
    for (;;) {
      const std::uint32_t seen = s_->signal.load(std::memory_order_acquire);
      std::optional<std::uint64_t> end;
      {
        std::lock_guard<std::mutex> guard(s_->mutex);
        if (s_->quit) return;
        settleLocked();
        if (!s_->ends.empty()) end = s_->ends.front();
      }
      const std::uint64_t limit = end.value_or(std::numeric_limits<std::uint64_t>::max());
      if (consumed_ < limit) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), limit - consumed_));
        if (const std::size_t n = s_->ring.read(chunk_.data(), want); n > 0) {
          consumed_ += n;
          feed({chunk_.data(), n});
          continue;
        }
      }
      if (end && consumed_ >= *end) {
        endRequest();
        std::lock_guard<std::mutex> guard(s_->mutex);
        s_->ends.pop_front();
        continue;
      }
      if (deliverFinals() || partial()) continue;
      sayDropped();
      s_->signal.wait(seen, std::memory_order_acquire);
    }
  }

 private:
  // A closed segment waiting for a task to be its final.
  struct Final {
    std::int64_t start = 0;
    std::vector<float> audio;
    std::optional<std::string> text;
  };

  std::shared_ptr<Task> liveLocked() const {
    const auto& t = s_->task;
    return t && !t->cancelled && !t->finished ? t : nullptr;
  }

  // A task cancelled after a partial had that partial's words published
  // for it: what they cover is done with.
  void settleLocked() {
    if (!served_ || !(served_->cancelled || served_->finished)) return;
    const bool published = served_->cancelled && !served_->finished && served_->partialEnd >= 0;
    const std::int64_t done = served_->partialEnd;
    served_.reset();
    cadenceStart_ = -1;
    if (!published) return;
    for (auto it = pending_.begin(); it != pending_.end();) {
      const auto end = it->start + static_cast<std::int64_t>(it->audio.size());
      if (end <= done) {
        it = pending_.erase(it);
        continue;
      }
      if (it->start < done) {
        it->audio.erase(it->audio.begin(), it->audio.begin() + (done - it->start));
        it->start = done;
        it->text.reset();
      }
      ++it;
    }
    if (segmenter_) segmenter_->advanceOpenStart(done);
  }

  bool listening() {
    if (segmenter_) return true;
    std::string error;
    activity_ = SileroActivity::load(settings_.files.activity, settings_.activity, error);
    if (!activity_) {
      fail("the voice-activity model could not be loaded: " + error);
      return false;
    }
    segmenter_ = std::make_unique<SpeechSegmenter>(*activity_, settings_.segments);
    return true;
  }

  void feed(std::span<const float> samples) {
    if (!listening()) return;
    segmenter_->feed(samples, closed_);
    for (auto& c : closed_) pending_.push_back(Final{c.start, std::move(c.audio), std::nullopt});
    closed_.clear();
    deliverFinals();
  }

  std::optional<std::string> decode(std::span<const float> audio) {
    std::string error;
    if (!decoder_) decoder_ = s_->models.decoder(error);
    if (!decoder_) {
      fail("the Moonshine model could not be loaded: " + error);
      return std::nullopt;
    }
    auto text = decodeSpeech(*decoder_, settings_, audio, error);
    if (!text) fail("decoding failed: " + error);
    return text;
  }

  // The oldest closed segment becomes the final of the task served, one per
  // task; true when it did some work.
  bool deliverFinals() {
    bool worked = false;
    while (!pending_.empty()) {
      {
        std::lock_guard<std::mutex> guard(s_->mutex);
        if (!liveLocked()) return worked;
      }
      Final& f = pending_.front();
      if (!f.text) {
        worked = true;
        auto text = decode(f.audio);
        if (!text) {
          pending_.pop_front();
          continue;
        }
        f.text = std::move(text);
      }
      Answer answer;
      {
        std::lock_guard<std::mutex> guard(s_->mutex);
        // A cancel during the decode may have moved the segment's start.
        settleLocked();
        if (pending_.empty() || !pending_.front().text) continue;
        auto t = liveLocked();
        if (!t) return worked;
        Final& ready = pending_.front();
        // A blank final only settles a partial the task showed for it.
        if (!ready.text->empty() || t->partialSegment == ready.start) {
          t->finished = true;
          answer = {t, RecognitionResult{*ready.text, true}, std::nullopt};
        }
        pending_.pop_front();
      }
      answer.send();
      worked = true;
    }
    return worked;
  }

  // Decodes the open segment again when due; true when it did.
  bool partial() {
    std::shared_ptr<Task> t;
    {
      std::lock_guard<std::mutex> guard(s_->mutex);
      t = liveLocked();
    }
    if (!t || !t->partials || !segmenter_ || !pending_.empty()) return false;
    const auto open = segmenter_->openSegment();
    if (!open) return false;
    if (open->start != cadenceStart_) {
      cadenceStart_ = open->start;
      cadenceEnd_ = open->start;
    }
    const auto& cadence = settings_.partials;
    const double due = cadenceEnd_ == open->start ? cadence.firstSeconds : cadence.everySeconds;
    if (static_cast<double>(open->end - cadenceEnd_) < due * kRate) return false;
    cadenceEnd_ = open->end;
    auto audio = segmenter_->audio(open->start, open->end);
    std::int64_t end = open->end;
    if (audio.size() > kQuietSearchSamples) {
      const auto from = audio.size() - kQuietSearchSamples;
      if (auto quiet = quietestMoment(audio.subspan(from), kQuietFrame, kQuietFrames))
        end = open->start + static_cast<std::int64_t>(from + *quiet);
    }
    auto text = decode(segmenter_->audio(open->start, end));
    if (!text) return true;
    {
      std::lock_guard<std::mutex> guard(s_->mutex);
      settleLocked();
      const auto still = segmenter_->openSegment();
      if (text->empty() || liveLocked() != t || !still || still->start != open->start) return true;
      t->partialSegment = open->start;
      t->partialEnd = end;
      served_ = t;
    }
    Answer{t, RecognitionResult{*text, false}, std::nullopt}.send();
    return true;
  }

  // The request's audio ended: what is open closes, and every final still
  // waiting goes, as one, to the task listening (the request's own, or a
  // newer one's if its own had its final already); a task that heard
  // nothing is told so. The next request starts listening afresh.
  void endRequest() {
    if (segmenter_) {
      segmenter_->finish(closed_);
      for (auto& c : closed_) pending_.push_back(Final{c.start, std::move(c.audio), std::nullopt});
      closed_.clear();
    }
    std::shared_ptr<Task> target;
    {
      std::lock_guard<std::mutex> guard(s_->mutex);
      settleLocked();
      target = liveLocked();
    }
    std::string words;
    for (auto& f : pending_) {
      if (!target) break;
      if (!f.text) f.text = decode(f.audio);
      if (f.text && !f.text->empty()) words += (words.empty() ? "" : " ") + *f.text;
    }
    Answer answer;
    {
      std::lock_guard<std::mutex> guard(s_->mutex);
      auto t = liveLocked();
      if (t && t == target) {
        if (!words.empty()) {
          t->finished = true;
          answer = {t, RecognitionResult{words, true}, std::nullopt};
        } else {
          t->finished = true;
          answer = {t, std::nullopt, RecognitionError{kNoSpeechDomain, kNoSpeechCode}};
        }
      }
      served_.reset();
    }
    pending_.clear();
    segmenter_.reset();
    activity_.reset();
    cadenceStart_ = -1;
    answer.send();
  }

  // The task served is told the recogniser cannot work; so is standard
  // error, once.
  void fail(const std::string& why) {
    if (!failureSaid_) {
      failureSaid_ = true;
      output::errLine("speech: the legacy recogniser cannot transcribe (" + why + ")");
    }
    Answer answer;
    {
      std::lock_guard<std::mutex> guard(s_->mutex);
      if (auto t = liveLocked()) {
        t->finished = true;
        answer = {t, std::nullopt, RecognitionError{kRecognizerDomain, kUnavailableCode}};
      }
    }
    answer.send();
  }

  void sayDropped() {
    const std::uint64_t dropped = s_->dropped.load();
    if (dropped == droppedSaid_) return;
    output::errLine("speech: the legacy recogniser fell behind; " +
                    std::to_string((dropped - droppedSaid_) * 1000 / static_cast<std::uint64_t>(kRate)) +
                    " ms of audio were not transcribed");
    droppedSaid_ = dropped;
  }

  std::shared_ptr<Stream> s_;
  const NeuralSettings& settings_;
  std::vector<float> chunk_;
  std::uint64_t consumed_ = 0;
  MoonshineDecoder* decoder_ = nullptr;
  std::unique_ptr<SileroActivity> activity_;
  std::unique_ptr<SpeechSegmenter> segmenter_;
  std::vector<Segment> closed_;
  std::deque<Final> pending_;
  std::shared_ptr<Task> served_;  // the task the last partial went to
  std::int64_t cadenceStart_ = -1;
  std::int64_t cadenceEnd_ = -1;
  bool failureSaid_ = false;
  std::uint64_t droppedSaid_ = 0;
};

class NeuralRecognizer final : public SpeechRecognizer {
 public:
  explicit NeuralRecognizer(NeuralModels& models) : stream_(std::make_shared<Stream>(models)) {}
  ~NeuralRecognizer() override {
    {
      std::lock_guard<std::mutex> guard(stream_->mutex);
      stream_->quit = true;
    }
    stream_->poke();
  }

  bool supportsOnDeviceRecognition() override { return true; }

  RecognitionRequestPtr makeRequest() override {
    std::lock_guard<std::mutex> guard(stream_->mutex);
    return std::make_shared<NeuralRequest>(stream_, ++stream_->requests);
  }

  RecognitionTaskPtr startTask(RecognitionRequestPtr request, RecognitionHandler handler) override {
    auto* ours = dynamic_cast<NeuralRequest*>(request.get());
    if (!ours || !handler || ours->stream() != stream_ || !ours->claim()) return nullptr;
    auto task = std::make_shared<Task>();
    task->handler = std::move(handler);
    task->partials = ours->partials();
    // A task that reports partials decodes while the audio comes: read the
    // model now. One that does not (the dictation probe) may never need it.
    if (task->partials) stream_->models.preload();
    bool start = false;
    {
      std::lock_guard<std::mutex> guard(stream_->mutex);
      // Results go to the newest task only.
      if (stream_->task) stream_->task->cancelled = true;
      stream_->task = task;
      start = !std::exchange(stream_->running, true);
    }
    // Not before the first task: a recogniser held only for a fail-over
    // that never comes costs no thread.
    if (start)
      std::thread([stream = stream_] {
        pthread_setname_np(pthread_self(), "qln.legacy");
        Listener(stream).run();
      }).detach();
    stream_->poke();
    return std::make_shared<NeuralTask>(stream_, std::move(task));
  }

 private:
  std::shared_ptr<Stream> stream_;
};

}  // namespace

SpeechAuthorization NeuralRecognition::authorizationStatus() {
  return modelFilesProblem(models_.settings().files).empty() ? SpeechAuthorization::authorized
                                                             : SpeechAuthorization::notDetermined;
}

void NeuralRecognition::requestAuthorization(std::function<void(SpeechAuthorization)> done) {
  if (done) done(authorizationStatus());
}

std::shared_ptr<SpeechRecognizer> NeuralRecognition::recognizer(const std::string& locale) {
  if ((locale != kLocale && locale != "en_US") || models_.failed() ||
      !modelFilesProblem(models_.settings().files).empty())
    return nullptr;
  return std::make_shared<NeuralRecognizer>(models_);
}

}  // namespace qln::platform::linux_backend::neural
