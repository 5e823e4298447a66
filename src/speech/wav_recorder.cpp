#include "speech/wav_recorder.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "output/output.h"

namespace qln::speech {

using platform::AudioConverter;
using platform::AudioFormat;
using platform::CommonFormat;
using platform::InputStatus;
using platform::PcmBuffer;

namespace {

constexpr double kOutRate = 16000.0;
// The conversion storage: 256 ms at 16 kHz, far more than one capture buffer
// gives; a larger buffer is converted in several rounds.
constexpr std::uint32_t kScratchFrames = 4096;

void put16(std::byte* p, std::uint16_t v) {
  p[0] = static_cast<std::byte>(v & 0xFF);
  p[1] = static_cast<std::byte>(v >> 8);
}

void put32(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}

void putTag(std::byte* p, const char (&tag)[5]) { std::memcpy(p, tag, 4); }

// Writes all of `length` bytes unless the descriptor fails; returns how many
// reached it.
std::size_t writeFully(int fd, const std::byte* bytes, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

std::array<std::byte, WavRecorder::kHeaderBytes> WavRecorder::header(std::uint32_t dataBytes) {
  std::array<std::byte, kHeaderBytes> h{};
  std::byte* p = h.data();
  putTag(p + 0, "RIFF");
  put32(p + 4, dataBytes + 36u);  // wraps in 32 bits, as the format has it
  putTag(p + 8, "WAVE");
  putTag(p + 12, "fmt ");
  put32(p + 16, 16);
  put16(p + 20, 1);
  put16(p + 22, 1);
  put32(p + 24, 16000);
  put32(p + 28, 32000);
  put16(p + 32, 2);
  put16(p + 34, 16);
  putTag(p + 36, "data");
  put32(p + 40, dataBytes);
  return h;
}

WavRecorder::WavRecorder(Key, dispatch::QueuePtr queue, std::string path_)
    : path(std::move(path_)), writeQueue(std::move(queue)) {}

WavRecorder::~WavRecorder() {
  if (drainTimer) drainTimer->cancel();
  // Dropped without finalize: the header says what the last drain wrote.
  if (handle >= 0) ::close(handle);
  if (reserve) ::munmap(reserve, kChunks * kChunkBytes);
}

std::size_t WavRecorder::SlotRing::size() const {
  return tail.load(std::memory_order_acquire) - head.load(std::memory_order_acquire);
}

void WavRecorder::SlotRing::push(std::uint16_t slot) {
  const std::size_t at = tail.load(std::memory_order_relaxed);
  slots[at % slots.size()] = slot;
  tail.store(at + 1, std::memory_order_release);
}

bool WavRecorder::SlotRing::pop(std::uint16_t& slot) {
  const std::size_t at = head.load(std::memory_order_relaxed);
  if (at == tail.load(std::memory_order_acquire)) return false;
  slot = slots[at % slots.size()];
  head.store(at + 1, std::memory_order_release);
  return true;
}

std::shared_ptr<WavRecorder> WavRecorder::make(const std::string& path, const AudioFormat& inputFormat) {
  auto r = std::make_shared<WavRecorder>(Key{}, dispatch::current().makeSerialQueue("qln.wav.write"), path);
  auto out = AudioFormat::make(CommonFormat::int16, kOutRate, 1, true);
  if (!out) return nullptr;
  r->outFormat = *out;
  r->converter = AudioConverter::make(inputFormat, r->outFormat);
  if (!r->converter) return nullptr;
  r->scratch = PcmBuffer::make(r->outFormat, kScratchFrames);
  if (!r->scratch) return nullptr;
  // Address space only: the system backs a page when it is first written.
  void* reserve = ::mmap(nullptr, kChunks * kChunkBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserve == MAP_FAILED) return nullptr;
  r->reserve = static_cast<std::byte*>(reserve);
  // Creating and opening are one call here; an existing file is emptied.
  r->handle = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (r->handle < 0) return nullptr;
  auto h = header(0);
  if (writeFully(r->handle, h.data(), h.size()) != h.size()) {
    // A disk full from the start: leave no torn header behind.
    (void)::ftruncate(r->handle, 0);
    ::close(r->handle);
    r->handle = -1;
    return nullptr;
  }
  const auto every = kDrainIntervalMs * dispatch::kNsPerMs;
  r->drainTimer = dispatch::current().makeTimer(r->writeQueue, every, every, [weak = std::weak_ptr<WavRecorder>(r)] {
    if (auto self = weak.lock()) self->drainQueue();
  });
  return r;
}

void WavRecorder::append(const PcmBuffer& buffer) {
  // A buffer of another format than the capture's (a bad rate included) is
  // the converter's to refuse; nothing here is sized from its length.
  std::lock_guard lock(convertLock);
  if (finalized.load()) return;
  bool handedOver = false;
  convertAndQueue([&](std::uint32_t, InputStatus& status) -> const PcmBuffer* {
    if (handedOver) {
      status = InputStatus::noDataNow;
      return nullptr;
    }
    handedOver = true;
    status = InputStatus::haveData;
    return &buffer;
  });
}

void WavRecorder::convertAndQueue(platform::InputBlock input) {
  // The first round takes the input; later rounds only empty what the
  // converter kept back because the storage was full.
  for (;;) {
    auto result = converter->convert(*scratch, input);
    if (!result.ok() || scratch->frameLength() == 0 || scratch->int16ChannelData() == nullptr) return;
    queueBytes(reinterpret_cast<const std::byte*>(scratch->int16ChannelData()[0]),
               std::size_t{scratch->frameLength()} * 2);
    if (scratch->frameLength() < scratch->frameCapacity()) return;
  }
}

std::uint16_t WavRecorder::takeSlot() {
  std::uint16_t slot = 0;
  if (warm.pop(slot) || cold.pop(slot)) return slot;
  // The room check keeps at most kChunks chunks in use, so a slot is left.
  return static_cast<std::uint16_t>(neverUsed++);
}

void WavRecorder::put(std::uint64_t at, const std::byte* from, std::size_t n) {
  while (n > 0) {
    const std::size_t offset = at % kChunkBytes;
    const std::size_t index = (at / kChunkBytes) % kChunks;
    if (offset == 0) slotOf[index] = takeSlot();
    const std::size_t piece = std::min(n, kChunkBytes - offset);
    std::byte* to = chunk(slotOf[index]) + offset;
    if (from) {
      std::memcpy(to, from, piece);
      from += piece;
    } else {
      std::memset(to, 0, piece);
    }
    at += piece;
    n -= piece;
  }
}

void WavRecorder::queueBytes(const std::byte* bytes, std::size_t length) {
  const std::uint64_t end = queuedEnd.load(std::memory_order_relaxed);
  const std::uint64_t room = kQueueBytes - (end - writtenEnd.load(std::memory_order_acquire));
  // Silence for what was lost goes first, so later audio keeps its place in
  // time; lengths stay even, so samples stay aligned.
  const std::uint64_t silence = std::min(pendingSilence, room);
  if (silence > 0) put(end, nullptr, static_cast<std::size_t>(silence));
  pendingSilence -= silence;
  std::uint64_t queued = silence;
  if (pendingSilence == 0 && length <= room - silence) {
    put(end + queued, bytes, length);
    queued += length;
  } else {
    pendingSilence += length;
    lost.fetch_add(length, std::memory_order_relaxed);
  }
  queuedEnd.store(end + queued, std::memory_order_release);
}

void WavRecorder::drainQueue() {
  const std::uint64_t from = writtenEnd.load(std::memory_order_relaxed);
  const std::uint64_t to = queuedEnd.load(std::memory_order_acquire);
  if (to == from) return;
  for (std::uint64_t at = from; at < to;) {
    const std::size_t offset = at % kChunkBytes;
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(to - at, kChunkBytes - offset));
    write(chunk(slotOf[(at / kChunkBytes) % kChunks]) + offset, piece);
    at += piece;
  }
  // Chunks now written out in full go back before the producer can see the
  // room they make.
  for (std::uint64_t c = from / kChunkBytes; c < to / kChunkBytes; ++c) {
    const std::uint16_t slot = slotOf[c % kChunks];
    if (warm.size() < kWarmChunks) {
      warm.push(slot);
    } else {
      ::madvise(chunk(slot), kChunkBytes, MADV_DONTNEED);
      cold.push(slot);
    }
  }
  writtenEnd.store(to, std::memory_order_release);
  refreshHeader();
}

void WavRecorder::refreshHeader() {
  if (closed || unseekable) return;
  // The samples are in place before the header counts them.
  const std::uint64_t total = dataBytes.load(std::memory_order_relaxed);
  auto h = header(static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu)));
  ssize_t n;
  do {
    n = ::pwrite(handle, h.data(), h.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == ESPIPE) unseekable = true;
}

std::size_t WavRecorder::residentQueueBytes() const {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = (kChunks * kChunkBytes + page - 1) / page;
  std::vector<unsigned char> in(pages);
  if (::mincore(reserve, kChunks * kChunkBytes, in.data()) != 0) return 0;
  std::size_t resident = 0;
  for (unsigned char p : in) resident += p & 1;
  return resident * page;
}

void WavRecorder::writeSilence(std::uint64_t length) {
  static constexpr std::array<std::byte, 4096> kZeros{};
  while (length > 0 && !closed) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kZeros.size()));
    write(kZeros.data(), n);
    length -= n;
  }
}

