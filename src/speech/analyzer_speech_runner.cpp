#include "speech/analyzer_speech_runner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "output/output.h"
#include "text/unicode_text.h"

namespace qln {

using output::errLine;
using output::jsonQuoted;
using output::writeLine;
using platform::AudioFormat;
using platform::PcmBuffer;

namespace {

// Blank as the legacy runner judges it: Unicode spaces count too.
bool isBlank(const std::string& s) { return text::trimWhitespaceAndNewlines(s).empty(); }

std::string decimal(std::int64_t v) { return std::to_string(v); }

}  // namespace

std::optional<AudioRangeMs> qlnAudioRangeMs(const std::optional<platform::MediaTimeRange>& range) {
  if (!range) return std::nullopt;
  const double s = range->startSeconds;
  const double e = range->endSeconds();
  if (!std::isfinite(s) || !std::isfinite(e) || !(s < e)) return std::nullopt;
  // std::round rounds halves away from zero; out-of-range values are not a
  // time line the host can use.
  const double r0 = std::round(s * 1000.0);
  const double r1 = std::round(e * 1000.0);
  constexpr double kLimit = 9.2e18;
  if (!(std::fabs(r0) < kLimit) || !(std::fabs(r1) < kLimit)) return std::nullopt;
  AudioRangeMs out{static_cast<std::int64_t>(r0), static_cast<std::int64_t>(r1)};
  if (out.a0 < out.a1) return out;
  return std::nullopt;
}

std::string qlnAudioSuffix(const std::optional<AudioRangeMs>& audio) {
  if (!audio) return "";
  return ",\"a0\":" + decimal(audio->a0) + ",\"a1\":" + decimal(audio->a1);
}

std::shared_ptr<AnalyzerSpeechRunner> AnalyzerSpeechRunner::make(bool partials, std::optional<std::string> inputName,
                                                                 std::optional<std::string> recordPath,
                                                                 std::uint64_t startAnchor, bool voiceIsolation,
                                                                 HandOff handOffToLegacy) {
  auto runner = std::make_shared<AnalyzerSpeechRunner>(Key{}, partials, std::move(handOffToLegacy));
  runner->capture = speech::MicCapture::make(
      {std::move(inputName), std::move(recordPath), startAnchor, voiceIsolation, "qln.mic.acoustic.analyzer"},
      std::static_pointer_cast<speech::MicCapture::Client>(runner));
  return runner;
}

AnalyzerSpeechRunner::AnalyzerSpeechRunner(Key, bool partials_, HandOff handOffToLegacy_)
    : partials(partials_), handOffToLegacy(std::move(handOffToLegacy_)) {}

AnalyzerSpeechRunner::~AnalyzerSpeechRunner() {
  std::optional<AnalyzerSink> sink;
  {
    std::lock_guard<std::mutex> guard(sinkLock);
    sink = std::move(_sink);
  }
  if (sink) sink->continuation->finish();
  if (resultsTask) resultsTask->cancel();
}

void AnalyzerSpeechRunner::start() { capture->start(); }

// ---- The capture's steps, warm-up backlog and conversion ----

// The backlog's and the held audio's room is made here, off the audio
// thread; once a session runs there is no backlog to keep, and a retried
// start keeps what is held.
void AnalyzerSpeechRunner::captureStarting(const AudioFormat&) {
  std::lock_guard<std::mutex> guard(sinkLock);
  if (!_sink && _backlogGen == 0) _backlog.reserve(speech::MicCapture::convertedFormat(), backlogSeconds);
  if (!_held.reserved() && !stopping.load() && !handedOver.load())
    _held.reserve(speech::MicCapture::convertedFormat(), backlogSeconds);
}

void AnalyzerSpeechRunner::captureStarted(const AudioFormat&) { startSession(); }

// On the engine's audio thread: no output, and sinkLock held only to read
// the sink and to append to the held audio or the backlog.
void AnalyzerSpeechRunner::captureBuffer(const PcmBuffer& buffer) {
  if (!(buffer.format().sampleRate > 0)) return;
  std::optional<AnalyzerSink> sink;
  {
    std::lock_guard<std::mutex> guard(sinkLock);
    // Until the capture stops, fail-over included: what comes while the
    // analyzer is being torn down is the legacy engine's to transcribe.
    _held.append(buffer);
    if (!_sink) {
      // Once capture is being torn down, nothing may refill the backlog.
      if (!stopping.load() && !handedOver.load()) appendToBacklogLocked(buffer);
      return;
    }
    sink = _sink;
  }
  convertAndYield(buffer, *sink);
}

void AnalyzerSpeechRunner::appendToBacklogLocked(const PcmBuffer& buffer) {
  if (buffer.frameLength() == 0 || _backlog.append(buffer) || backlogAllocErrLogged) return;
  backlogAllocErrLogged = true;
  dispatch::mainQueue()->async([] { errLine("speech: warm-up backlog copy failed; dropping buffers"); });
}

void AnalyzerSpeechRunner::convertAndYield(const PcmBuffer& buffer, const AnalyzerSink& sink) {
  if (!sink.converter) {
    copyAndYield(buffer, sink);
    return;
  }
  const double inputRate = buffer.format().sampleRate;
  if (!(inputRate > 0)) return;
  // Sized from the rate ratio with headroom, so one call converts it all. A
  // capacity beyond 32 bits cannot come from a real tap buffer: dropped.
  const double frames = std::trunc(sink.format.sampleRate / inputRate * buffer.frameLength());
  constexpr double kMaxFrames = static_cast<double>(std::numeric_limits<std::uint32_t>::max() - kConversionHeadroomFrames);
  if (!(frames >= 0) || frames > kMaxFrames) return;
  const auto capacity = static_cast<std::uint32_t>(frames) + kConversionHeadroomFrames;
  // A buffer the analyzer is done with, so a running session allocates
  // nothing here.
  auto out = sink.continuation->reusable(sink.format, capacity);
  if (!out) out = PcmBuffer::make(sink.format, capacity);
  if (!out) return;
  bool handedOver_ = false;
  auto result = sink.converter->convert(*out, [&](std::uint32_t, platform::InputStatus& status) -> const PcmBuffer* {
    if (!handedOver_) {
      handedOver_ = true;
      status = platform::InputStatus::haveData;
      return &buffer;
    }
    status = platform::InputStatus::noDataNow;
    return nullptr;
  });
  if (!result.ok()) {
    if (!convErrLogged.exchange(true))
      dispatch::mainQueue()->async([message = std::move(result.error)] {
        errLine("speech: analyzer input conversion failed (" + message + "); these buffers are not reaching recognition");
      });
    return;
  }
  if (out->frameLength() > 0) sink.continuation->yield(std::move(out));
}

// The analyzer takes the capture's converted format as it is: a copy, since
// the capture reuses its buffer.
void AnalyzerSpeechRunner::copyAndYield(const PcmBuffer& buffer, const AnalyzerSink& sink) {
  const std::uint32_t n = buffer.frameLength();
  if (n == 0 || !platform::sameLayout(buffer.format(), sink.format)) return;
  const std::uint32_t capacity = std::max(n, speech::MicCapture::kConvertedFrames);
  auto out = sink.continuation->reusable(sink.format, capacity);
  if (!out) out = PcmBuffer::make(sink.format, capacity);
  if (!out) return;
  out->setFrameLength(n);
  const auto from = buffer.audioBufferList();
  const auto to = out->audioBufferList();
  for (std::size_t r = 0; r < from.size() && r < to.size(); ++r)
    if (from[r].data && to[r].data) std::memcpy(to[r].data, from[r].data, from[r].dataByteSize);
  sink.continuation->yield(std::move(out));
}

void AnalyzerSpeechRunner::captureConversionFailed(const std::string& message) {
  if (!convErrLogged.exchange(true))
    errLine("speech: analyzer input conversion failed (" + message + "); these buffers are not reaching recognition");
}

void AnalyzerSpeechRunner::clearBacklogLocked() { _backlog.release(); }

void AnalyzerSpeechRunner::releaseHeldLocked() {
  _held.release();
  _analyzerOrigin.reset();
}

std::uint64_t AnalyzerSpeechRunner::coveredBy(const std::optional<AudioRangeMs>& audio) {
  std::lock_guard<std::mutex> guard(sinkLock);
  if (!_analyzerOrigin) return 0;
  const std::uint64_t origin = *_analyzerOrigin;
  const std::uint64_t fed = std::max(_held.end(), origin);
  if (!audio) return fed;
  // Ranges are on the analyzer's time line, which starts at the origin; one
  // beyond what it was fed covers only what it was fed.
  const double rate = speech::MicCapture::convertedFormat().sampleRate;
  const double end = std::round(static_cast<double>(audio->a1) * rate / 1000.0);
  if (!(end > 0)) return origin;
  if (end >= static_cast<double>(fed - origin)) return fed;
  return origin + static_cast<std::uint64_t>(end);
}

// ---- Session, results and fail-over ----

void AnalyzerSpeechRunner::startSession() {
  const std::int64_t gen = ++sessionGeneration;
  lastVolatileText.clear();
  {
    // The first session keeps what was captured since the engine started.
    std::lock_guard<std::mutex> guard(sinkLock);
    if (_backlogGen != 0) clearBacklogLocked();
    _backlogGen = gen;
  }
  Weak weak = weak_from_this();
  dispatch::current().globalAsync([weak, gen] { sessionTask(weak, speech::MicCapture::convertedFormat(), gen); });
}

// Off the main queue; reads no field of the runner and reaches it only
// through steps posted to the main queue with the session's generation.
void AnalyzerSpeechRunner::sessionTask(Weak weak, AudioFormat tapFormat, std::int64_t gen) {
  if (weak.expired()) return;
  auto& analysis = platform::speechAnalysis();
  platform::TranscriberConfiguration configuration{kLocale, true, true, true};
  auto module = analysis.makeTranscriber(configuration);
  auto fail = [weak, gen](const platform::AnalyzerError& error) {
    postFailOver(weak, error.textualDescription(), gen, false);
  };
  analysis.bestAvailableAudioFormat({module}, [=](std::optional<AudioFormat> format) {
    dispatch::current().globalAsync([=] {
      if (!format) {
        fail({kErrorDomain, 1, "no compatible analyzer audio format"});
        return;
      }
      // None when the analyzer takes the capture's converted audio as it is.
      platform::AudioConverterPtr converter;
      if (!platform::sameLayout(tapFormat, *format)) {
        converter = platform::AudioConverter::make(tapFormat, *format);
        if (!converter) {
          fail({kErrorDomain, 2, "cannot convert the mic format to the analyzer format"});
          return;
        }
      }
      auto& a = platform::speechAnalysis();
      auto session = a.makeAnalyzer({module}, {platform::AnalyzerPriority::userInitiated,
                                               platform::ModelRetention::processLifetime});
      auto continuation = std::make_shared<platform::AnalyzerInputStream>();
      session->start(continuation, [=](std::optional<platform::AnalyzerError> error) {
        dispatch::current().globalAsync([=] {
          if (error) {
            fail(*error);
            return;
          }
          auto task = std::make_shared<ResultsTask>();
          dispatch::current().globalAsync([weak, results = module->results(), gen, task] {
            drainResults(weak, results, gen, task);
          });
          dispatch::mainQueue()->async([=] {
            if (auto self = weak.lock()) {
              self->installSession(gen, continuation, task, module, session, converter, *format);
            } else {
              continuation->finish();
              task->cancel();
            }
          });
        });
      });
    });
  });
}

// The results task: posts each result and goes on at once. The callback
// parked with the sequence holds it only weakly: the session's transcriber
// owns it, and a strong hold from inside would keep a sequence that never
// ends alive forever once the session is dropped.
void AnalyzerSpeechRunner::drainResults(Weak weak, std::shared_ptr<platform::TranscriptionResults> results,
                                        std::int64_t gen, ResultsTaskPtr task) {
  if (task->cancelled.load()) return;
  std::weak_ptr<platform::TranscriptionResults> weakResults = results;
  results->next([weak, weakResults, gen, task](platform::ResultEvent event) {
    dispatch::current().globalAsync([weak, weakResults, gen, task, event = std::move(event)] {
      if (task->cancelled.load()) return;
      auto live = weakResults.lock();
      if (!live) return;
      switch (event.kind) {
        case platform::ResultEvent::Kind::result: {
          auto audio = qlnAudioRangeMs(event.result.range);
          dispatch::mainQueue()->async([weak, gen, isFinal = event.result.isFinal, text = event.result.text, audio] {
            if (auto self = weak.lock()) self->resultStep(gen, isFinal, text, audio);
          });
          drainResults(weak, live, gen, task);
          return;
        }
        case platform::ResultEvent::Kind::end:
          postFailOver(weak, "results-ended", gen, true);
          return;
        case platform::ResultEvent::Kind::failure:
          postFailOver(weak, event.error.textualDescription(), gen, true);
          return;
      }
    });
  });
}

void AnalyzerSpeechRunner::postFailOver(Weak weak, std::string reason, std::int64_t gen, bool unlessStopping) {
  dispatch::mainQueue()->async([weak, reason = std::move(reason), gen, unlessStopping] {
    auto self = weak.lock();
    if (!self) return;
    if (self->settling && self->sessionGeneration == gen) {
      self->finishStop();
      return;
    }
    if (unlessStopping && (self->stopping.load() || self->sessionGeneration != gen)) return;
    self->failOver(reason, gen);
  });
}

void AnalyzerSpeechRunner::installSession(std::int64_t gen, platform::AnalyzerInputStreamPtr continuation,
                                          ResultsTaskPtr task, platform::SpeechTranscriberPtr transcriber_,
                                          platform::SpeechAnalyzerPtr analyzer_, platform::AudioConverterPtr converter,
                                          AudioFormat format) {
  if (stopping.load() || handedOver.load() || sessionGeneration != gen) {
    continuation->finish();
    task->cancel();
    return;
  }
  transcriber = std::move(transcriber_);
  analyzer = std::move(analyzer_);
  resultsTask = std::move(task);
  AnalyzerSink sink{std::move(converter), format, std::move(continuation)};

  // The backlog goes to the analyzer one buffer at a time, the lock held
  // only to take each out, so the tap thread (appending behind) never waits
  // for a conversion. The sink is set once the backlog is empty, under the
  // same lock: every backlog buffer reaches the analyzer before any later one.
  std::size_t flushed = 0;
  std::uint64_t flushedFrames = 0;
  platform::PcmBufferPtr slice;
  bool first = true;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(sinkLock);
      if (first) {
        // The analyzer's time line starts at the oldest backlog frame, or at
        // the next live one.
        const auto backlogged = static_cast<std::uint64_t>(_backlogGen == gen ? _backlog.frames() : 0);
        _analyzerOrigin = _held.end() - std::min(_held.end(), backlogged);
        first = false;
      }
      // The capture's converted buffers are at most kConvertedFrames long.
      if (_backlogGen == gen && !slice && _backlog.longestBuffer() > 0)
        slice = PcmBuffer::make(_backlog.format(),
                                std::max(_backlog.longestBuffer(), speech::MicCapture::kConvertedFrames));
      if (_backlogGen != gen || !slice || !_backlog.takeOldest(*slice)) {
        _sink = sink;
        _backlog.release();
        break;
      }
    }
    flushedFrames += slice->frameLength();
    ++flushed;
    convertAndYield(*slice, sink);
  }
  const double rate = speech::MicCapture::convertedFormat().sampleRate;
  const auto flushedMs = static_cast<std::uint64_t>(static_cast<double>(flushedFrames) / rate * 1000.0);
  writeLine("{\"ev\":\"start\",\"engine\":\"analyzer\"}");
  if (flushed > 0)
    errLine("speech: analyzer warm-up backlog flushed (" + std::to_string(flushed) + " buffers, " +
            std::to_string(flushedMs) + " ms)");
}

