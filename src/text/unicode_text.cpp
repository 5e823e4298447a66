/*
 * Trims Unicode white space and line breaks off UTF-8 text and replaces ill-formed UTF-8 with
 * U+FFFD. Trimming decodes into code points with their byte offsets only after the whole text has
 * been checked valid, so decode can take every lead byte's continuation bytes as present.
 */
#include "text/unicode_text.h"

#include <cstdint>
#include <vector>

#include "output/output.h"

namespace qln::text {
namespace {

// The listed code points plus the range U+2000 to U+200A checked below make up the set that is
// trimmed.
bool isWhitespaceOrNewline(std::uint32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes valid UTF-8 into (code point, byte offset) pairs.
std::vector<std::pair<std::uint32_t, size_t>> decode(std::string_view s) {
  std::vector<std::pair<std::uint32_t, size_t>> out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the number of continuation bytes: 0xxxxxxx none, 110xxxxx
    // one, 1110xxxx two, anything else three, which is right only for valid input.
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
    std::uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1Fu) : extra == 2 ? (c & 0x0Fu) : (c & 0x07u);
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    out.emplace_back(cp, i);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

}  // namespace

std::string repairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
      out += s[i++];
      continue;
    }
    // A length of 0 (a stray continuation byte, C0, C1, F5 to FF) leaves good at 0, so the byte
    // becomes one U+FFFD and the scan moves on by one.
    const std::size_t length = utf8SequenceLength(lead);
    std::size_t good = length ? 1 : 0;  // bytes that still fit a character
    // Example: E2 82 41 gives length 3; 82 fits, so good is 2, and 41 does not, so E2 82 become
    // one U+FFFD and 41 is read next as ASCII.
    while (good > 0 && good < length && i + good < s.size() &&
           utf8ContinuationFits(lead, good, static_cast<unsigned char>(s[i + good])))
      ++good;
    if (length && good == length) {
      out.append(s.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      i += good ? good : 1;
    }
  }
  return out;
}

std::string trimWhitespaceAndNewlines(std::string_view s) {
  if (!output::isValidUtf8(s)) return std::string(s);
  auto cps = decode(s);
  size_t first = 0, last = cps.size();
  while (first < last && isWhitespaceOrNewline(cps[first].first)) ++first;
  while (last > first && isWhitespaceOrNewline(cps[last - 1].first)) --last;
  // Empty text, or text that is all white space, gives an empty string.
  if (first == last) return {};
  size_t begin = cps[first].second;
  // The cut ends at the offset of the first trailing white space code point, or at the end of the
  // text when nothing trails.
  size_t end = last < cps.size() ? cps[last].second : s.size();
  return std::string(s.substr(begin, end - begin));
}

std::size_t utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool utf8ContinuationFits(unsigned char lead, std::size_t index, unsigned char byte) {
  unsigned char low = 0x80, high = 0xBF;
  // Only the second byte has narrowed ranges: they rule out overlong forms after E0 and F0,
  // surrogates after ED, and code points above U+10FFFF after F4.
  if (index == 1) {
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  return byte >= low && byte <= high;
}

}  // namespace qln::text