void WavRecorder::write(const std::byte* bytes, std::size_t length) {
  if (closed) return;
  // A failed or short write (a full disk) counts only whole samples that
  // reached the file, so the header never claims more than is there; a torn
  // sample is stepped back over so later samples stay aligned.
  std::size_t written = writeFully(handle, bytes, length);
  if (written % 2 != 0) {
    --written;
    ::lseek(handle, -1, SEEK_CUR);
  }
  dataBytes.store(dataBytes.load(std::memory_order_relaxed) + written, std::memory_order_relaxed);
}

bool WavRecorder::switchInputFormat(const AudioFormat& format) {
  std::lock_guard lock(convertLock);
  if (finalized.load()) return false;
  auto next = AudioConverter::make(format, outFormat);
  if (!next) return false;
  // The old converter's filter tail belongs to the audio already appended.
  queueConverterTail();
  converter = std::move(next);
  return true;
}

void WavRecorder::queueConverterTail() {
  convertAndQueue([](std::uint32_t, InputStatus& status) -> const PcmBuffer* {
    status = InputStatus::endOfStream;
    return nullptr;
  });
}

std::uint64_t WavRecorder::finalize() {
  if (finalized.exchange(true)) return dataBytes.load() / kBytesPerMs;
  if (drainTimer) drainTimer->cancel();
  std::uint64_t silence = 0;
  {
    // The last milliseconds still inside the resampler's filter are part of
    // the recording. Under the lock, so an append already converting queues
    // its bytes first, and every later append sees the recording finalized.
    std::lock_guard lock(convertLock);
    queueConverterTail();
    silence = pendingSilence;
    pendingSilence = 0;
  }
  std::uint64_t ms = 0;
  writeQueue->sync([this, silence, &ms] {
    drainQueue();
    writeSilence(silence);
    std::uint64_t total = dataBytes.load(std::memory_order_relaxed);
    auto h = header(static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu)));
    if (::lseek(handle, 0, SEEK_SET) == 0) writeFully(handle, h.data(), h.size());
    // Bytes of a torn write past the counted data would trail the samples.
    if (total <= 0xFFFFFFFFu) (void)::ftruncate(handle, static_cast<off_t>(kHeaderBytes + total));
    ::close(handle);
    handle = -1;
    closed = true;
    ms = total / kBytesPerMs;
  });
  if (const std::uint64_t lostMs = lost.load() / kBytesPerMs; lostMs > 0)
    output::errLine("speech: the recording at " + path + " fell behind the disk; " + std::to_string(lostMs) +
                    " ms of it are silence");
  return ms;
}

}  // namespace qln::speech
