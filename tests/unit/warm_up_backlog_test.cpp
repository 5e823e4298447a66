#include "speech/warm_up_backlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qln::speech {
namespace {

using platform::AudioFormat;
using platform::CommonFormat;
using platform::PcmBuffer;

// Frame f of the stream holds f * 10 + channel in every channel, so any
// frame out of place or channel mixed up shows.
platform::PcmBufferPtr frames(const AudioFormat& format, std::uint32_t first, std::uint32_t n) {
  auto b = PcmBuffer::make(format, n);
  b->setFrameLength(n);
  for (std::uint32_t f = 0; f < n; ++f)
    for (std::uint32_t c = 0; c < format.channelCount; ++c) {
      const auto v = static_cast<float>((first + f) * 10 + c);
      if (format.interleaved)
        b->floatChannelData()[0][f * format.channelCount + c] = v;
      else
        b->floatChannelData()[c][f] = v;
    }
  return b;
}

float sampleAt(const PcmBuffer& b, std::uint32_t f, std::uint32_t c) {
  const auto& format = b.format();
  return format.interleaved ? b.floatChannelData()[0][f * format.channelCount + c] : b.floatChannelData()[c][f];
}

// Buffers of given sizes are appended to a backlog of 100 frames (1 s at
// 100 Hz): the newest whole buffers come out, oldest first, sample for
// sample, across the ring's wrap.
TEST(WarmUpBacklog, KeepsTheNewestWholeBuffersInOrder) {
  struct Case {
    const char* name;
    AudioFormat format;
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint32_t> kept;  // sizes of the buffers that come out
  };
  const AudioFormat mono{100, 1, CommonFormat::float32, false};
  const AudioFormat planar{100, 2, CommonFormat::float32, false};
  const AudioFormat interleaved{100, 2, CommonFormat::float32, true};
  const Case cases[] = {
      {"fits", mono, {30, 30, 40}, {30, 30, 40}},
      {"oldest goes", mono, {30, 30, 40, 10}, {30, 40, 10}},
      {"wraps more than once", mono, {60, 30, 50, 45, 35}, {45, 35}},
      {"planar stereo wraps", planar, {70, 20, 50}, {20, 50}},
      {"interleaved stereo wraps", interleaved, {70, 20, 50}, {20, 50}},
      {"a buffer as long as the span", mono, {10, 100}, {100}},
      {"a buffer longer than the span is not kept", mono, {10, 101}, {10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WarmUpBacklog backlog;
    ASSERT_TRUE(backlog.reserve(c.format, 1.0));
    std::uint32_t next = 0;
    std::vector<std::uint32_t> starts;
    for (auto n : c.sizes) {
      backlog.append(*frames(c.format, next, n));
      starts.push_back(next);
      next += n;
    }
    std::int64_t keptFrames = 0;
    for (auto n : c.kept) keptFrames += n;
    EXPECT_EQ(backlog.frames(), keptFrames);

    std::vector<std::uint32_t> sizes;
    std::size_t index = c.sizes.size() - c.kept.size();
    if (c.kept.back() != c.sizes.back()) index = 0;  // the last one was refused
    std::size_t handed = 0;
    auto slice = PcmBuffer::make(c.format, std::max<std::uint32_t>(backlog.longestBuffer(), 1));
    ASSERT_TRUE(slice);
    while (backlog.takeOldest(*slice)) {
      ++handed;
      const PcmBuffer& b = *slice;
      sizes.push_back(b.frameLength());
      const std::uint32_t first = starts[index++];
      for (std::uint32_t f = 0; f < b.frameLength(); ++f)
        for (std::uint32_t ch = 0; ch < c.format.channelCount; ++ch)
          ASSERT_EQ(sampleAt(b, f, ch), static_cast<float>((first + f) * 10 + ch)) << "frame " << f;
    }
    EXPECT_EQ(sizes, c.kept);
    EXPECT_EQ(handed, c.kept.size());
    EXPECT_EQ(backlog.frames(), 0);
  }
}

TEST(WarmUpBacklog, KeepsNothingItCannotHoldAsItIs) {
  const AudioFormat mono{100, 1, CommonFormat::float32, false};
  WarmUpBacklog backlog;
  // No reserve yet.
  EXPECT_FALSE(backlog.append(*frames(mono, 0, 10)));
  ASSERT_TRUE(backlog.reserve(mono, 1.0));
  EXPECT_FALSE(backlog.append(*frames(AudioFormat{200, 1, CommonFormat::float32, false}, 0, 10)));
  EXPECT_FALSE(backlog.append(*frames(AudioFormat{100, 2, CommonFormat::float32, false}, 0, 10)));
  EXPECT_TRUE(backlog.append(*frames(mono, 0, 10)));
  // Released, it gives the storage back: nothing more is kept until the next
  // reserve.
  EXPECT_EQ(backlog.frames(), 10);
  backlog.release();
  EXPECT_EQ(backlog.frames(), 0);
  EXPECT_FALSE(backlog.append(*frames(mono, 0, 10)));
  EXPECT_FALSE(backlog.reserve(AudioFormat{0, 1, CommonFormat::float32, false}, 1.0));
  EXPECT_FALSE(backlog.reserve(mono, 0.001));
}

// More buffers than the count limit push the oldest out too.
TEST(WarmUpBacklog, TheBufferCountIsBoundedAsWell) {
  const AudioFormat rate{48000, 1, CommonFormat::float32, false};
  WarmUpBacklog backlog;
  ASSERT_TRUE(backlog.reserve(rate, 30.0));
  auto one = frames(rate, 0, 1);
  for (std::size_t i = 0; i < WarmUpBacklog::kMaxBuffers + 5; ++i) backlog.append(*one);
  EXPECT_EQ(backlog.frames(), static_cast<std::int64_t>(WarmUpBacklog::kMaxBuffers));
  auto slice = PcmBuffer::make(rate, backlog.longestBuffer());
  ASSERT_TRUE(slice);
  std::size_t taken = 0;
  while (backlog.takeOldest(*slice)) ++taken;
  EXPECT_EQ(taken, WarmUpBacklog::kMaxBuffers);
}

}  // namespace
}  // namespace qln::speech
