/*
 * Writes protocol lines to standard output and diagnostics to standard error, each line with a
 * line feed appended and written to its end. Lines to standard output are serialised by one lock
 * that is never destroyed. A line that is not valid UTF-8 is dropped. The first write that meets a
 * closed reader runs the registered handler once. The file also supplies the JSON string quoting,
 * the UTF-8 check and the locale-independent number text that other commands use to build their
 * lines.
 */
#include "output/output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace qln::output {
namespace {

std::mutex& outLock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: threads may still write at exit
  return *lock;
}

// The sink is heap-allocated and never destroyed. An empty function means the real descriptors are
// used.
Sink& testSink() {
  static Sink* sink = new Sink;
  return *sink;
}

std::atomic<void (*)()> closedOutputHandler{nullptr};

// A line must reach the descriptor whole: finish short writes and retry
// interrupted ones. Any other failure is dropped silently; false when the
// reader is gone.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EPIPE reports the reader gone. Any other error returns true, so the line is dropped
      // without triggering the handler.
      return errno != EPIPE;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// False when the channel's reader is gone.
bool emit(Channel channel, std::string_view line) {
  // An invalid line returns true, so it never counts as the reader being gone.
  if (!isValidUtf8(line)) return true;
  if (auto& sink = testSink()) {
    sink(channel, line);
    return true;
  }
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  // The line feed is appended to the same buffer so that each line goes out as one write whenever
  // the descriptor accepts it whole.
  bytes.push_back('\n');
  return writeAll(channel == Channel::out ? STDOUT_FILENO : STDERR_FILENO, bytes.data(), bytes.size());
}

}  // namespace

void setClosedOutputHandler(void (*handler)()) { closedOutputHandler.store(handler); }

void writeLine(std::string_view line) {
  bool readerGone = false;
  {
    std::lock_guard<std::mutex> guard(outLock());
    readerGone = !emit(Channel::out, line);
  }
  if (readerGone) {
    // The handler runs after the lock is released, so it can itself write lines without
    // deadlocking on the non-recursive mutex. Exchanging in null makes it run only once across
    // threads.
    if (auto handler = closedOutputHandler.exchange(nullptr)) handler();
  }
}

// No lock is taken here, so error lines from different threads are not serialised against each
// other.
void errLine(std::string_view line) { (void)emit(Channel::err, line); }

void setSinkForTesting(Sink sink) {
  // Replacing the sink under the lock keeps an emit that is in progress from seeing it half
  // replaced.
  std::lock_guard<std::mutex> guard(outLock());
  testSink() = std::move(sink);
}

bool isValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    // Lead bytes 110xxxxx, 1110xxxx and 11110xxx take one, two or three continuation bytes. Stray
    // continuation bytes (0x80–0xBF) and 0xF8 and above fall through to false.
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte plus its continuation bytes must fit before the end. For example, a two-byte
    // lead as the last byte leaves end-p = 1 <= 1, which fails.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0, which is below kMin[1] = 0x80, and is rejected as overlong.
    // ED A0 80 decodes to 0xD800 and is rejected as a surrogate.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

std::string jsonQuoted(std::string_view s) {
  if (!isValidUtf8(s)) return "\"\"";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string shortestDouble(double v) {
  // Non-finite values give the bare words nan, inf or -inf.
  if (!std::isfinite(v)) return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // to_chars prints 25.0 as "25", which gains ".0". Text such as "1e+20" already has an exponent
  // and is left as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string fixed(double v, int decimals) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  // When the conversion fails, for example because the buffer is too small for a huge value with
  // many decimals, the result is "0".
  if (res.ec != std::errc()) return "0";
  return std::string(buf, res.ptr);
}

}  // namespace qln::output
