/*
 * Answers one narrate request. It reads standard input up to a size limit, decodes it to UTF-8,
 * parses it as a JSON object, checks that the language model is supported and available, then runs
 * one generation and writes a single JSON result line. Every failure becomes a line with ok false
 * and a reason word, and the process still exits 0. The generation's callback and the waiting
 * thread share a mutex, a done flag and the result.
 */
#include "commands/narrate.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "output/output.h"
#include "platform/capabilities.h"
#include "platform/language_model.h"
#include "process/exit.h"
#include "text/unicode_text.h"

namespace qln::commands {
namespace {

// jsonQuoted gives an empty literal for text that is not valid UTF-8, so such model text comes out
// as "". For example, "hi" becomes {"ok":true,"text":"hi"}.
std::string qlnNarrateOkLine(const std::string& text) {
  return "{\"ok\":true,\"text\":" + output::jsonQuoted(text) + "}";
}

std::string qlnNarrateFailLine(const std::string& reason) {
  return "{\"ok\":false,\"reason\":" + output::jsonQuoted(reason) + "}";
}

// Any availability value not named here reports the generic word "unavailable".
std::string qlnFMUnavailableReason(platform::ModelAvailability reason) {
  switch (reason) {
    case platform::ModelAvailability::deviceNotEligible: return "deviceNotEligible";
    case platform::ModelAvailability::appleIntelligenceNotEnabled: return "appleIntelligenceNotEnabled";
    case platform::ModelAvailability::modelNotReady: return "modelNotReady";
    default: return "unavailable";
  }
}

// Appends the UTF-8 form of `c`.
void putUtf8(std::string& out, char32_t c) {
  // The caller passes only scalar values up to U+10FFFF. For example, U+00E9 takes the two-byte
  // branch: 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::optional<std::string> narrateRequestText(const std::string& request) {
  const auto* b = reinterpret_cast<const unsigned char*>(request.data());
  const std::size_t n = request.size();
  std::size_t unit = 0, skip = 0;
  bool little = false;
  // The UTF-32 marks are tested before the UTF-16 ones because FF FE 00 00 also begins with the
  // UTF-16 little-endian mark FF FE.
  if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) {
    unit = 4, skip = 4;
  } else if (n >= 4 && b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0) {
    unit = 4, skip = 4, little = true;
  } else if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    unit = 2, skip = 2;
  } else if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    unit = 2, skip = 2, little = true;
  } else if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] != 0) {
    unit = 4;
  } else if (n >= 4 && b[0] != 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) {
    unit = 4, little = true;
  } else if (n >= 2 && b[0] == 0 && b[1] != 0) {
    unit = 2;
  } else if (n >= 2 && b[0] != 0 && b[1] == 0) {
    unit = 2, little = true;
  }
  // No pattern matched, so the bytes are returned unchanged as UTF-8 and left for the JSON parser
  // to judge.
  if (unit == 0) return request;
  // The bytes after the mark must fill whole units. Five bytes of unmarked UTF-16 leave a
  // remainder of 1 and are refused.
  if ((n - skip) % unit != 0) return std::nullopt;
  auto read = [&](std::size_t at) {
    char32_t v = 0;
    // In little-endian order byte k lands at bit 8k; otherwise the first byte is the most
    // significant. For example, big-endian 00 7B reads as 0x7B.
    for (std::size_t k = 0; k < unit; ++k) v |= char32_t{b[at + k]} << (8 * (little ? k : unit - 1 - k));
    return v;
  };
  std::string out;
  for (std::size_t at = skip; at < n; at += unit) {
    char32_t c = read(at);
    // A high surrogate must be followed by a low one. For example, D83D DE00 gives 0x10000 +
    // (0x3D<<10) + 0x200 = 0x1F600.
    if (unit == 2 && c >= 0xD800 && c <= 0xDBFF) {
      if (at + 2 * unit > n) return std::nullopt;
      const char32_t low = read(at + unit);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      at += unit;
    } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      return std::nullopt;
    }
    putUtf8(out, c);
  }
  return out;
}

std::optional<std::string> readNarrateRequest(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    // Never asks for more than one byte past the limit, so a refused
    // request leaves the rest of the input unread.
    const size_t want = std::min(sizeof buf, kMaxNarrateRequestBytes + 1 - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    // End of input, or any read error other than an interruption, ends the request with whatever
    // was read so far.
    if (n <= 0) break;
    // The limit is 16<<20 = 16777216 bytes. Because the final read can return at most one byte
    // more than that, this check is how oversize input is detected.
    if (data.size() + static_cast<size_t>(n) > kMaxNarrateRequestBytes) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

std::string narrateAnswer(const std::string& request) {
  using nlohmann::json;
  auto text = narrateRequestText(request);
  if (!text) return qlnNarrateFailLine("badRequest");
  // Parsing does not throw; malformed text yields a discarded value.
  json body = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) return qlnNarrateFailLine("badRequest");

  bool probe = false;
  // A probe value that is not a boolean is ignored and treated as false.
  if (auto it = body.find("probe"); it != body.end() && it->is_boolean()) probe = it->get<bool>();

  if (!platform::capabilities().languageModel()) return qlnNarrateFailLine("unsupportedOS");
  auto& model = platform::languageModel();
  auto availability = model.availability();
  if (availability != platform::ModelAvailability::available)
    return qlnNarrateFailLine(qlnFMUnavailableReason(availability));
  // A probe stops here, before any user field is checked, so a probe request needs no user text.
  if (probe) return qlnNarrateOkLine("");

  std::string system;
  if (auto it = body.find("system"); it != body.end() && it->is_string()) system = it->get<std::string>();
  auto userIt = body.find("user");
  if (userIt == body.end() || !userIt->is_string()) return qlnNarrateFailLine("badRequest");
  std::string user = userIt->get<std::string>();
  // User text that is only whitespace is a bad request, just like missing user text.
  if (text::trimWhitespaceAndNewlines(user).empty()) return qlnNarrateFailLine("badRequest");

  // The generation answers on another thread; this one waits without limit.
  std::mutex mutex;
  std::condition_variable signalled;
  bool done = false;
  platform::GenerationResult result;
  // An empty system string is passed as none, so empty and absent are treated alike.
  model.respond(system.empty() ? std::nullopt : std::optional<std::string>(system), user,
                [&](platform::GenerationResult r) {
                  std::lock_guard<std::mutex> guard(mutex);
                  result = std::move(r);
                  done = true;
                  signalled.notify_one();
                });
  std::unique_lock<std::mutex> lock(mutex);
  // The done flag lets the wait return even when the callback finishes before waiting starts, and
  // it guards against spurious wakeups.
  signalled.wait(lock, [&] { return done; });

  // Text takes priority over an error; an error that is missing or empty reports generationFailed.
  if (result.text) return qlnNarrateOkLine(*result.text);
  if (result.error && !result.error->empty()) return qlnNarrateFailLine(*result.error);
  return qlnNarrateFailLine("generationFailed");
}

void runNarrate() {
  auto request = readNarrateRequest(STDIN_FILENO);
  // Input over the size limit is answered as badRequest without being parsed.
  output::writeLine(request ? narrateAnswer(*request) : qlnNarrateFailLine("badRequest"));
  process::exitProcess(0);
}

}  // namespace qln::commands