void AnalyzerSpeechRunner::resultStep(std::int64_t gen, bool isFinal, const std::string& text,
                                      const std::optional<AudioRangeMs>& audio) {
  if (sessionGeneration != gen) return;
  if (settling) {
    // Only what the analyzer settles counts once the person pressed Stop.
    if (isFinal) emitFinal(text, audio);
    else lastVolatileText = text;
    return;
  }
  if (stopping.load()) return;
  sawAnyResult.store(true);
  voicedSpeechMsAtLastResult.store(capture->voicedSpeechMs());
  resultGapFireRequested.store(false);
  if (isFinal) {
    // A blank final (audio in which the analyzer heard no words) settles
    // nothing: it can end after the onset of speech that its next segment
    // would have reached back for.
    if (!isBlank(text)) finalsCoverTo = std::max(finalsCoverTo, coveredBy(audio));
    emitFinal(text, audio);
    return;
  }
  volatileCoversTo = coveredBy(audio);
  lastVolatileText = text;
  if (partials) writeLine("{\"ev\":\"partial\",\"text\":" + jsonQuoted(text) + qlnAudioSuffix(audio) + "}");
}

void AnalyzerSpeechRunner::emitFinal(const std::string& text, const std::optional<AudioRangeMs>& audio) {
  lastVolatileText.clear();
  if (isBlank(text)) return;
  writeLine("{\"ev\":\"final\",\"text\":" + jsonQuoted(text) + qlnAudioSuffix(audio) + "}");
}

