#include "platform/linux/neural/speech_segmenter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qln::platform::linux_backend::neural {

SpeechSegmenter::SpeechSegmenter(VoiceActivity& activity, SegmenterSettings settings)
    : activity_(activity), settings_(settings) {
  window_.reserve(activity_.windowSamples());
}

std::int64_t SpeechSegmenter::samples(double seconds) const {
  return static_cast<std::int64_t>(std::llround(seconds * settings_.sampleRate));
}

void SpeechSegmenter::feed(std::span<const float> in, std::vector<Segment>& closed) {
  const std::size_t w = activity_.windowSamples();
  held_.insert(held_.end(), in.begin(), in.end());
  position_ += static_cast<std::int64_t>(in.size());
  for (float s : in) {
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

// Where a segment that reached its maximum is cut: inside the quietest
// 200 ms of the search stretch before the maximum (a pause between phrases
// rather than the closure of a stop consonant, which is silent for a few tens
// of milliseconds), at the middle of its quietest 10 ms. Of equally quiet
// stretches the later keeps more in this segment.
std::int64_t SpeechSegmenter::quietestCut() const {
  const std::int64_t frame = std::max<std::int64_t>(1, samples(0.01));
  constexpr std::size_t kFramesPerWindow = 20;
  const std::int64_t limit = openStart_ + samples(settings_.maxSegmentSeconds);
  const std::int64_t from = std::max(openStart_ + frame, limit - samples(settings_.cutSearchSeconds));
  std::vector<double> energy;
  for (std::int64_t at = from; at + frame <= limit; at += frame) {
    double e = 0;
    for (float v : audio(at, at + frame)) e += static_cast<double>(v) * v;
    energy.push_back(e);
  }
  if (energy.empty()) return std::clamp(limit, openStart_ + 1, windowsEnd_);
  const std::size_t span = std::min(kFramesPerWindow, energy.size());
  double best = std::numeric_limits<double>::infinity();
  std::size_t bestWindow = 0;
  for (std::size_t w = 0; w + span <= energy.size(); ++w) {
    double sum = 0;
    for (std::size_t i = w; i < w + span; ++i) sum += energy[i];
    if (sum <= best) {
      best = sum;
      bestWindow = w;
    }
  }
  std::size_t bestFrame = bestWindow;
  for (std::size_t i = bestWindow; i < bestWindow + span; ++i)
    if (energy[i] <= energy[bestFrame]) bestFrame = i;
  const std::int64_t cut = from + static_cast<std::int64_t>(bestFrame) * frame + frame / 2;
  return std::clamp(cut, openStart_ + 1, windowsEnd_);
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
