#include "platform/linux/neural/speech_segmenter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qln::platform::linux_backend::neural {

std::vector<double> frameEnergies(std::span<const float> audio, std::size_t frame) {
  std::vector<double> energy;
  energy.reserve(audio.size() / frame);
  for (std::size_t at = 0; at + frame <= audio.size(); at += frame) {
    double e = 0;
    for (std::size_t i = at; i < at + frame; ++i) e += static_cast<double>(audio[i]) * audio[i];
    energy.push_back(e);
  }
  return energy;
}

// Quietness is the mean of the log energy of a window's frames. Between
// words, even without a pause, the sound stays low for longer than inside
// one: the silence of a stop consonant lasts a few tens of milliseconds
// between loud vowels. A plain sum of energy, ruled by the vowels, would
// take such a stop for the quietest place, and split the word.
std::optional<std::size_t> quietestMoment(std::span<const float> audio, std::size_t frame,
                                          std::size_t framesPerWindow) {
  std::vector<double> level = frameEnergies(audio, frame);
  if (level.empty()) return std::nullopt;
  for (double& l : level) l = std::log10(l / static_cast<double>(frame) + 1e-10);
  // 50 dB under the loudest is quiet alike: a long quiet stretch beats a
  // short silence cut into speech.
  const double floorLevel = *std::max_element(level.begin(), level.end()) - 5.0;
  for (double& l : level) l = std::max(l, floorLevel);
  const std::size_t span = std::min(framesPerWindow, level.size());
  // Of equally quiet windows in a row, the middle one: the middle of a
  // silence. Of equally quiet runs, the later.
  double best = std::numeric_limits<double>::infinity();
  std::size_t runFirst = 0, runLast = 0;
  double sum = 0;
  for (std::size_t i = 0; i < level.size(); ++i) {
    sum += level[i];
    if (i >= span) sum -= level[i - span];
    if (i + 1 < span) continue;
    const std::size_t w = i + 1 - span;
    if (sum < best - 1e-6) {
      best = sum;
      runFirst = runLast = w;
    } else if (sum <= best + 1e-6) {
      if (w != runLast + 1) runFirst = w;
      runLast = w;
    }
  }
  return (runFirst + runLast) / 2 * frame + span * frame / 2;
}

float raiseFor(std::span<const float> audio, const SegmenterSettings& s) {
  float peak = 0;
  for (float x : audio) peak = std::max(peak, std::abs(x));
  const float most = static_cast<float>(std::pow(10.0, std::max(0.0, s.maxRaiseDb) / 20));
  return peak > 0 ? std::clamp(s.quietPeak / peak, 1.0f, most) : 1.0f;
}

QuietRaise::QuietRaise(const SegmenterSettings& s)
    : target_(s.quietPeak),
      floor_(static_cast<float>(s.quietPeak * std::pow(10.0, -std::max(0.0, s.maxRaiseDb) / 20))),
      release_(static_cast<float>(std::pow(10.0, -s.raiseDbPerSecond / 20 / s.sampleRate))),
      hold_(static_cast<std::int64_t>(s.raiseHoldSeconds * s.sampleRate)),
      // The first sound sets the gain: a quiet start is raised at once.
      envelope_(floor_),
      noiseCeiling_(s.noiseCeiling),
      windows_(std::max<std::size_t>(1, static_cast<std::size_t>(s.noiseFloorSeconds * s.sampleRate) / kWindow)) {}

float QuietRaise::gain() const { return std::max(1.0f, std::min(target_ / envelope_, backgroundGain_)); }

void QuietRaise::apply(std::span<float> samples) {
  for (float& x : samples) {
    const float a = std::abs(x);
    if (a >= envelope_) {
      // Never beyond the target: the gain falls with the very sample that
      // is louder.
      envelope_ = a;
      held_ = hold_;
    } else if (held_ > 0) {
      --held_;
    } else {
      envelope_ = std::max(floor_, envelope_ * release_);
    }
    sum_ += static_cast<double>(x) * x;
    if (++summed_ == kWindow) {
      const auto rms = static_cast<float>(std::sqrt(sum_ / kWindow));
      sum_ = 0;
      summed_ = 0;
      // Exact silence (a source not yet running, a muted one) is no room.
      if (rms > 1e-6f) {
        recent_.push_back(rms);
        if (recent_.size() > windows_) recent_.pop_front();
        backgroundGain_ = noiseCeiling_ / *std::min_element(recent_.begin(), recent_.end());
      }
    }
    x *= gain();
  }
}

SpeechSegmenter::SpeechSegmenter(VoiceActivity& activity, SegmenterSettings settings)
    : activity_(activity), settings_(settings), raise_(settings_) {
  window_.reserve(activity_.windowSamples());
}

std::int64_t SpeechSegmenter::samples(double seconds) const {
  return static_cast<std::int64_t>(std::llround(seconds * settings_.sampleRate));
}

