// Writes captured audio to a WAV file: 16-bit signed PCM, mono, 16000 Hz,
// whatever the capture format. Converts on the caller's thread into storage
// made up front and puts the bytes in a bounded queue, which a timer on the
// recorder's serial queue drains to the file: an append allocates nothing and
// never waits for the disk. Every drain brings the header's sizes up to date,
// so a process that ends without finalize (killed, crashed) still leaves a
// valid file holding all but the last moment.
//
// The queue holds minutes of audio (kQueueSeconds) in chunks of address space
// reserved at creation: a page is touched only when the backlog first reaches
// it, the chunks a caught-up disk frees are reused warm, and those beyond a
// few are given back to the system. A disk that stalls longer than that makes
// the appends that do not fit count as lost; their length is written as
// silence once there is room again, so the file keeps the capture's time
// line, and finalize says on standard error how much was lost.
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
  // The queue: kChunks chunks of kChunkBytes (2.048 s each); one chunk is
  // always kept as slack, so kQueueBytes is what a stalled disk may lag by.
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 16;
  static constexpr std::size_t kChunks = 294;
  static constexpr std::size_t kQueueBytes = (kChunks - 1) * kChunkBytes;  // 600.1 s
  static constexpr double kQueueSeconds = static_cast<double>(kQueueBytes) / (kBytesPerMs * 1000);
  // Freed chunks kept warm for reuse; the rest are given back.
  static constexpr std::size_t kWarmChunks = 2;
  static constexpr std::uint64_t kDrainIntervalMs = 200;

  // Creates or truncates the file at `path` and writes the provisional
  // header (data size 0). None on any failure, a header that cannot be
  // written in full (a disk already full) included: such a file could never
  // hold a recording.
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

  // Bytes that did not fit the queue so far (written as silence).
  std::uint64_t lostBytes() const { return lost.load(std::memory_order_relaxed); }

  // Bytes of the queue's reserve that are resident in memory now.
  std::size_t residentQueueBytes() const;

  WavRecorder(Key, dispatch::QueuePtr writeQueue, std::string path);
  ~WavRecorder();
  WavRecorder(const WavRecorder&) = delete;
  WavRecorder& operator=(const WavRecorder&) = delete;

 private:
  static std::array<std::byte, kHeaderBytes> header(std::uint32_t dataBytes);
  // On the write queue.
  void write(const std::byte* bytes, std::size_t length);
  void drainQueue();
  void writeSilence(std::uint64_t length);
  // Rewrites the header for the bytes written so far.
  void refreshHeader();
  // The storage of chunk slot `slot`.
  std::byte* chunk(std::uint16_t slot) const { return reserve + std::size_t{slot} * kChunkBytes; }
  // Converts with `input` and queues everything the converter gives until it
  // gives nothing more. Under convertLock.
  void convertAndQueue(platform::InputBlock input);
  // The queue's producer side. Under convertLock.
  void queueBytes(const std::byte* bytes, std::size_t length);
  // Copies `n` bytes (zeros when `from` is null) in at queue position `at`,
  // taking a chunk slot for each chunk it begins. Under convertLock.
  void put(std::uint64_t at, const std::byte* from, std::size_t n);
  std::uint16_t takeSlot();
  // Queues what the converter's filter still holds; ends its stream. Under
  // convertLock.
  void queueConverterTail();

  int handle = -1;
  const std::string path;
  // Appends, a format switch and finalize's drain use the converter and the
  // queue's producer side from different threads.
  std::mutex convertLock;
  platform::AudioConverterPtr converter;
  platform::AudioFormat outFormat;
  platform::PcmBufferPtr scratch;  // conversion output, under convertLock
  // Lost bytes still to be written as silence before the next audio; under
  // convertLock.
  std::uint64_t pendingSilence = 0;
  std::atomic<std::uint64_t> lost{0};
  // A single-producer single-consumer ring of chunk slots, from the write
  // queue (which frees them) to the producer (which takes them).
  struct SlotRing {
    std::array<std::uint16_t, kChunks + 1> slots{};
    std::atomic<std::size_t> head{0};  // next to take
    std::atomic<std::size_t> tail{0};  // next to fill
    std::size_t size() const;
    void push(std::uint16_t slot);
    bool pop(std::uint16_t& slot);
  };

  // Single producer (under convertLock), single consumer (the write queue):
  // positions count bytes ever queued and written. Queue position p lies in
  // chunk p / kChunkBytes, whose storage is the slot in
  // slotOf[chunk % kChunks], set by the producer before it publishes
  // queuedEnd. A chunk written out in full goes back as a warm slot (up to
  // kWarmChunks of them) or, its pages given back, a cold one; the producer
  // takes warm, then cold, then never used slots.
  std::byte* reserve = nullptr;
  std::array<std::uint16_t, kChunks> slotOf{};
  SlotRing warm;
  SlotRing cold;
  std::size_t neverUsed = 0;  // producer's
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
  // Set on the write queue once rewriting the header in place failed (a
  // pipe): it is tried again only at finalize.
  bool unseekable = false;
};
using WavRecorderPtr = std::shared_ptr<WavRecorder>;

}  // namespace qln::speech
