/*
 * Keeps the newest audio in one ring of frames per raw buffer, plus a ring of buffer frame counts,
 * so buffers leave whole and in arrival order. reserve sizes and allocates the rings, append
 * evicts the oldest buffers until the new one fits and copies it in after the newest frame, and
 * takeOldest copies the head buffer out and advances. Ring positions wrap modulo capacityFrames_,
 * so each copy is split at the ring's end.
 */
#include "speech/warm_up_backlog.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qln::speech {

using platform::PcmBuffer;

bool WarmUpBacklog::reserve(const platform::AudioFormat& format, double seconds) {
  release();
  const double frames = std::trunc(format.sampleRate * seconds);
  // The negated test also rejects a NaN frame count, as a NaN rate or span gives.
  if (!(frames >= 1) || format.channelCount == 0) return false;
  const std::uint64_t bytes = static_cast<std::uint64_t>(frames) * format.bytesPerFrame() * format.bufferCount();
  // The limit covers every raw buffer's ring together, not just one.
  if (frames > static_cast<double>(PcmBuffer::kMaxSampleBytes) || bytes > PcmBuffer::kMaxSampleBytes) return false;
  // Not zeroed: a reserve nobody fills costs no memory.
  samples_ = std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(bytes));
  lengths_.assign(kMaxBuffers, 0);
  format_ = format;
  capacityFrames_ = static_cast<std::uint64_t>(frames);
  bytesPerFrame_ = format.bytesPerFrame();
  return true;
}

bool WarmUpBacklog::append(const PcmBuffer& buffer) {
  const std::uint32_t n = buffer.frameLength();
  if (!samples_ || buffer.format() != format_ || n == 0 || n > capacityFrames_) return false;
  // Whole buffers go, oldest first, until the new one fits.
  while (count_ > 0 && (static_cast<std::uint64_t>(frames_) + n > capacityFrames_ || count_ == kMaxBuffers)) {
    const std::uint32_t oldest = lengths_[head_];
    head_ = (head_ + 1) % kMaxBuffers;
    --count_;
    frames_ -= oldest;
    firstFrame_ = (firstFrame_ + oldest) % capacityFrames_;
  }
  // The new buffer starts right after the newest kept frame: with capacity 1000, firstFrame_ 900
  // and frames_ 50, it goes at 950.
  copyIn(buffer, (firstFrame_ + static_cast<std::uint64_t>(frames_)) % capacityFrames_);
  lengths_[(head_ + count_) % kMaxBuffers] = n;
  ++count_;
  frames_ += n;
  longest_ = std::max(longest_, n);
  return true;
}

bool WarmUpBacklog::takeOldest(PcmBuffer& to) {
  if (count_ == 0) return false;
  const std::uint32_t n = lengths_[head_];
  // On failure nothing advances, so the same buffer can be taken later.
  if (to.format() != format_ || to.frameCapacity() < n) return false;
  copyOut(to, firstFrame_, n);
  head_ = (head_ + 1) % kMaxBuffers;
  --count_;
  frames_ -= n;
  firstFrame_ = (firstFrame_ + n) % capacityFrames_;
  return true;
}

void WarmUpBacklog::release() {
  samples_.reset();
  lengths_ = {};
  capacityFrames_ = 0;
  head_ = count_ = 0;
  firstFrame_ = 0;
  frames_ = 0;
  longest_ = 0;
}

void WarmUpBacklog::copyIn(const PcmBuffer& from, std::uint64_t at) {
  const auto raws = from.audioBufferList();
  const std::uint64_t n = from.frameLength();
  // At 950 of 1000 with 100 frames, 50 go at the end and 50 wrap to the start; the second copy is
  // empty when nothing wraps.
  const std::uint64_t first = std::min(n, capacityFrames_ - at);
  const std::size_t ringBytes = capacityFrames_ * bytesPerFrame_;
  for (std::size_t r = 0; r < raws.size(); ++r) {
    std::byte* ring = samples_.get() + r * ringBytes;
    const auto* data = static_cast<const std::byte*>(raws[r].data);
    if (!data) continue;
    std::memcpy(ring + at * bytesPerFrame_, data, first * bytesPerFrame_);
    std::memcpy(ring, data + first * bytesPerFrame_, (n - first) * bytesPerFrame_);
  }
}

void WarmUpBacklog::copyOut(PcmBuffer& to, std::uint64_t at, std::uint32_t frames) const {
  to.setFrameLength(frames);
  const auto raws = to.audioBufferList();
  const std::uint64_t first = std::min<std::uint64_t>(frames, capacityFrames_ - at);
  const std::size_t ringBytes = capacityFrames_ * bytesPerFrame_;
  for (std::size_t r = 0; r < raws.size(); ++r) {
    const std::byte* ring = samples_.get() + r * ringBytes;
    auto* data = static_cast<std::byte*>(raws[r].data);
    if (!data) continue;
    std::memcpy(data, ring + at * bytesPerFrame_, first * bytesPerFrame_);
    std::memcpy(data + first * bytesPerFrame_, ring, (frames - first) * bytesPerFrame_);
  }
}

}  // namespace qln::speech
