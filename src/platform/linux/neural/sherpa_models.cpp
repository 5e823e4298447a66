/*
 * Wraps sherpa-onnx's C API for two models: a Moonshine offline recogniser that turns one stretch
 * of 16 kHz audio into text, and a Silero detector that judges 512-sample windows as speech or
 * not. Each load fills a zeroed config, creates the native object inside guarded so that a thrown
 * exception becomes error text and a null result, and hands it to an owning class whose destructor
 * frees it. Decoding serialises its callers on a mutex and builds a fresh stream per call. accept
 * keeps the speech the detector holds bounded by resetting it, and covers the new onset with grace
 * windows.
 */
#include "platform/linux/neural/sherpa_models.h"

#include <sherpa-onnx/c-api/c-api.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string_view>
#include <unordered_set>

namespace qln::platform::linux_backend::neural {
namespace {

constexpr int kSampleRate = 16000;

// A function-local static, so the count exists before any load; it is raised only after a
// recogniser was created.
std::atomic<int>& loads() {
  static std::atomic<int> count{0};
  return count;
}

// On an exception the message goes to error and the result is value-initialised, a null pointer or
// nullopt; on success error is left as it was, so callers can tell a plain refusal by error still
// being empty.
template <class F>
auto guarded(F&& f, std::string& error) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown failure inside ONNX Runtime";
  }
  return {};
}

// Accepts a length that is a multiple of four, with at most two trailing '=' and every other
// character from the base64 alphabet. "QQ==" passes: padding 2, then 'Q' and 'Q' are checked.
// "====" fails, because only two '=' count as padding and index 0 is then checked as '='.
bool isBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  }
  return true;
}

}  // namespace

// Reads the whole file and walks it line by line. A final newline ends the loop without producing
// an empty line, but an empty line in the middle has no space and is reported. "QQ== 5" splits at
// 4 into the token "QQ==" and id 5.
std::string tokenTableFault(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot be read";
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return "cannot be read";
  std::unordered_set<std::int32_t> ids;
  std::size_t lineNumber = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    ++lineNumber;
    const std::string where = "line " + std::to_string(lineNumber);
    const std::size_t gap = line.find(' ');
    if (gap == std::string_view::npos || gap == 0) return where + " is not a token and an id";
    if (!isBase64(line.substr(0, gap))) return where + " has no base64 token";
    const std::string_view idText = line.substr(gap + 1);
    std::int32_t id = -1;
    // from_chars takes no leading space or '+', so a second space before the id, or any trailing
    // character, fails the check.
    auto [next, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    if (ec != std::errc() || next != idText.data() + idText.size() || idText.empty() || id < 0)
      return where + " has no id";
    if (!ids.insert(id).second) return where + " repeats id " + std::to_string(id);
  }
  if (ids.empty()) return "holds no tokens";
  return {};
}

std::unique_ptr<MoonshineDecoder> MoonshineDecoder::load(const ModelFiles& files, std::string& error) {
  // Checked here, not by sherpa-onnx, which would end the process.
  if (std::string fault = tokenTableFault(files.tokens); !fault.empty()) {
    error = "the token table " + files.tokens + " is damaged: " + fault;
    return nullptr;
  }
  SherpaOnnxOfflineRecognizerConfig c;
  // Zeroed first, so every field not set below is zero or null.
  std::memset(&c, 0, sizeof c);
  c.feat_config.sample_rate = kSampleRate;
  c.feat_config.feature_dim = 80;
  // These borrow the strings in files, which outlive the create call.
  c.model_config.moonshine.encoder = files.encoder.c_str();
  c.model_config.moonshine.merged_decoder = files.decoder.c_str();
  c.model_config.tokens = files.tokens.c_str();
  // A second ONNX Runtime thread nearly doubles the CPU for a tenth of a
  // second less latency.
  c.model_config.num_threads = 1;
  c.model_config.provider = "cpu";
  c.decoding_method = "greedy_search";
  const SherpaOnnxOfflineRecognizer* r =
      guarded([&]() -> const SherpaOnnxOfflineRecognizer* { return SherpaOnnxCreateOfflineRecognizer(&c); }, error);
  if (!r) {
    if (error.empty()) error = "sherpa-onnx refused the model configuration";
    return nullptr;
  }
  loads().fetch_add(1);
  return std::unique_ptr<MoonshineDecoder>(new MoonshineDecoder(r));
}

int MoonshineDecoder::loadsSoFar() { return loads().load(); }

