// Cuts a 16 kHz mono stream into spoken segments for a recogniser that
// decodes whole segments rather than a stream. A voice-activity detector
// opens and closes each segment; a segment keeps a short stretch of audio
// from before the detector noticed the speech (it only says so once the
// speech has lasted a while, and the first word would be clipped), ends
// shortly after the last speech, and is cut at its quietest moment near a
// maximum length, so speech without pauses is still finalised regularly.
//
// Positions are sample counts since the first sample fed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace qln::platform::linux_backend::neural {

class VoiceActivity {
 public:
  virtual ~VoiceActivity() = default;
  // The detector consumes windows of this many samples.
  virtual std::size_t windowSamples() const = 0;
  // One window; whether speech is going on after it.
  virtual bool accept(const float* window) = 0;
};

// The energy (sum of squares) of each whole `frame`-sample frame of `audio`.
std::vector<double> frameEnergies(std::span<const float> audio, std::size_t frame);

// Where to cut `audio` so that no word is split: the offset of the middle of
// its quietest window of `framesPerWindow` frames of `frame` samples; none
// for audio shorter than a frame.
std::optional<std::size_t> quietestMoment(std::span<const float> audio, std::size_t frame,
                                          std::size_t framesPerWindow);

struct SegmenterSettings {
  double sampleRate = 16000;
  // Quiet input (a microphone far off or turned down) is raised towards
  // `quietPeak` before the detector and the model hear it, by at most
  // `maxRaiseDb`: speech 30 dB down loses the detector most of its onsets,
  // while the model, given it louder, hears it nearly as well as at an
  // ordinary level. Louder input is left as it is.
  float quietPeak = 0.25f;
  double maxRaiseDb = 30;
  // The gain follows the loudest recent sample: it falls at once for a
  // louder one, and rises again only after `raiseHoldSeconds` without one,
  // by `raiseDbPerSecond`, so the pauses between words are not raised.
  double raiseHoldSeconds = 2.0;
  double raiseDbPerSecond = 3.0;
  // Nor is the background (the quietest 32 ms of the last `noiseFloorSeconds`)
  // raised above `noiseCeiling` (RMS). Input that is quiet as a whole (speech
  // and room alike) is raised; a noisy room is not: raising its noise before
  // the speech took away the detector's contrast at every onset, and lost it
  // most of the fillers in noise.
  float noiseCeiling = 0.0025f;
  double noiseFloorSeconds = 5.0;
  // Audio kept before the detector's onset, beyond its own lag.
  // Longer reaches back (for a short filler and a hesitation before the
  // speech) cost the model more on the leading silence than they gain.
  double preRollSeconds = 0.3;
  // How long speech lasts before the detector reports it (its onset).
  double onsetLagSeconds = 0.15;
  // How long silence lasts before the detector reports the speech over.
  double releaseLagSeconds = 0.3;
  // Audio kept after the speech ends (word-final consonants are quiet).
  double tailSeconds = 0.15;
  // A segment closes at the first pause the detector reports, unless it is
  // shorter than `shortSegmentSeconds`: then it waits until the pause has
  // lasted `shortPauseSeconds` (from the end of the speech), and speech
  // heard again before that joins it. A phrase is decoded far better with
  // the words around it than alone.
  // A short segment decodes quickly, so the wait costs no latency overall.
  double shortSegmentSeconds = 2.5;
  double shortPauseSeconds = 0.65;
  // Less speech than this alone between pauses is most likely a filler
  // ("uh"), which the model keeps when decoded alone and tends to drop in
  // the middle of other words: it closes at the first pause.
  double loneSoundSeconds = 0.5;
  // Longest segment, and how far before it the cut may fall.
  double maxSegmentSeconds = 8.0;
  double cutSearchSeconds = 3.0;
};

// The gain that raises a whole stretch of audio as the settings above would,
// at once: its loudest sample to `quietPeak`, by at most `maxRaiseDb`; 1
// when it is loud enough already.
float raiseFor(std::span<const float> audio, const SegmenterSettings& settings);

// The gain stage above as the detector hears it, following the input: in
// place, one sample after another.
class QuietRaise {
 public:
  static constexpr std::size_t kWindow = 512;
  explicit QuietRaise(const SegmenterSettings& settings);
  void apply(std::span<float> samples);
  float gain() const;

 private:
  float target_;
  float floor_;        // the envelope that gives the largest gain
  float release_;      // the envelope's factor per sample once the hold is over
  std::int64_t hold_;  // samples
  float envelope_;
  std::int64_t held_ = 0;
  // The background: the RMS of recent whole windows; until one is heard,
  // nothing is raised.
  float noiseCeiling_;
  std::size_t windows_;
  std::deque<float> recent_;
  double sum_ = 0;
  std::size_t summed_ = 0;
  float backgroundGain_ = 1;
};

struct Segment {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::vector<float> audio;  // samples start..end
};

class SpeechSegmenter {
 public:
  SpeechSegmenter(VoiceActivity& activity, SegmenterSettings settings);

  // Feeds samples; every segment that closes is appended to `closed`.
  void feed(std::span<const float> samples, std::vector<Segment>& closed);
  // The input ended: an open segment closes where the input stops.
  void finish(std::vector<Segment>& closed);

  struct Span {
    std::int64_t start = 0;
    std::int64_t end = 0;
  };
  // The open segment up to the newest sample, if speech is going on.
  std::optional<Span> openSegment() const;
  // The open segment's audio before `to` has been dealt with: the segment
  // goes on from there (no later than the newest sample).
  void advanceOpenStart(std::int64_t to);
  // Audio still held, from..to (clamped to what is held).
  std::span<const float> audio(std::int64_t from, std::int64_t to) const;
  std::int64_t position() const { return position_; }
  // How far the detector has listened, and where the last stretch it took
  // for speech ended (0 before any).
  std::int64_t analysed() const { return windowsEnd_; }
  std::int64_t lastSpeech() const { return lastSpeech_; }
  const SegmenterSettings& settings() const { return settings_; }

 private:
  std::int64_t samples(double seconds) const;
  void onWindow(bool speech, std::vector<Segment>& closed);
  void close(std::int64_t end, std::vector<Segment>& closed);
  void closePausing(std::vector<Segment>& closed);
  std::int64_t quietestCut() const;
  void discardBefore(std::int64_t position);

  VoiceActivity& activity_;
  SegmenterSettings settings_;
  QuietRaise raise_;
  std::vector<float> raised_;   // the input, raised, for one feed
  std::vector<float> held_;     // audio from heldStart_ to position_
  std::int64_t heldStart_ = 0;
  std::int64_t position_ = 0;
  std::vector<float> window_;   // samples waiting for a full detector window
  std::int64_t windowsEnd_ = 0; // position after the last window the detector saw
  bool open_ = false;
  bool pausing_ = false;         // the detector let go; the segment waits for more
  std::int64_t speechEnd_ = 0;   // where the speech of a pausing segment ended
  std::int64_t speechStart_ = 0; // where the detector's onset puts the start of the speech
  std::int64_t openStart_ = 0;
  std::int64_t lastEnd_ = 0;    // where the previous segment ended
  std::int64_t lastSpeech_ = 0; // after the last window the detector took for speech
};

}  // namespace qln::platform::linux_backend::neural
