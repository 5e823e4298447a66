#include "speech/mic_capture.h"

#include <utility>

#include "output/output.h"
#include "process/exit.h"
#include "speech/input_device.h"

namespace qln::speech {

using output::errLine;
using output::jsonQuoted;
using output::writeLine;

namespace {

// Set while this thread runs a tap block: the block may hold the capture's
// last reference, and an engine must not be torn down from inside its own
// tap callback.
thread_local bool tlsInTapBlock = false;

struct TapBlockScope {
  TapBlockScope() : previous(tlsInTapBlock) { tlsInTapBlock = true; }
  ~TapBlockScope() { tlsInTapBlock = previous; }
  TapBlockScope(const TapBlockScope&) = delete;
  TapBlockScope& operator=(const TapBlockScope&) = delete;
  bool previous;
};

// Pins the named input (retried on every attempt: the device may appear
// later) and asks for voice processing; diagnostics on the first attempt only.
void applyInputChoices(platform::AudioEngine& engine, const std::optional<std::string>& inputName,
                       bool voiceIsolation, bool firstAttempt) {
  if (inputName) {
    if (auto device = qlnInputDeviceID(*inputName); device && engine.hasAudioUnit()) {
      std::int32_t status = engine.setInputDevice(*device);
      if (status != 0 && firstAttempt)
        errLine("speech: could not pin input '" + *inputName + "' (" + std::to_string(status) + "); using default");
    }
  }

  if (voiceIsolation) {
    std::string description;
    bool enabled = engine.setVoiceProcessingEnabled(true, description);
    if (firstAttempt) {
      if (enabled)
        errLine("speech: voice processing enabled (echo cancellation on the mic input)");
      else
        errLine("speech: voice processing could not be enabled (" + description + "); using the plain mic input");
    }
  } else if (firstAttempt) {
    errLine("speech: voice processing off (no --voice-isolation)");
  }
}

}  // namespace

std::shared_ptr<MicCapture> MicCapture::make(Settings settings, std::weak_ptr<Client> client,
                                             WavRecorderPtr recorder) {
  auto capture = std::make_shared<MicCapture>(Key{}, std::move(settings), std::move(client), std::move(recorder));
  // Queued meter lines check the stop flag and drop themselves once the
  // capture is gone: an aliasing pointer ties the flag to the capture.
  std::shared_ptr<const std::atomic<bool>> stopFlag(capture, &capture->linesStopped);
  capture->meter.emplace(AcousticMeter::Line::mic, capture->acousticCtrl, stopFlag, capture->settings.startAnchor);
  return capture;
}

MicCapture::MicCapture(Key, Settings settings_, std::weak_ptr<Client> client_, WavRecorderPtr recorder_)
    : settings(std::move(settings_)),
      client(std::move(client_)),
      engine(platform::makeAudioEngine()),
      recorder(std::move(recorder_)),
      acousticCtrl(dispatch::current().makeSerialQueue(settings.meterQueueLabel)) {}

MicCapture::~MicCapture() {
  if (!engine) return;
  if (tlsInTapBlock) {
    std::shared_ptr<platform::AudioEngine> orphan(std::move(engine));
    dispatch::mainQueue()->async([orphan] {
      orphan->stop();
      orphan->removeTap();
    });
    return;
  }
  engine->stop();
  engine->removeTap();
}

void MicCapture::start() { attemptEngineStart(0); }

void MicCapture::attemptEngineStart(std::int64_t attempt) {
  if (stopping.load()) return;
  const bool first = attempt == 0;

  applyInputChoices(*engine, settings.inputName, settings.voiceIsolation, first);

  const platform::AudioFormat format = engine->outputFormat();
  if (!(format.sampleRate > 0) || format.channelCount == 0) {
    failAttempt(attempt);
    return;
  }

  // No tap is installed here, so the tap thread cannot see these change. A
  // converter per start: the source may have changed format since the last.
  converter = platform::AudioConverter::make(format, convertedFormat());
  if (!converted) converted = platform::PcmBuffer::make(convertedFormat(), kConvertedFrames);
  if (!converter || !converted) {
    converter.reset();
    errLine("speech: cannot convert the mic format (" + std::to_string(format.sampleRate) + " Hz, " +
            std::to_string(format.channelCount) + " channels); the audio reaches neither recognition nor the recording");
  }

  if (settings.recordPath && !recorder) {
    recorder = WavRecorder::make(*settings.recordPath, convertedFormat());
    if (recorder)
      writeLine("{\"ev\":\"recording\",\"path\":" + jsonQuoted(*settings.recordPath) + "}");
    else
      errLine("speech: could not open recording file at " + *settings.recordPath + "; continuing without recording");
  }

  if (auto c = client.lock()) c->captureStarting(format);
  std::weak_ptr<MicCapture> weak = weak_from_this();
  engine->installTap(kTapBufferFrames, format, [weak, format](const platform::PcmBuffer& buffer, platform::AudioTime) {
    TapBlockScope scope;
    if (auto self = weak.lock()) self->tapBuffer(buffer, format.sampleRate);
  });

  engine->prepare();
  std::string startError;
  if (!engine->start(startError)) {
    engine->removeTap();
    failAttempt(attempt);
    return;
  }

  if (auto c = client.lock()) c->captureStarted(format);
  if (stopping.load()) return;

  lastBufferAtNs.store(dispatch::nowNs());
  const auto pollNs = dispatch::secondsNs(kStallPollSeconds);
  stallTimer = dispatch::current().makeTimer(dispatch::mainQueue(), pollNs, pollNs, [weak] {
    if (auto self = weak.lock()) self->checkTapStall();
  });

  // Reported only: if the change stops the buffers, the watchdog acts.
  configObserver = engine->addConfigurationChangeObserver([weak] {
    if (weak.expired()) return;
    errLine("speech: audio engine configuration change (device/route reconfigured); the stall watchdog decides");
    writeLine("{\"ev\":\"configChange\"}");
  });
}

void MicCapture::failAttempt(std::int64_t attempt) {
  if (attempt == 0) writeLine("{\"ev\":\"error\",\"code\":" + jsonQuoted("engineStart") + "}");
  errLine("speech: mic not ready (attempt " + std::to_string(attempt + 1) + ")");
  if (attempt + 1 >= kMaxStartAttempts) {
    // Giving up writes no recorded line, yet the recording (perhaps handed
    // over with audio in it) is left a valid file.
    if (recorder) {
      recorder->finalize();
      recorder.reset();
    }
    process::exitProcess(1);
  }
  std::weak_ptr<MicCapture> weak = weak_from_this();
  dispatch::current().asyncAfter(dispatch::mainQueue(), dispatch::secondsNs(kRetryDelaySeconds), [weak, attempt] {
    if (auto self = weak.lock()) self->attemptEngineStart(attempt + 1);
  });
}

platform::AudioFormat MicCapture::convertedFormat() { return *platform::AudioFormat::standard(16000, 1); }

// On the engine's audio thread: no output, no allocation of our own.
void MicCapture::tapBuffer(const platform::PcmBuffer& buffer, double sampleRate) {
  lastBufferAtNs.store(dispatch::nowNs(), std::memory_order_relaxed);
  auto c = client.lock();
  if (converter) {
    bool given = false;
    for (;;) {
      auto result = converter->convert(*converted, [&](std::uint32_t, platform::InputStatus& status) -> const platform::PcmBuffer* {
        if (given) {
          status = platform::InputStatus::noDataNow;
          return nullptr;
        }
        given = true;
        status = platform::InputStatus::haveData;
        return &buffer;
      });
      if (!result.ok()) {
        if (!convertErrorReported.exchange(true))
          dispatch::mainQueue()->async([weakClient = client, message = std::move(result.error)] {
            if (auto owner = weakClient.lock()) owner->captureConversionFailed(message);
          });
        break;
      }
      if (converted->frameLength() > 0) {
        if (c) c->captureBuffer(*converted);
        if (recorder) recorder->append(*converted);
      }
      // haveData: the output filled up and more may be waiting.
      if (result.status != platform::ConvertStatus::haveData) break;
    }
  }
  auto block = meter->measure(buffer, sampleRate);
  if (!block) return;
  countVoicedSpeech(*block);
  if (c) c->captureBlock(voicedMs.load(std::memory_order_relaxed));
  // The line is the meter's, voiced by the meter's own floor.
  meter->post(*block);
}

// Voiced speech for the analyzer's fail-over triggers, judged against a
// second, slower floor than the meter's, so that long speech does not raise
// it to the speech level. A run counts nothing until it lasted kMinRunMs,
// then all of it, so that clicks and coughs count nothing.
void MicCapture::countVoicedSpeech(const AcousticMeter::Block& block) {
  safetyFloor.update(block.rms);
  if (safetyFloor.isVoiced(block.rms)) safetyVoicedHangUntilMs = block.t + kVoicedHangMs;

  const std::uint64_t delta = lastBlockMs != 0 && block.t > lastBlockMs ? block.t - lastBlockMs : 0;
  lastBlockMs = block.t;
  if (block.t < safetyVoicedHangUntilMs) {
    currentRunMs += delta;
    if (currentRunCounted) {
      voicedMs.fetch_add(delta, std::memory_order_relaxed);
    } else if (currentRunMs >= kMinRunMs) {
      currentRunCounted = true;
      voicedMs.fetch_add(currentRunMs, std::memory_order_relaxed);
    }
  } else {
    currentRunMs = 0;
    currentRunCounted = false;
  }
}

void MicCapture::checkTapStall() {
  if (stopping.load()) return;
  const std::uint64_t now = dispatch::nowNs();
  const std::uint64_t last = lastBufferAtNs.load(std::memory_order_relaxed);
  const std::uint64_t age = now > last ? (now - last) / dispatch::kNsPerMs : 0;
  writeLine("{\"ev\":\"heartbeat\",\"bufferAgeMs\":" + std::to_string(age) + "}");
  if (age < static_cast<std::uint64_t>(kStallSeconds * 1000.0)) return;
  errLine("speech: tap stall (" + std::to_string(age) +
          "ms since the last buffer); finalizing the recording and exiting for a fresh launch");
  writeLine("{\"ev\":\"tapStall\",\"ageMs\":" + std::to_string(age) + "}");
  if (auto c = client.lock()) c->captureStalled();
  stop();
  process::exitProcess(2);
}

void MicCapture::stopCapture() {
  if (stopping.exchange(true)) return;
  if (stallTimer) {
    stallTimer->cancel();
    stallTimer.reset();
  }
  // A stopped capture has nothing to say about route changes.
  if (configObserver) {
    engine->removeObserver(*configObserver);
    configObserver.reset();
  }
  engine->stop();
  engine->removeTap();
  drainConverterTail();
}

void MicCapture::drainConverterTail() {
  if (!converter) return;
  auto c = client.lock();
  for (;;) {
    auto result = converter->convert(*converted, [](std::uint32_t, platform::InputStatus& status) -> const platform::PcmBuffer* {
      status = platform::InputStatus::endOfStream;
      return nullptr;
    });
    if (!result.ok() || converted->frameLength() == 0) break;
    if (c) c->captureBuffer(*converted);
    if (recorder) recorder->append(*converted);
  }
  converter.reset();
}

void MicCapture::stop() {
  linesStopped.store(true);
  stopCapture();
  if (recorder) {
    const std::uint64_t ms = recorder->finalize();
    recorder.reset();
    writeLine("{\"ev\":\"recorded\",\"ms\":" + std::to_string(ms) + "}");
  }
}

WavRecorderPtr MicCapture::handOver() {
  stopCapture();
  return std::move(recorder);
}

}  // namespace qln::speech
