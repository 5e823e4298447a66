#include "speech/held_audio.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace qln::speech {
namespace {

using platform::AudioFormat;
using platform::CommonFormat;
using platform::PcmBuffer;

const AudioFormat kMono100{100, 1, CommonFormat::float32, false};

// `n` frames holding their own positions in the stream, from `first` on.
platform::PcmBufferPtr frames(std::uint32_t first, std::uint32_t n, const AudioFormat& format = kMono100) {
  auto b = PcmBuffer::make(format, n);
  b->setFrameLength(n);
  if (format.commonFormat == CommonFormat::float32) {
    float* data = b->floatChannelData()[0];
    std::iota(data, data + n, static_cast<float>(first));
  }
  return b;
}

std::vector<float> positions(std::uint64_t from, std::uint64_t to) {
  std::vector<float> v;
  for (std::uint64_t p = from; p < to; ++p) v.push_back(static_cast<float>(p));
  return v;
}

// Buffers of given sizes go into a store of 100 frames (1 s at 100 Hz): it
// holds the newest 100 frames, frame for frame across the ring's wrap, and
// hands out any stretch of them by position.
TEST(HeldAudioStore, HoldsTheNewestFramesAndHandsThemOutFromAPosition) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> sizes;
    std::uint64_t from;
    std::uint64_t begin, end;  // the positions held
    std::uint64_t copiedFrom;  // the first position copied
  };
  const Case cases[] = {
      {"fits", {30, 30, 30}, 0, 0, 90, 0},
      {"from a position", {30, 30, 30}, 45, 0, 90, 45},
      {"oldest frames go", {60, 30, 50}, 0, 40, 140, 40},
      {"from a position that went", {60, 30, 50}, 20, 40, 140, 40},
      {"wraps more than once", {70, 70, 70, 45}, 200, 155, 255, 200},
      {"a buffer longer than the span keeps its newest", {30, 250}, 0, 180, 280, 180},
      {"from the end", {30, 30}, 60, 0, 60, 60},
      {"from beyond the end", {30, 30}, 1000, 0, 60, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldAudioStore store;
    ASSERT_TRUE(store.reserve(kMono100, 1.0));
    std::uint32_t at = 0;
    for (auto n : c.sizes) {
      ASSERT_TRUE(store.append(*frames(at, n)));
      at += n;
    }
    EXPECT_EQ(store.begin(), c.begin);
    EXPECT_EQ(store.end(), c.end);
    EXPECT_EQ(store.copyFrom(c.from), positions(c.copiedFrom, c.end));
  }
}

TEST(HeldAudioStore, HoldsOnlyMonoFloatAudioAndNothingOnceReleased) {
  HeldAudioStore store;
  EXPECT_FALSE(store.append(*frames(0, 10))) << "no reserve";
  EXPECT_FALSE(store.reserve({100, 2, CommonFormat::float32, false}, 1.0));
  EXPECT_FALSE(store.reserve({100, 1, CommonFormat::int16, false}, 1.0));
  EXPECT_FALSE(store.reserve(kMono100, 0.001)) << "less than a frame";
  ASSERT_TRUE(store.reserve(kMono100, 1.0));
  EXPECT_FALSE(store.append(*frames(0, 10, {16000, 1, CommonFormat::float32, false}))) << "another rate";
  EXPECT_TRUE(store.append(*frames(0, 10)));
  store.release();
  EXPECT_FALSE(store.reserved());
  EXPECT_FALSE(store.append(*frames(10, 10)));
  EXPECT_TRUE(store.copyFrom(0).empty());
  // A new reserve starts a new stream.
  ASSERT_TRUE(store.reserve(kMono100, 1.0));
  ASSERT_TRUE(store.append(*frames(0, 5)));
  EXPECT_EQ(store.copyFrom(0), positions(0, 5));
}

}  // namespace
}  // namespace qln::speech
