// WAV recorder append: time per 1024-frame 48 kHz float buffer, and how many
// times faster than real time that is (one buffer is 21.33 ms of audio).
// The tap's conversions with a recording and the analyzer: each consumer
// resampling the buffer on its own, against one conversion to 16 kHz mono
// shared by both; "corePct" is the share of one core the work takes at the
// capture's pace.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "platform/audio_converter.h"
#include "platform/audio_format.h"
#include "speech/wav_recorder.h"

namespace {

using qln::platform::AudioFormat;
using qln::platform::CommonFormat;
using qln::platform::PcmBuffer;

constexpr std::uint32_t kFrames = 1024;
constexpr double kRate = 48000;
constexpr double kBufferSeconds = kFrames / kRate;

// One tap buffer of a 440 Hz tone in `format` (48 kHz mono float).
qln::platform::PcmBufferPtr toneBuffer(const AudioFormat& format) {
  auto buffer = PcmBuffer::make(format, kFrames);
  for (std::uint32_t i = 0; i < kFrames; ++i)
    buffer->floatChannelData()[0][i] =
        static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / kRate));
  buffer->setFrameLength(kFrames);
  return buffer;
}

void BM_RecorderAppend48kFloat(benchmark::State& state) {
  const AudioFormat format{kRate, 1, CommonFormat::float32, false};
  // The write queue writes to /dev/null on its own thread; what is timed is
  // the capture thread's share: convert, copy, queue.
  auto recorder = qln::speech::WavRecorder::make("/dev/null", format);
  if (!recorder) {
    state.SkipWithError("no recorder on /dev/null");
    return;
  }
  auto buffer = toneBuffer(format);

  auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) recorder->append(*buffer);
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;

  recorder->finalize();
  // Seconds of audio appended per second spent appending.
  state.counters["xRealtime"] = static_cast<double>(state.iterations()) * kBufferSeconds / spent.count();
}
BENCHMARK(BM_RecorderAppend48kFloat)->UseRealTime();

// Converts everything `buffer` gives into `out`, as the capture does.
template <class Each>
void convertAll(qln::platform::AudioConverter& converter, PcmBuffer& out, const PcmBuffer& buffer, Each each) {
  bool given = false;
  for (;;) {
    auto r = converter.convert(out, [&](std::uint32_t, qln::platform::InputStatus& status) -> const PcmBuffer* {
      if (given) {
        status = qln::platform::InputStatus::noDataNow;
        return nullptr;
      }
      given = true;
      status = qln::platform::InputStatus::haveData;
      return &buffer;
    });
    if (!r.ok()) return;
    if (out.frameLength() > 0) each(out);
    if (r.status != qln::platform::ConvertStatus::haveData) return;
  }
}

// state.range(0): 2 = the recorder and the analyzer each convert the 48 kHz
// buffer; 1 = one conversion to 16 kHz mono float, copied to the analyzer's
// buffer and handed to a recorder whose input is already 16 kHz.
void BM_TapConversions(benchmark::State& state) {
  const bool twice = state.range(0) == 2;
  const AudioFormat mic{kRate, 1, CommonFormat::float32, false};
  const AudioFormat mono16k{16000, 1, CommonFormat::float32, false};
  auto recorder = qln::speech::WavRecorder::make("/dev/null", twice ? mic : mono16k);
  auto converter = qln::platform::AudioConverter::make(mic, mono16k);
  auto converted = PcmBuffer::make(mono16k, 4096);
  auto analyzerBuffer = PcmBuffer::make(mono16k, 4096);
  if (!recorder || !converter || !converted || !analyzerBuffer) {
    state.SkipWithError("cannot build the converters");
    return;
  }
  auto buffer = toneBuffer(mic);

  auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (twice) {
      recorder->append(*buffer);
      convertAll(*converter, *analyzerBuffer, *buffer, [](const PcmBuffer& b) { benchmark::DoNotOptimize(&b); });
    } else {
      convertAll(*converter, *converted, *buffer, [&](const PcmBuffer& b) {
        std::memcpy(analyzerBuffer->floatChannelData()[0], b.floatChannelData()[0], b.frameLength() * sizeof(float));
        analyzerBuffer->setFrameLength(b.frameLength());
        benchmark::DoNotOptimize(analyzerBuffer.get());
        recorder->append(b);
      });
    }
  }
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
  recorder->finalize();
  const double perBuffer = spent.count() / static_cast<double>(state.iterations());
  state.counters["corePct"] = 100.0 * perBuffer / kBufferSeconds;
}
BENCHMARK(BM_TapConversions)->Arg(2)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
