/*
 * Keeps the newest mono float32 frames in a ring sized by reserve(), indexed by absolute position
 * modulo capacity; append writes up to end_, and copyFrom unwraps a span ending at end_ into a
 * vector.
 */
#include "speech/held_audio.h"

#include <algorithm>
#include <cmath>

namespace qln::speech {

bool HeldAudioStore::reserve(const platform::AudioFormat& format, double seconds) {
  release();
  if (format.channelCount != 1 || format.commonFormat != platform::CommonFormat::float32) return false;
  const double frames = std::trunc(format.sampleRate * seconds);
  const double bytes = frames * sizeof(float);
  // The negated test also rejects a NaN frame count.
  if (!(frames >= 1) || bytes > static_cast<double>(platform::PcmBuffer::kMaxSampleBytes)) return false;
  capacity_ = static_cast<std::uint64_t>(frames);
  samples_ = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(capacity_));
  format_ = format;
  return true;
}

bool HeldAudioStore::append(const platform::PcmBuffer& buffer) {
  if (!samples_ || buffer.format() != format_) return false;
  const float* data = buffer.floatChannelData()[0];
  std::uint64_t n = buffer.frameLength();
  // end_ counts every frame, even those dropped just below, so positions stay absolute.
  end_ += n;
  // Only the newest capacity_ frames of a long buffer can stay.
  if (n > capacity_) {
    data += n - capacity_;
    n = capacity_;
  }
  // E.g. capacity 10, end_ 8, n 5: end_ becomes 13, at 8, first 2 frames fill 8..9, the other 3
  // wrap to 0..2.
  const std::uint64_t at = (end_ - n) % capacity_;
  const std::uint64_t first = std::min(n, capacity_ - at);
  std::copy_n(data, first, samples_.get() + at);
  std::copy_n(data + first, n - first, samples_.get());
  return true;
}

HeldAudio HeldAudioStore::copyFrom(std::uint64_t from) const {
  const std::uint64_t start = std::max(from, begin());
  // A start at or past end_, or no reservation, yields an empty vector.
  if (!samples_ || start >= end_) return {};
  HeldAudio out(static_cast<std::size_t>(end_ - start));
  const std::uint64_t at = start % capacity_;
  const std::uint64_t first = std::min<std::uint64_t>(out.size(), capacity_ - at);
  std::copy_n(samples_.get() + at, first, out.begin());
  std::copy_n(samples_.get(), out.size() - first, out.begin() + static_cast<std::ptrdiff_t>(first));
  return out;
}

void HeldAudioStore::release() {
  samples_.reset();
  capacity_ = 0;
  end_ = 0;
}

}  // namespace qln::speech
