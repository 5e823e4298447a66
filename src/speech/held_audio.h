// The newest stretch of the capture's converted audio (16 kHz mono float32),
// held while the analyzer serves so that at a fail-over the legacy engine can
// transcribe what the analyzer had not. Positions count the frames appended
// since the reserve, so a position stays valid as the oldest audio goes.
//
// The storage is reserved off the audio thread and not zeroed: appending
// allocates nothing, and the pages are only touched as audio arrives.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio_format.h"

namespace qln::speech {

// What the legacy engine is handed at a fail-over: samples of
// MicCapture::convertedFormat() (16 kHz mono float32), oldest first.
using HeldAudio = std::vector<float>;

class HeldAudioStore {
 public:
  // Reserves room for `seconds` of `format`, dropping what was held. False
  // (holding nothing) unless the format is mono float32.
  bool reserve(const platform::AudioFormat& format, double seconds);
  // Keeps the buffer's frames, the oldest going once the span is full. False
  // without a reserve or for a buffer in another format.
  bool append(const platform::PcmBuffer& buffer);
  // The frames from position `from` (or from the oldest held, if that is
  // later) to the newest.
  HeldAudio copyFrom(std::uint64_t from) const;
  // Drops what was held and gives the storage back.
  void release();

  bool reserved() const { return samples_ != nullptr; }
  const platform::AudioFormat& format() const { return format_; }
  // The position after the newest frame: every frame appended so far.
  std::uint64_t end() const { return end_; }
  // The position of the oldest frame held.
  std::uint64_t begin() const { return end_ - std::min(end_, capacity_); }

 private:
  platform::AudioFormat format_;
  std::unique_ptr<float[]> samples_;
  std::uint64_t capacity_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace qln::speech
