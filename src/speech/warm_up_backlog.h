// The audio captured while the analyzer is being prepared, kept in the
// capture's own format until the session runs: at most a given span of the
// newest audio, whole buffers, the oldest going first.
//
// Its storage is reserved before the engine starts and given back once the
// backlog is flushed, so appending on the audio thread allocates nothing; the
// pages of the reserve are only touched as audio arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio_format.h"

namespace qln::speech {

class WarmUpBacklog {
 public:
  // More buffers than this in the span push the oldest out as well: a
  // capture delivering buffers under about 90 frames at 48 kHz keeps less
  // than the span.
  static constexpr std::size_t kMaxBuffers = 16384;

  // Reserves room for `seconds` of `format`, dropping what was kept. False
  // when the format cannot be stored.
  bool reserve(const platform::AudioFormat& format, double seconds);
  // Keeps a copy of `buffer`, pushing out the oldest buffers beyond the span.
  // False, keeping nothing, without a reserve or for a buffer in another
  // format than the reserve's.
  bool append(const platform::PcmBuffer& buffer);
  // Moves the oldest kept buffer into `to` (in the reserve's format, with
  // room for longestBuffer() frames). False, changing nothing, when nothing
  // is kept or `to` cannot hold it. A flush takes one buffer at a time, so
  // appends can go on behind it, then releases the storage.
  bool takeOldest(platform::PcmBuffer& to);
  // Drops what was kept and gives the storage back.
  void release();

  std::uint32_t longestBuffer() const { return longest_; }
  const platform::AudioFormat& format() const { return format_; }

  std::int64_t frames() const { return frames_; }

 private:
  // Copies `frames` frames between the ring at frame `at` and a buffer's
  // raw data, wrapping as needed.
  void copyIn(const platform::PcmBuffer& from, std::uint64_t at);
  void copyOut(platform::PcmBuffer& to, std::uint64_t at, std::uint32_t frames) const;

  platform::AudioFormat format_;
  std::uint64_t capacityFrames_ = 0;
  std::size_t bytesPerFrame_ = 0;  // of one raw buffer
  // One ring per raw buffer of the format, in one block.
  std::unique_ptr<std::byte[]> samples_;
  // Frame counts of the kept buffers, a ring from head_.
  std::vector<std::uint32_t> lengths_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t firstFrame_ = 0;  // ring position of the oldest kept frame
  std::int64_t frames_ = 0;
  std::uint32_t longest_ = 0;
};

}  // namespace qln::speech