void AnalyzerSpeechRunner::failOver(const std::string& reason, std::int64_t gen) {
  if (stopping.load() || handedOver.load()) return;
  if (gen != sessionGeneration) return;
  // The hand-off replaces the driver's reference to this runner.
  auto keepAlive = shared_from_this();
  handedOver.store(true);
  {
    std::lock_guard<std::mutex> guard(sinkLock);
    clearBacklogLocked();
  }
  // The pending volatile text becomes a final below: its audio is covered.
  std::uint64_t coveredTo = finalsCoverTo;
  if (!isBlank(lastVolatileText)) coveredTo = std::max(coveredTo, volatileCoversTo);
  emitFinal(std::string(lastVolatileText), std::nullopt);
  writeLine("{\"ev\":\"error\",\"code\":" + jsonQuoted("analyzer") + "}");
  errLine("speech: engine=fallback reason=" + reason);
  teardown();
  // The capture stops first: the tap thread reads the recorder, and adds to
  // the held audio, until then.
  speech::WavRecorderPtr handed = capture->handOver();
  speech::HeldAudio held;
  {
    std::lock_guard<std::mutex> guard(sinkLock);
    held = _held.copyFrom(coveredTo);
    releaseHeldLocked();
  }
  if (!held.empty()) {
    const auto ms = static_cast<std::uint64_t>(static_cast<double>(held.size()) * 1000.0 /
                                               speech::MicCapture::convertedFormat().sampleRate);
    errLine("speech: the legacy engine takes the " + std::to_string(ms) + " ms the analyzer had not transcribed");
  }
  if (handOffToLegacy) handOffToLegacy(std::move(handed), std::move(held));
}