void SpeechSegmenter::feed(std::span<const float> input, std::vector<Segment>& closed) {
  const std::size_t w = activity_.windowSamples();
  held_.insert(held_.end(), input.begin(), input.end());
  position_ += static_cast<std::int64_t>(input.size());
  // The detector hears the input raised; the segments hold it as it came,
  // and the model is given each stretch raised by one gain (raiseFor), so its
  // noise and its speech keep their levels against each other.
  raised_.assign(input.begin(), input.end());
  raise_.apply(raised_);
  for (float s : raised_) {
    window_.push_back(s);
    if (window_.size() < w) continue;
    windowsEnd_ += static_cast<std::int64_t>(w);
    const bool speech = activity_.accept(window_.data());
    window_.clear();
    onWindow(speech, closed);
  }
  // Without a segment only the stretch a future onset reaches back to is
  // worth keeping.
  const std::int64_t reach = samples(settings_.preRollSeconds + settings_.onsetLagSeconds) +
                             static_cast<std::int64_t>(w) * 2;
  discardBefore(open_ ? openStart_ : std::max(lastEnd_, position_ - reach));
}

void SpeechSegmenter::onWindow(bool speech, std::vector<Segment>& closed) {
  const std::int64_t now = windowsEnd_;
  if (speech) lastSpeech_ = now;
  if (!open_ && speech) {
    const std::int64_t back = samples(settings_.onsetLagSeconds + settings_.preRollSeconds) +
                              static_cast<std::int64_t>(activity_.windowSamples());
    openStart_ = std::max({now - back, lastEnd_, heldStart_, std::int64_t{0}});
    speechStart_ = std::max(openStart_, now - samples(settings_.onsetLagSeconds));
    open_ = true;
  } else if (open_ && speech) {
    pausing_ = false;
  } else if (open_ && !speech) {
    if (!pausing_) {
      pausing_ = true;
      speechEnd_ = std::max(openStart_ + 1, now - samples(settings_.releaseLagSeconds));
    }
    // Measured from the detector's onset: the pre-roll is not speech.
    const std::int64_t spoken = speechEnd_ - speechStart_;
    const bool shortOne =
        spoken < samples(settings_.shortSegmentSeconds) && spoken >= samples(settings_.loneSoundSeconds);
    if (!shortOne || now - speechEnd_ >= samples(settings_.shortPauseSeconds)) closePausing(closed);
  }
  if (open_ && now - openStart_ >= samples(settings_.maxSegmentSeconds)) {
    const std::int64_t cut = quietestCut();
    close(cut, closed);
    openStart_ = cut;
  }
}

void SpeechSegmenter::closePausing(std::vector<Segment>& closed) {
  close(std::clamp(speechEnd_ + samples(settings_.tailSeconds), openStart_ + 1, windowsEnd_), closed);
  open_ = false;
  pausing_ = false;
}

void SpeechSegmenter::close(std::int64_t end, std::vector<Segment>& closed) {
  Segment s;
  s.start = openStart_;
  s.end = end;
  auto a = audio(s.start, s.end);
  s.audio.assign(a.begin(), a.end());
  closed.push_back(std::move(s));
  lastEnd_ = end;
}

// Where a segment that reached its maximum is cut: at the middle of the
// quietest 300 ms of the search stretch before the maximum.
std::int64_t SpeechSegmenter::quietestCut() const {
  const std::int64_t frame = std::max<std::int64_t>(1, samples(0.01));
  const std::int64_t limit = openStart_ + samples(settings_.maxSegmentSeconds);
  const std::int64_t from = std::max(openStart_ + frame, limit - samples(settings_.cutSearchSeconds));
  const auto moment = quietestMoment(audio(from, limit), static_cast<std::size_t>(frame), 30);
  return std::clamp(moment ? from + static_cast<std::int64_t>(*moment) : limit, openStart_ + 1, windowsEnd_);
}

void SpeechSegmenter::finish(std::vector<Segment>& closed) {
  if (open_ && pausing_) {
    closePausing(closed);
  } else if (open_ && position_ > openStart_) {
    close(position_, closed);
  }
  open_ = false;
  pausing_ = false;
}

std::optional<SpeechSegmenter::Span> SpeechSegmenter::openSegment() const {
  if (!open_) return std::nullopt;
  return Span{openStart_, position_};
}

void SpeechSegmenter::advanceOpenStart(std::int64_t to) {
  if (!open_ || to <= openStart_) return;
  openStart_ = std::min(to, position_);
  speechStart_ = std::max(speechStart_, openStart_);
}

std::span<const float> SpeechSegmenter::audio(std::int64_t from, std::int64_t to) const {
  from = std::clamp(from, heldStart_, position_);
  to = std::clamp(to, from, position_);
  return {held_.data() + (from - heldStart_), static_cast<std::size_t>(to - from)};
}

void SpeechSegmenter::discardBefore(std::int64_t at) {
  at = std::clamp(at, heldStart_, position_);
  // Dropping the front in large steps keeps the moves rare.
  if (at - heldStart_ < samples(2.0)) return;
  held_.erase(held_.begin(), held_.begin() + (at - heldStart_));
  heldStart_ = at;
}

}  // namespace qln::platform::linux_backend::neural
