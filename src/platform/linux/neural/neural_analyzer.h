// The speech analyzer on Moonshine: one session per analyzer, on a thread of
// its own ("qln.neural") that reads the input stream, segments it by voice
// activity and decodes. A segment that closes is decoded at once and becomes
// a final; while a segment is open and the input has been caught up with,
// the segment so far is decoded again now and then and becomes a volatile
// result. One decode at a time, finals first; the producer never waits.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/neural/sherpa_models.h"
#include "platform/linux/neural/speech_segmenter.h"
#include "platform/speech_analyzer.h"

namespace qln::platform::linux_backend::neural {

inline constexpr const char* kAnalyzerDomain = "qln.neural.analyzer";

// When the open segment is decoded again: once it holds `firstSeconds` of
// audio, then whenever the audio new since the last decode reaches the
// larger of `everySeconds` and `growth` times the segment's length.
struct PartialCadence {
  double firstSeconds = 1.0;
  double everySeconds = 1.0;
  double growth = 0.0;
};

struct NeuralSettings {
  ModelFiles files;
  SileroActivity::Tuning activity;
  SegmenterSettings segments;
  PartialCadence partials;
  // A decode of audio cut mid-word can loop ("to consensus, to consensus,
  // ..."): no decode keeps more words than this many per second of audio
  // (plus two).
  double maxWordsPerSecond = 5.0;
  // Audio in which the detector heard no speech is answered with a blank
  // final once this much of it has been listened to: the analyzer is
  // working, it only heard nothing to write.
  double quietAnswerSeconds = 1.0;
};

NeuralSettings defaultSettings(const ModelFiles& files);

// Keeps at most `maxWords` words of `text`, trimmed of white space.
std::string boundWords(const std::string& text, std::size_t maxWords);

// A decode that lost its place can also repeat its last words to the end
// ("makes pie pie pie pie pie pie"): a word six or more times running, or a
// phrase of two to four words three or more times (six words at least), at
// the end of `text` is kept once. Fewer repeats are what people say ("the
// the", "word, word, word, word, word").
std::string cutRepeatingTail(const std::string& text);

// The words of one stretch of speech, as a final or a partial holds them: a
// sliver is not decoded, a long silent lead-in is left out, the words are
// bounded and a looping tail cut. None, with `error`, when decoding failed.
std::optional<std::string> decodeSpeech(MoonshineDecoder& decoder, const NeuralSettings& settings,
                                        std::span<const float> audio, std::string& error);

// The decoder, loaded on first use and kept for the life of the process.
class NeuralModels {
 public:
  explicit NeuralModels(NeuralSettings settings) : settings_(std::move(settings)) {}
  const NeuralSettings& settings() const { return settings_; }
  // Null, with `error`, when the model cannot be loaded; a failed load is
  // not tried again. Waits for a load under way.
  MoonshineDecoder* decoder(std::string& error);
  // Starts reading the model on a thread of its own, unless it was read or
  // is being read: reading takes seconds on a busy machine, better spent
  // while the microphone starts than after. The models must outlive it.
  void preload();
  // A load was tried and failed.
  bool failed();

 private:
  NeuralSettings settings_;
  std::mutex mutex_;  // held through the load
  // Read without the lock, so that asking never waits for a load.
  std::atomic<bool> started_{false};
  std::atomic<bool> failed_{false};
  bool tried_ = false;
  std::unique_ptr<MoonshineDecoder> decoder_;
  std::string error_;
};

class NeuralAnalysis final : public SpeechAnalysis {
 public:
  explicit NeuralAnalysis(NeuralModels& models) : models_(models) {}
  SpeechTranscriberPtr makeTranscriber(const TranscriberConfiguration& configuration) override;
  void bestAvailableAudioFormat(const std::vector<SpeechTranscriberPtr>& modules,
                                std::function<void(std::optional<AudioFormat>)> done) override;
  SpeechAnalyzerPtr makeAnalyzer(const std::vector<SpeechTranscriberPtr>& modules,
                                 const AnalyzerOptions& options) override;
  void installedLocales(std::function<void(std::vector<std::string>)> done) override;

  static AudioFormat analyzerFormat();

 private:
  NeuralModels& models_;
};

}  // namespace qln::platform::linux_backend::neural