void AnalyzerSpeechRunner::teardown() {
  ++sessionGeneration;
  {
    std::lock_guard<std::mutex> guard(sinkLock);
    clearBacklogLocked();
  }
  std::optional<AnalyzerSink> sink;
  {
    std::lock_guard<std::mutex> guard(sinkLock);
    sink = std::move(_sink);
    _sink.reset();
  }
  if (sink) sink->continuation->finish();
  if (resultsTask) {
    resultsTask->cancel();
    resultsTask = nullptr;
  }
  analyzer = nullptr;
  transcriber = nullptr;
}

void AnalyzerSpeechRunner::stop() {
  if (settling) {
    finishStop();
    return;
  }
  stopping.store(true);
  capture->stopLines();
  // The capture's last converted audio still reaches the analyzer's input,
  // so its audio and the recording's end together.
  capture->stopCapture();
  {
    std::lock_guard<std::mutex> guard(sinkLock);
    releaseHeldLocked();
  }
  teardown();
  capture->stop();
}

void AnalyzerSpeechRunner::stopThen(std::function<void()> done) {
  if (stopping.exchange(true)) {
    // A second request joins the first, or finds it done.
    if (settling) {
      auto first = std::move(stopDone);
      stopDone = [first = std::move(first), done = std::move(done)] {
        if (first) first();
        done();
      };
    } else {
      done();
    }
    return;
  }
  capture->stopLines();
  // The capture stops first, so its last audio reaches the input before the
  // input ends.
  capture->stopCapture();
  std::optional<AnalyzerSink> sink;
  {
    std::lock_guard<std::mutex> guard(sinkLock);
    clearBacklogLocked();
    // No fail-over comes once stopping: nothing needs the held audio.
    releaseHeldLocked();
    sink = _sink;
  }
  if (!sink || !resultsTask) {
    // No session runs: nothing is left to settle.
    teardown();
    capture->stop();
    done();
    return;
  }
  settling = true;
  stopDone = std::move(done);
  // An ended input makes the analyzer decode its open segment and end its
  // results; the finals come through resultStep, the end through
  // postFailOver.
  sink->continuation->finish();
  Weak weak = weak_from_this();
  settleTimer = dispatch::current().asyncAfter(dispatch::mainQueue(), dispatch::secondsNs(kStopGraceSeconds), [weak] {
    if (auto self = weak.lock()) {
      if (self->settling) errLine("speech: the analyzer did not settle its last results in time; stopping");
      self->finishStop();
    }
  });
}

