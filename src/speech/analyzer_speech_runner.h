// The newer live transcriber of speech mode: feeds the microphone capture (a
// MicCapture: engine, watchdog, recording, meter) to an on-device speech
// analyzer session. While the session is being prepared the audio waits in a
// warm-up backlog (at most 30 s), flushed into the analyzer once it runs.
// When the analyzer fails, or stays silent while the user clearly speaks, the
// runner tears itself down and hands the open recording to the legacy engine,
// with the audio the analyzer's results had not yet covered (the newest 30 s
// at most), so that the person's words are transcribed all the same.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dispatch/dispatch.h"
#include "platform/audio_converter.h"
#include "platform/audio_format.h"
#include "platform/speech_analyzer.h"
#include "speech/held_audio.h"
#include "speech/mic_capture.h"
#include "speech/speech_listener.h"
#include "speech/warm_up_backlog.h"
#include "speech/wav_recorder.h"

namespace qln {

// Start and end of a result's audio in ms on the analyzer's time line.
struct AudioRangeMs {
  std::int64_t a0 = 0;
  std::int64_t a1 = 0;
  bool operator==(const AudioRangeMs&) const = default;
};

// None for a missing, empty, reversed or non-finite range; halves round away
// from zero.
std::optional<AudioRangeMs> qlnAudioRangeMs(const std::optional<platform::MediaTimeRange>& range);
// "" or ",\"a0\":A0,\"a1\":A1".
std::string qlnAudioSuffix(const std::optional<AudioRangeMs>& audio);

class AnalyzerSpeechRunner final : public SpeechListener,
                                   public speech::MicCapture::Client,
                                   public std::enable_shared_from_this<AnalyzerSpeechRunner> {
  struct Key {};

 public:
  // Receives the open recording (or none) when the analyzer gives up, and
  // the captured audio the analyzer had not transcribed (already in the
  // recording); called at most once, on the main queue, after the runner's
  // capture has stopped.
  using HandOff = std::function<void(speech::WavRecorderPtr, speech::HeldAudio)>;

  // Every callback the runner hands out holds it weakly, so it only exists
  // in a shared_ptr. Starts nothing.
  static std::shared_ptr<AnalyzerSpeechRunner> make(bool partials, std::optional<std::string> inputName,
                                                    std::optional<std::string> recordPath,
                                                    std::uint64_t startAnchor, bool voiceIsolation,
                                                    HandOff handOffToLegacy);

  // Engine start attempt 0. Main queue.
  void start() override;
  // Ends the session and capture, finalises the recording (writing the
  // recorded line). Main queue.
  void stop() override;
  // Stops the capture and ends the analyzer's input, then waits at most
  // kStopGraceSeconds for its results to end, writing the finals they hold
  // (and, if it never settles, the last volatile text as the final), before
  // the recording is finalised. Main queue.
  void stopThen(std::function<void()> done) override;

  // Voiced speech counted so far, in ms (for diagnostics and tests).
  std::uint64_t voicedSpeechMsSoFar() const { return capture->voicedSpeechMs(); }

  AnalyzerSpeechRunner(Key, bool partials, HandOff handOffToLegacy);
  ~AnalyzerSpeechRunner() override;
  AnalyzerSpeechRunner(const AnalyzerSpeechRunner&) = delete;
  AnalyzerSpeechRunner& operator=(const AnalyzerSpeechRunner&) = delete;

  static constexpr std::uint32_t kConversionHeadroomFrames = 1024;
  static constexpr double kStopGraceSeconds = 1.0;
  static constexpr const char* kErrorDomain = "qln.analyzer";
  static constexpr const char* kLocale = "en-US";

 private:
  // Where the capture's audio goes for one session. Copies share the
  // converter (none when the analyzer takes the capture's format as it is),
  // the format and the stream.
  struct AnalyzerSink {
    platform::AudioConverterPtr converter;
    platform::AudioFormat format;
    platform::AnalyzerInputStreamPtr continuation;
  };
  // The handle of a session's results task: cancelling stops its reading.
  struct ResultsTask {
    std::atomic<bool> cancelled{false};
    void cancel() { cancelled.store(true); }
  };
  using ResultsTaskPtr = std::shared_ptr<ResultsTask>;
  using Weak = std::weak_ptr<AnalyzerSpeechRunner>;

  // The capture's steps.
  void captureStarting(const platform::AudioFormat& format) override;
  void captureStarted(const platform::AudioFormat& format) override;
  void captureBuffer(const platform::PcmBuffer& buffer) override;
  void captureBlock(std::uint64_t voicedSpeechMs) override;
  void captureConversionFailed(const std::string& message) override;
  void captureStalled() override;

  // Warm-up backlog and conversion.
  void appendToBacklogLocked(const platform::PcmBuffer& buffer);
  void convertAndYield(const platform::PcmBuffer& buffer, const AnalyzerSink& sink);
  void copyAndYield(const platform::PcmBuffer& buffer, const AnalyzerSink& sink);
  void clearBacklogLocked();
  void releaseHeldLocked();
  // The held-audio position up to which a result with `audio` covers the
  // analyzer's input; a result without a range covers all it was fed.
  std::uint64_t coveredBy(const std::optional<AudioRangeMs>& audio);

  // Session, results and fail-over.
  void startSession();
  static void sessionTask(Weak weak, platform::AudioFormat tapFormat, std::int64_t gen);
  static void drainResults(Weak weak, std::shared_ptr<platform::TranscriptionResults> results, std::int64_t gen,
                           ResultsTaskPtr task);
  static void postFailOver(Weak weak, std::string reason, std::int64_t gen, bool unlessStopping);
  void installSession(std::int64_t gen, platform::AnalyzerInputStreamPtr continuation, ResultsTaskPtr task,
                      platform::SpeechTranscriberPtr transcriber, platform::SpeechAnalyzerPtr analyzer,
                      platform::AudioConverterPtr converter, platform::AudioFormat format);
  void resultStep(std::int64_t gen, bool isFinal, const std::string& text, const std::optional<AudioRangeMs>& audio);
  void emitFinal(const std::string& text, const std::optional<AudioRangeMs>& audio);
  void failOver(const std::string& reason, std::int64_t gen);
  void teardown();
  // The end of a graceful stop: at the results' end or at the bound.
  void finishStop();

  // The early fail-over triggers.
  void startupStep();
  void resultGapStep();

  // Made by make() once the runner can be handed to it weakly.
  std::shared_ptr<speech::MicCapture> capture;
  const bool partials;
  HandOff handOffToLegacy;
  std::atomic<bool> handedOver{false};
  std::atomic<bool> stopping{false};
  // A graceful stop is waiting for the analyzer's last results.
  bool settling = false;
  std::function<void()> stopDone;
  dispatch::CancellablePtr settleTimer;
  std::mutex sinkLock;
  std::optional<AnalyzerSink> _sink;  // guarded by sinkLock
  const double backlogSeconds = 30.0;
  speech::WarmUpBacklog _backlog;  // guarded by sinkLock
  std::int64_t _backlogGen = 0;    // guarded by sinkLock
  platform::SpeechAnalyzerPtr analyzer;
  platform::SpeechTranscriberPtr transcriber;
  ResultsTaskPtr resultsTask;
  std::string lastVolatileText;
  std::int64_t sessionGeneration = 0;
  std::atomic<bool> sawAnyResult{false};
  // Set by the tap thread (live) or the main queue (flush), never both at once.
  std::atomic<bool> convErrLogged{false};
  bool backlogAllocErrLogged = false;  // guarded by sinkLock
  // The newest audio captured, whether it went to the backlog or to the
  // session, and the held position of the first frame the session was given
  // (none before a session runs).
  speech::HeldAudioStore _held;                  // guarded by sinkLock
  std::optional<std::uint64_t> _analyzerOrigin;  // guarded by sinkLock
  // Held positions up to which the analyzer's results cover its input: its
  // finals, and the pending volatile text (which a fail-over publishes).
  std::uint64_t finalsCoverTo = 0;
  std::uint64_t volatileCoversTo = 0;
  // Voiced speech (counted by the capture) that makes a silent analyzer fail
  // over: before its first result, and since its last one.
  const std::uint64_t startupVoicedMs = 3000;
  bool startupFireRequested = false;  // the tap thread's alone
  const std::uint64_t resultGapVoicedMs = 15000;
  std::atomic<std::uint64_t> voicedSpeechMsAtLastResult{0};
  std::atomic<bool> resultGapFireRequested{false};
};

}  // namespace qln
