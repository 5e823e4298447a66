// The microphone half of speech mode, the same for both engines: the audio
// engine and its tap, the start attempts with their retries and diagnostics,
// the stall watchdog and its heartbeat, the recording, the acoustic meter and
// the count of voiced speech. A runner owns one and keeps only its
// recognition; it learns of the capture through MicCapture::Client.
//
// Each tap buffer is converted once, to kConvertedFormat, and that one buffer
// feeds both the recording and the runner; the meter measures the tap's own
// buffer. On the tap thread the capture allocates nothing of its own but the
// meter's one line per 100 ms, and writes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/dispatch.h"
#include "platform/audio_converter.h"
#include "platform/audio_engine.h"
#include "platform/audio_format.h"
#include "speech/acoustic_meter.h"
#include "speech/noise_floor.h"
#include "speech/wav_recorder.h"

namespace qln::speech {

class MicCapture final : public std::enable_shared_from_this<MicCapture> {
  struct Key {};

 public:
  // The runner's side. The capture holds it weakly.
  class Client {
   public:
    virtual ~Client() = default;
    // Main queue: an attempt is about to install the tap for `format`.
    virtual void captureStarting(const platform::AudioFormat& format) = 0;
    // Main queue: an attempt started the engine with the tap installed.
    virtual void captureStarted(const platform::AudioFormat& format) = 0;
    // Tap thread: the tap's audio converted to kConvertedFormat, before the
    // recording sees it; a tap buffer may come as several, or (while the
    // resampler fills its filter) as none. Valid only during the call.
    virtual void captureBuffer(const platform::PcmBuffer& buffer) = 0;
    // Main queue, once per capture: a tap buffer could not be converted
    // (the first of any); such buffers are lost to both.
    virtual void captureConversionFailed(const std::string& message) = 0;
    // Tap thread: a meter block was measured and counted; its line follows.
    virtual void captureBlock(std::uint64_t voicedSpeechMs) = 0;
    // Main queue: the buffers stopped. The runner says its last words and
    // stops (which stops the capture); the process then exits for a fresh
    // launch.
    virtual void captureStalled() = 0;
  };

  struct Settings {
    std::optional<std::string> inputName;
    std::optional<std::string> recordPath;
    std::uint64_t startAnchor = 0;
    bool voiceIsolation = false;
    std::string meterQueueLabel;
  };

  // `recorder` is an open recording to continue (handed over by the other
  // engine); it is used instead of opening `recordPath`. Starts nothing.
  static std::shared_ptr<MicCapture> make(Settings settings, std::weak_ptr<Client> client,
                                          WavRecorderPtr recorder = nullptr);

  // Engine start attempt 0. Main queue.
  void start();
  // Stops the engine, the tap, the watchdog and the route reports. The
  // recording stays open. Idempotent. Main queue.
  void stopCapture();
  // Drops the meter lines not yet written, from now on. Any thread.
  void stopLines() { linesStopped.store(true); }
  // Drops the meter lines not yet written, stopCapture, then finalises the
  // recording with its recorded line.
  void stop();
  // stopCapture, then gives up the open recording (or none) to its next
  // owner, without a line.
  WavRecorderPtr handOver();

  // Voiced speech counted so far, in ms: runs of at least kMinRunMs above
  // the slow safety floor.
  std::uint64_t voicedSpeechMs() const { return voicedMs.load(std::memory_order_relaxed); }

  MicCapture(Key, Settings settings, std::weak_ptr<Client> client, WavRecorderPtr recorder);
  ~MicCapture();
  MicCapture(const MicCapture&) = delete;
  MicCapture& operator=(const MicCapture&) = delete;

  static constexpr std::int64_t kMaxStartAttempts = 60;
  static constexpr double kRetryDelaySeconds = 2.0;
  static constexpr std::uint32_t kTapBufferFrames = 1024;
  static constexpr double kStallSeconds = 8.0;
  static constexpr double kStallPollSeconds = 5.0;
  static constexpr std::uint64_t kMinRunMs = 600;
  // What the recording and both recognisers take: 16 kHz mono float32.
  static platform::AudioFormat convertedFormat();
  // Frames of one converted buffer; a longer tap buffer comes as several.
  static constexpr std::uint32_t kConvertedFrames = 4096;

 private:
  void attemptEngineStart(std::int64_t attempt);
  void failAttempt(std::int64_t attempt);
  void tapBuffer(const platform::PcmBuffer& buffer, double sampleRate);
  void countVoicedSpeech(const AcousticMeter::Block& block);
  void checkTapStall();
  // Hands what the converter still holds to the recording; the tap is gone.
  void drainConverterTail();

  const Settings settings;
  const std::weak_ptr<Client> client;
  std::unique_ptr<platform::AudioEngine> engine;
  // Replaced only while no tap is installed, taken only after the engine
  // stopped: the tap thread never sees it change.
  WavRecorderPtr recorder;
  // Made per engine start for that start's format, before the tap is
  // installed; the tap thread's alone while it runs.
  platform::AudioConverterPtr converter;
  platform::PcmBufferPtr converted;
  std::atomic<bool> convertErrorReported{false};
  std::atomic<bool> stopping{false};
  // Read by the meter's emission queue: set by stop() alone, so the lines
  // measured before a hand-over are still written while the capture lives.
  std::atomic<bool> linesStopped{false};
  std::atomic<std::uint64_t> lastBufferAtNs{0};
  dispatch::CancellablePtr stallTimer;
  std::optional<platform::ObserverToken> configObserver;
  const dispatch::QueuePtr acousticCtrl;
  // Emplaced by make() once the stop flag can be handed to it weakly.
  std::optional<AcousticMeter> meter;

  // The tap thread's alone, like the meter.
  NoiseFloor safetyFloor{NoiseFloor::kSafetyRates};
  std::uint64_t safetyVoicedHangUntilMs = 0;
  std::uint64_t lastBlockMs = 0;
  std::uint64_t currentRunMs = 0;
  bool currentRunCounted = false;
  std::atomic<std::uint64_t> voicedMs{0};
  static constexpr std::uint64_t kVoicedHangMs = 200;
};

}  // namespace qln::speech
