// Writes captured audio to a WAV file: 16-bit signed PCM, mono, 16000 Hz,
// whatever the capture format. Converts on the caller's thread into storage
// made up front and puts the bytes in a bounded ring, which a timer on the
// recorder's serial queue drains to the file: an append allocates nothing and
// never waits for the disk. On finalisation the header is rewritten with the
// true sizes.
//
// A disk that stalls longer than the ring holds (kRingSeconds) makes the
// appends that do not fit count as lost; their length is written as silence
// once the ring has room again, so the file keeps the capture's time line,
// and finalize says on standard error how much was lost.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dispatch/dispatch.h"
#include "platform/audio_converter.h"
#include "platform/audio_format.h"

namespace qln::speech {

class WavRecorder : public std::enable_shared_from_this<WavRecorder> {
  struct Key {};

 public:
  static constexpr std::size_t kHeaderBytes = 44;
  static constexpr std::uint64_t kBytesPerMs = 32;
  static constexpr std::size_t kRingBytes = std::size_t{1} << 19;  // 16.4 s
  static constexpr double kRingSeconds = static_cast<double>(kRingBytes) / (kBytesPerMs * 1000);
  static constexpr std::uint64_t kDrainIntervalMs = 200;

  // Creates or truncates the file at `path` and writes the provisional
  // header (data size 0). None on any failure.
  static std::shared_ptr<WavRecorder> make(const std::string& path, const platform::AudioFormat& inputFormat);

  // Converts one captured buffer and queues its bytes for writing. Called on
  // the capture thread, one thread at a time; returns before the bytes reach
  // the file. Buffers that cannot be converted are dropped. Allocates nothing
  // unless one buffer holds more than the storage made for conversion.
  void append(const platform::PcmBuffer& buffer);

  // Queues what the resampler still holds, writes everything queued (and the
  // silence standing for lost bytes), rewrites the header, closes the file and
  // returns the milliseconds of audio in it. Appends after it are dropped. Idempotent. Never call it from
  // the write queue.
  std::uint64_t finalize();

  // Feeds later buffers of `format` through a new converter into the same
  // file, so a capture whose format changed is not misread; what the old
  // converter still holds is queued first. Call it from the thread that
  // appends, or while no append can run. False, changing nothing, when no
  // converter can be built or the recording is finalized.
  bool switchInputFormat(const platform::AudioFormat& format);

  // Bytes that did not fit the ring so far (written as silence).
  std::uint64_t lostBytes() const { return lost.load(std::memory_order_relaxed); }

  WavRecorder(Key, dispatch::QueuePtr writeQueue, std::string path);
  ~WavRecorder();
  WavRecorder(const WavRecorder&) = delete;
  WavRecorder& operator=(const WavRecorder&) = delete;

 private:
  static std::array<std::byte, kHeaderBytes> header(std::uint32_t dataBytes);
  // On the write queue.
  void write(const std::byte* bytes, std::size_t length);
  void drainRing();
  void writeSilence(std::uint64_t length);
  // Converts with `input` and queues everything the converter gives until it
  // gives nothing more. Under convertLock.
  void convertAndQueue(platform::InputBlock input);
  // The ring's producer side. Under convertLock.
  void queueBytes(const std::byte* bytes, std::size_t length);
  // Queues what the converter's filter still holds; ends its stream. Under
  // convertLock.
  void queueConverterTail();

  int handle = -1;
  const std::string path;
  // Appends, a format switch and finalize's drain use the converter and the
  // ring's producer side from different threads.
  std::mutex convertLock;
  platform::AudioConverterPtr converter;
  platform::AudioFormat outFormat;
  platform::PcmBufferPtr scratch;  // conversion output, under convertLock
  // Lost bytes still to be written as silence before the next audio; under
  // convertLock.
  std::uint64_t pendingSilence = 0;
  std::atomic<std::uint64_t> lost{0};
  // Single producer (under convertLock), single consumer (the write queue):
  // positions count bytes ever queued and written.
  std::unique_ptr<std::byte[]> ring;
  std::atomic<std::uint64_t> queuedEnd{0};
  std::atomic<std::uint64_t> writtenEnd{0};
  dispatch::QueuePtr writeQueue;
  dispatch::CancellablePtr drainTimer;
  // Changed only on the write queue; atomic so that the early return of a
  // second finalize may read it from any thread.
  std::atomic<std::uint64_t> dataBytes{0};
  std::atomic<bool> finalized{false};
  // Set on the write queue once the file is closed: later writes drop their
  // bytes instead of reaching a closed (or reused) descriptor.
  bool closed = false;
};
using WavRecorderPtr = std::shared_ptr<WavRecorder>;

}  // namespace qln::speech
