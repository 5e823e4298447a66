/*
 * Runs legacy recognition over microphone capture: each buffer the capture delivers is appended to
 * the current request, whose results come back on the main queue. Every request carries a
 * generation, and any callback, timer or error from an older one is dropped. A rollover timer
 * turns the last partial into a final and starts a fresh request. Benign errors do the same
 * silently, dictation-off errors park recognition and retry later, and repeated other errors stop
 * the runner and exit. Audio held back by another engine goes into the first request before the
 * capture thread can append.
 */
#include "speech/speech_runner.h"

#include <algorithm>
#include <utility>

#include "globals.h"
#include "output/output.h"
#include "process/exit.h"
#include "text/unicode_text.h"

namespace qln {

using output::errLine;
using output::jsonQuoted;
using output::writeLine;
using platform::RecognitionError;
using platform::RecognitionResult;

namespace {

// Only the simulated dictation-off path uses these; handleError matches code 201 alone, whatever
// the domain.
constexpr const char* kDictationErrorDomain = "kAFAssistantErrorDomain";
constexpr std::int64_t kDictationOffCode = 201;

}  // namespace

std::shared_ptr<SpeechRunner> SpeechRunner::make(std::shared_ptr<platform::SpeechRecognizer> recognizer,
                                                 bool partials, std::optional<std::string> inputName,
                                                 std::optional<std::string> recordPath, std::uint64_t startAnchor,
                                                 bool voiceIsolation, speech::WavRecorderPtr existingRecorder,
                                                 speech::HeldAudio held) {
  auto runner = std::make_shared<SpeechRunner>(Key{}, std::move(recognizer), partials);
  runner->heldAudio = std::move(held);
  runner->capture = speech::MicCapture::make(
      {std::move(inputName), std::move(recordPath), startAnchor, voiceIsolation, "qln.mic.acoustic"},
      std::static_pointer_cast<speech::MicCapture::Client>(runner), std::move(existingRecorder));
  return runner;
}

SpeechRunner::SpeechRunner(Key, std::shared_ptr<platform::SpeechRecognizer> recognizer_, bool partials_)
    : recognizer(std::move(recognizer_)), partials(partials_) {}

void SpeechRunner::start() { capture->start(); }

void SpeechRunner::captureStarted(const platform::AudioFormat&) {
  // The first request holds the held audio as well as its 8 s of live audio:
  // rolled over at 8 s, it would lose the words not yet decoded.
  const double heldSeconds =
      static_cast<double>(heldAudio.size()) / speech::MicCapture::convertedFormat().sampleRate;
  startRequest();
  std::weak_ptr<SpeechRunner> weak = weak_from_this();
  const auto rolloverNs = dispatch::secondsNs(rolloverSeconds);
  const auto firstNs = dispatch::secondsNs(rolloverSeconds + heldSeconds);
  // Fires first after firstNs, then every rolloverSeconds; while parked the rollover is skipped.
  restartTimer = dispatch::current().makeTimer(dispatch::mainQueue(), firstNs, rolloverNs, [weak] {
    auto self = weak.lock();
    if (!self || self->stopping.load() || self->recognitionParked) return;
    self->emitFinal(self->lastPartialText, self->generation);
  });
}

void SpeechRunner::captureConversionFailed(const std::string& message) {
  errLine("speech: mic conversion failed (" + message + "); these buffers are not reaching recognition or the recording");
}

// On the engine's audio thread: requestLock held only to copy the slot.
void SpeechRunner::captureBuffer(const platform::PcmBuffer& buffer) {
  platform::RecognitionRequestPtr request;
  {
    std::lock_guard<std::mutex> guard(requestLock);
    request = _request;
  }
  if (request) request->append(buffer);
}

void SpeechRunner::stop() {
  // exchange lets only the first call do the work.
  if (stopping.exchange(true)) return;
  // Once stopping, queued meter lines are dropped: none is written during it.
  capture->stopLines();

  for (auto* timer : {&restartTimer, &dictationRetryTimer}) {
    if (*timer) (*timer)->cancel();
    timer->reset();
  }

  platform::RecognitionRequestPtr request;
  {
    std::lock_guard<std::mutex> guard(requestLock);
    request = _request;
  }
  // Audio is ended before the task is cancelled and the slot emptied.
  if (request) request->endAudio();
  dropRequest();
  // Stopped before any request had it: nothing will.
  speech::HeldAudio{}.swap(heldAudio);

  capture->stop();
}

// ---- Recognition ----

void SpeechRunner::startRequest() {
  // Callbacks capture g; anything still carrying an older value is ignored.
  const std::int64_t g = ++generation;
  lastPartialText.clear();

  auto request = recognizer->makeRequest();
  request->setShouldReportPartialResults(true);
  if (recognizer->supportsOnDeviceRecognition()) request->setRequiresOnDeviceRecognition(true);
  // Before the capture thread can see the request: the held audio goes in
  // first, and the request never has two threads appending at once.
  if (!heldAudio.empty()) appendHeldAudio(*request);
  {
    std::lock_guard<std::mutex> guard(requestLock);
    _request = request;
  }
  writeLine("{\"ev\":\"start\",\"engine\":\"legacy\"}");

  std::weak_ptr<SpeechRunner> weak = weak_from_this();
  // Simulation: no task is started, and after the delay a dictation-off error arrives for this
  // generation.
  if (globals::simDictationOff) {
    dispatch::current().asyncAfter(
        dispatch::mainQueue(), dispatch::secondsNs(kSimulatedErrorDelaySeconds), [weak, g] {
          auto self = weak.lock();
          if (!self || g != self->generation || self->stopping.load()) return;
          self->handleError(RecognitionError{kDictationErrorDomain, kDictationOffCode}, g);
        });
    return;
  }

  task = recognizer->startTask(
      request, [weak, g](std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
        dispatch::mainQueue()->async([weak, g, result = std::move(result), error = std::move(error)] {
          if (auto self = weak.lock()) self->resultStep(result, error, g);
        });
      });
}

void SpeechRunner::resultStep(const std::optional<RecognitionResult>& result,
                              const std::optional<RecognitionError>& error, std::int64_t g) {
  if (g != generation || stopping.load()) return;
  if (result) {
    // Any result shows that the recogniser works again.
    recognitionParked = false;
    if (result->isFinal) {
      // The error count resets only on a final result, not on partials.
      consecutiveErrors = 0;
      emitFinal(result->formattedString, g);
    } else {
      lastPartialText = result->formattedString;
      if (partials) writeLine("{\"ev\":\"partial\",\"text\":" + jsonQuoted(lastPartialText) + "}");
    }
  }
  // An error in the same callback is handled after its result.
  if (error) handleError(*error, g);
}

void SpeechRunner::emitFinal(std::string text, std::int64_t g) {
  if (g != generation || stopping.load()) return;
  // Whitespace-only text publishes nothing; the request may still restart.
  if (!text::trimWhitespaceAndNewlines(text).empty())
    writeLine("{\"ev\":\"final\",\"text\":" + jsonQuoted(text) + "}");
  // On probation a result publishes but does not restart.
  if (g != generation || stopping.load() || recognitionParked) return;
  // Dropping and restarting gives the new request a new generation, so late results of the old one
  // are ignored.
  dropRequest();
  startRequest();
}

void SpeechRunner::handleError(const RecognitionError& error, std::int64_t g) {
  if (stopping.load() || g != generation) return;
  const std::string code = std::to_string(error.code);
  // Codes are compared as decimal strings.
  if (code == "1110" || code == "301") {
    // No speech, or the request was cancelled: restart without a word.
    recognitionParked = false;
  } else if (code == "201") {
    parkForDictation(g);
    return;
  } else {
    recognitionParked = false;
    writeLine("{\"ev\":\"error\",\"code\":" + jsonQuoted(code) + "}");
    ++consecutiveErrors;
    // kMaxConsecutiveErrors such errors with no final in between stop the runner and exit with
    // status 1.
    if (consecutiveErrors >= kMaxConsecutiveErrors) {
      errLine("speech: giving up after " + std::to_string(consecutiveErrors) + " consecutive errors");
      stop();
      process::exitProcess(1);
    }
  }
  // Benign and counted errors end the same way: the last partial is published as a final and the
  // request restarts.
  emitFinal(lastPartialText, g);
}

void SpeechRunner::parkForDictation(std::int64_t g) {
  if (g != generation || stopping.load()) return;
  writeLine("{\"ev\":\"error\",\"code\":" + jsonQuoted("201") + "}");
  // The bumped generation cuts off the old request's callbacks, and the flag stays set through the
  // retry until a result or another error clears it.
  recognitionParked = true;
  ++generation;
  dropRequest();
  scheduleDictationRetry();
}

void SpeechRunner::scheduleDictationRetry() {
  // A second park replaces the pending retry rather than adding one.
  if (dictationRetryTimer) dictationRetryTimer->cancel();
  std::weak_ptr<SpeechRunner> weak = weak_from_this();
  dictationRetryTimer = dispatch::current().makeTimer(
      dispatch::mainQueue(), dispatch::secondsNs(dictationRetrySeconds), 0, [weak] {
        auto self = weak.lock();
        if (!self || self->stopping.load()) return;
        self->dictationRetryTimer.reset();
        // A retry that fails the same way parks again and schedules the next retry.
        self->startRequest();
      });
}

void SpeechRunner::appendHeldAudio(platform::RecognitionRequest& request) {
  // In pieces no longer than the capture's own buffers, as a request expects.
  const auto format = speech::MicCapture::convertedFormat();
  auto piece = platform::PcmBuffer::make(format, speech::MicCapture::kConvertedFrames);
  if (piece) {
    // For example, 2.5 pieces' worth of held audio becomes three appends, the last one half full.
    for (std::size_t at = 0; at < heldAudio.size(); at += speech::MicCapture::kConvertedFrames) {
      const auto n = static_cast<std::uint32_t>(
          std::min<std::size_t>(speech::MicCapture::kConvertedFrames, heldAudio.size() - at));
      // Held audio fills channel 0 only.
      std::copy_n(heldAudio.begin() + static_cast<std::ptrdiff_t>(at), n, piece->floatChannelData()[0]);
      piece->setFrameLength(n);
      request.append(*piece);
    }
  }
  // Emptied even if no piece buffer could be made, so it is never appended twice.
  speech::HeldAudio{}.swap(heldAudio);
}

void SpeechRunner::dropRequest() {
  if (task) {
    task->cancel();
    task.reset();
  }
  platform::RecognitionRequestPtr old;
  {
    std::lock_guard<std::mutex> guard(requestLock);
    // `old` outlives the lock, so the request is released only after the lock is dropped.
    old = std::move(_request);
  }
}

}  // namespace qln