void AnalyzerSpeechRunner::finishStop() {
  if (!settling) return;
  settling = false;
  if (settleTimer) {
    settleTimer->cancel();
    settleTimer.reset();
  }
  // Text the analyzer showed but never settled is all the person gets.
  emitFinal(std::string(lastVolatileText), std::nullopt);
  teardown();
  capture->stop();
  auto done = std::move(stopDone);
  stopDone = nullptr;
  if (done) done();
}

// At a stall the pending volatile text is all the user will get.
void AnalyzerSpeechRunner::captureStalled() {
  emitFinal(std::string(lastVolatileText), std::nullopt);
  stop();
}

// ---- Early fail-over triggers ----

// On the tap thread, for each meter block; the main-queue steps re-check
// before they act.
void AnalyzerSpeechRunner::captureBlock(std::uint64_t voiced) {
  bool seen = sawAnyResult.load(std::memory_order_relaxed);
  if (!seen && !startupFireRequested && voiced >= startupVoicedMs) {
    startupFireRequested = true;
    Weak weak = weak_from_this();
    dispatch::mainQueue()->async([weak] {
      if (auto self = weak.lock()) self->startupStep();
    });
    seen = sawAnyResult.load(std::memory_order_relaxed);
  }
  if (seen && !resultGapFireRequested.load(std::memory_order_relaxed)) {
    const std::uint64_t atLast = voicedSpeechMsAtLastResult.load(std::memory_order_relaxed);
    if (voiced >= atLast && voiced - atLast >= resultGapVoicedMs) {
      resultGapFireRequested.store(true, std::memory_order_relaxed);
      Weak weak = weak_from_this();
      dispatch::mainQueue()->async([weak] {
        if (auto self = weak.lock()) self->resultGapStep();
      });
    }
  }
}

void AnalyzerSpeechRunner::startupStep() {
  if (stopping.load() || handedOver.load() || sawAnyResult.load()) return;
  failOver("startup-deadline", sessionGeneration);
}

void AnalyzerSpeechRunner::resultGapStep() {
  if (stopping.load() || handedOver.load() || !sawAnyResult.load()) return;
  failOver("result-gap", sessionGeneration);
}

}  // namespace qln
