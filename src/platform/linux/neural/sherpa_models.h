// Moonshine and Silero through sherpa-onnx's C API. A broken model file makes
// ONNX Runtime throw through that API; every call that can is caught here and
// becomes an error text, never an end of the process.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/linux/neural/speech_segmenter.h"
#include "platform/linux/neural_files.h"

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxVoiceActivityDetector;

namespace qln::platform::linux_backend::neural {

// What is wrong with the token table at `path`, empty when nothing is: every
// line a base64 token and a decimal id, each id once. sherpa-onnx ends the
// whole process on a table it cannot parse, so load() checks it first.
std::string tokenTableFault(const std::string& path);

// One Moonshine recogniser (encoder, merged decoder, token table).
class MoonshineDecoder {
 public:
  static std::unique_ptr<MoonshineDecoder> load(const ModelFiles& files, std::string& error);
  ~MoonshineDecoder();
  MoonshineDecoder(const MoonshineDecoder&) = delete;
  MoonshineDecoder& operator=(const MoonshineDecoder&) = delete;

  // The text of one stretch of 16 kHz mono audio, as the model writes it;
  // none, with `error` set, when the decode failed.
  std::optional<std::string> decode(std::span<const float> audio, std::string& error);

  // Models loaded in this process so far: each holds hundreds of megabytes,
  // so the analyzer and the legacy recogniser share one.
  static int loadsSoFar();

 private:
  explicit MoonshineDecoder(const SherpaOnnxOfflineRecognizer* r) : recognizer_(r) {}
  const SherpaOnnxOfflineRecognizer* recognizer_;
  std::mutex mutex_;
};

// Silero VAD v5 as the segmenter's voice activity.
class SileroActivity final : public VoiceActivity {
 public:
  struct Tuning {
    float threshold = 0.5f;
    float minSilenceSeconds = 0.3f;
    // A filler ("uh") often lasts 0.15-0.25 s: a longer onset never hears it
    // at all. A shorter one starts segments on bursts of noise.
    float minSpeechSeconds = 0.15f;
  };
  static std::unique_ptr<SileroActivity> load(const std::string& model, const Tuning& tuning, std::string& error);
  ~SileroActivity() override;
  SileroActivity(const SileroActivity&) = delete;
  SileroActivity& operator=(const SileroActivity&) = delete;

  std::size_t windowSamples() const override { return 512; }
  bool accept(const float* window) override;

 private:
  explicit SileroActivity(const SherpaOnnxVoiceActivityDetector* d) : detector_(d) {}
  static constexpr std::size_t kMaxHeldSpeech = 20 * 16000;
  const SherpaOnnxVoiceActivityDetector* detector_;
  std::size_t heldSpeech_ = 0;
  int graceAfterReset_ = 0;
  int graceWindows_ = 0;
};

}  // namespace qln::platform::linux_backend::neural
