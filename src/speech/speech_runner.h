// The legacy live transcriber of speech mode: transcribes the microphone
// capture through a chain of short recognition requests, rolled over every
// 8 s, restarted after most errors, and parked while system dictation is off.
// The capture itself (engine, watchdog, recording, meter) is a MicCapture.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dispatch/dispatch.h"
#include "platform/audio_format.h"
#include "platform/speech_recognizer.h"
#include "speech/held_audio.h"
#include "speech/mic_capture.h"
#include "speech/speech_listener.h"
#include "speech/wav_recorder.h"

namespace qln {

class SpeechRunner final : public SpeechListener,
                           public speech::MicCapture::Client,
                           public std::enable_shared_from_this<SpeechRunner> {
  struct Key {};

 public:
  // Every callback the runner hands out holds it weakly, so it only exists
  // in a shared_ptr. `existingRecorder` is an open recording to continue (the
  // analyzer's, on fail-over); it is used instead of opening `recordPath`.
  // `held` is audio captured before this runner (the analyzer's, on
  // fail-over, already in the recording): the first request is given it
  // before any live buffer, so it is transcribed first; the first rollover
  // comes that much later. Starts nothing.
  static std::shared_ptr<SpeechRunner> make(std::shared_ptr<platform::SpeechRecognizer> recognizer,
                                            bool partials, std::optional<std::string> inputName,
                                            std::optional<std::string> recordPath, std::uint64_t startAnchor,
                                            bool voiceIsolation,
                                            speech::WavRecorderPtr existingRecorder = nullptr,
                                            speech::HeldAudio held = {});

  // Engine start attempt 0. Main queue.
  void start() override;
  // Ends transcription and capture and finalises the recording (writing the
  // recorded line). Idempotent. Main queue.
  void stop() override;

  SpeechRunner(Key, std::shared_ptr<platform::SpeechRecognizer> recognizer, bool partials);
  ~SpeechRunner() override = default;
  SpeechRunner(const SpeechRunner&) = delete;
  SpeechRunner& operator=(const SpeechRunner&) = delete;

  static constexpr std::int64_t kMaxConsecutiveErrors = 5;
  static constexpr double kSimulatedErrorDelaySeconds = 0.3;

 private:
  // The capture's steps: the first request and the rollover once the engine
  // runs, each buffer into the current request, and a stop at a stall.
  void captureStarting(const platform::AudioFormat&) override {}
  void captureStarted(const platform::AudioFormat& format) override;
  void captureBuffer(const platform::PcmBuffer& buffer) override;
  void captureBlock(std::uint64_t) override {}
  void captureConversionFailed(const std::string& message) override;
  void captureStalled() override { stop(); }

  // Recognition.
  void startRequest();
  void resultStep(const std::optional<platform::RecognitionResult>& result,
                  const std::optional<platform::RecognitionError>& error, std::int64_t g);
  void emitFinal(std::string text, std::int64_t g);
  void handleError(const platform::RecognitionError& error, std::int64_t g);
  void parkForDictation(std::int64_t g);
  void scheduleDictationRetry();
  // Drops the task and the request the tap feeds.
  void dropRequest();
  // Gives the held audio to a request no other thread sees yet, and lets it go.
  void appendHeldAudio(platform::RecognitionRequest& request);

  std::shared_ptr<platform::SpeechRecognizer> recognizer;
  // Made by make() once the runner can be handed to it weakly.
  std::shared_ptr<speech::MicCapture> capture;
  const bool partials;
  std::mutex requestLock;
  platform::RecognitionRequestPtr _request;  // guarded by requestLock
  platform::RecognitionTaskPtr task;
  dispatch::CancellablePtr restartTimer;
  std::int64_t consecutiveErrors = 0;
  std::int64_t generation = 0;
  std::atomic<bool> stopping{false};
  bool recognitionParked = false;
  dispatch::CancellablePtr dictationRetryTimer;
  const double dictationRetrySeconds = 60.0;
  const double rolloverSeconds = 8.0;
  std::string lastPartialText;
  // Main queue only; empty once the first request has it.
  speech::HeldAudio heldAudio;
};

}  // namespace qln
