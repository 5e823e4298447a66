// Unicode-aware text helpers over UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qln::text {

// Removes leading and trailing white space and line breaks (every Unicode
// space separator, tab, line feed, vertical tab, form feed, carriage return,
// U+0085, U+2028, U+2029). Text that is not valid UTF-8 is returned as is.
std::string trimWhitespaceAndNewlines(std::string_view s);

// `s` with each ill-formed sequence (its longest start that could still have
// become a character, or else one byte) replaced by U+FFFD, as the platform
// reads text handed over as bytes.
std::string repairUtf8(std::string_view s);

// Bytes of the sequence a lead byte starts: 1 for ASCII, 0 for a byte that
// starts none.
std::size_t utf8SequenceLength(unsigned char lead);

// Whether `byte` may stand at `index` (1 to 3) of the sequence `lead`
// starts: the second byte's range depends on the lead.
bool utf8ContinuationFits(unsigned char lead, std::size_t index, unsigned char byte);

}  // namespace qln::text