MoonshineDecoder::~MoonshineDecoder() { SherpaOnnxDestroyOfflineRecognizer(recognizer_); }

std::optional<std::string> MoonshineDecoder::decode(std::span<const float> audio, std::string& error) {
  // One decoder can be shared, so decodes run one at a time.
  std::lock_guard<std::mutex> guard(mutex_);
  return guarded(
      [&]() -> std::optional<std::string> {
        const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(recognizer_);
        if (!stream) {
          error = "no decoding stream";
          return std::nullopt;
        }
        // Frees the result, then the stream, on every way out of the lambda, an exception
        // included.
        struct Release {
          const SherpaOnnxOfflineStream* s;
          const SherpaOnnxOfflineRecognizerResult* r = nullptr;
          ~Release() {
            if (r) SherpaOnnxDestroyOfflineRecognizerResult(r);
            SherpaOnnxDestroyOfflineStream(s);
          }
        } release{stream};
        SherpaOnnxAcceptWaveformOffline(stream, kSampleRate, audio.data(), static_cast<std::int32_t>(audio.size()));
        SherpaOnnxDecodeOfflineStream(recognizer_, stream);
        release.r = SherpaOnnxGetOfflineStreamResult(stream);
        if (!release.r) {
          error = "no result";
          return std::nullopt;
        }
        // A null text is taken as an empty transcript, not as a failure.
        return std::string(release.r->text ? release.r->text : "");
      },
      error);
}

std::unique_ptr<SileroActivity> SileroActivity::load(const std::string& model, const Tuning& tuning,
                                                     std::string& error) {
  SherpaOnnxVadModelConfig c;
  std::memset(&c, 0, sizeof c);
  c.silero_vad.model = model.c_str();
  c.silero_vad.threshold = tuning.threshold;
  c.silero_vad.min_silence_duration = tuning.minSilenceSeconds;
  c.silero_vad.min_speech_duration = tuning.minSpeechSeconds;
  c.silero_vad.window_size = 512;
  // The segmenter cuts long speech itself, well before this.
  c.silero_vad.max_speech_duration = 30.0f;
  c.sample_rate = kSampleRate;
  c.num_threads = 1;
  c.provider = "cpu";
  const SherpaOnnxVoiceActivityDetector* d = guarded(
      [&]() -> const SherpaOnnxVoiceActivityDetector* { return SherpaOnnxCreateVoiceActivityDetector(&c, 60.0f); },
      error);
  if (!d) {
    if (error.empty()) error = "sherpa-onnx refused the voice-activity model";
    return nullptr;
  }
  auto activity = std::unique_ptr<SileroActivity>(new SileroActivity(d));
  // The onset after a fresh start, and the model's own settling in (quiet
  // speech takes it most of a second).
  activity->graceAfterReset_ =
      static_cast<int>(std::ceil((tuning.minSpeechSeconds + 0.75f) * kSampleRate / 512.0f));
  return activity;
}

SileroActivity::~SileroActivity() { SherpaOnnxDestroyVoiceActivityDetector(detector_); }

bool SileroActivity::accept(const float* window) {
  SherpaOnnxVoiceActivityDetectorAcceptWaveform(detector_, window, static_cast<std::int32_t>(windowSamples()));
  bool speech = SherpaOnnxVoiceActivityDetectorDetected(detector_) != 0;
  // The detector holds all the speech it is hearing, unbounded while the
  // speech lasts (and writes its own complaint on standard error when that
  // overflows). The segmenter keeps its own audio, so after 20 s of speech
  // without a pause the detector starts afresh; it needs its
  // onset again to hear speech, and until then the speech it was hearing is
  // taken to go on.
  if (speech) {
    // Hearing speech ends any grace still running.
    graceWindows_ = 0;
    heldSpeech_ += windowSamples();
    // kMaxHeldSpeech is 320000 samples, which is 625 windows of 512.
    if (heldSpeech_ >= kMaxHeldSpeech) {
      SherpaOnnxVoiceActivityDetectorReset(detector_);
      heldSpeech_ = 0;
      graceWindows_ = graceAfterReset_;
    }
  } else {
    // A pause empties the detector's held speech, so the count starts again.
    heldSpeech_ = 0;
    if (graceWindows_ > 0) {
      --graceWindows_;
      speech = true;
    }
  }
  // Its copies of finished segments would only pile up.
  while (!SherpaOnnxVoiceActivityDetectorEmpty(detector_)) SherpaOnnxVoiceActivityDetectorPop(detector_);
  return speech;
}

}  // namespace qln::platform::linux_backend::neural
