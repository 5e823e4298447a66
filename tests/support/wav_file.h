// Reading back a recording the program wrote: 16-bit PCM WAV, its header
// checked against the file's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qln::testing {

struct WavFile {
  bool exists = false;
  // RIFF, WAVE, fmt and data tags in place, RIFF and data sizes agree with
  // the file's length; 16-bit PCM.
  bool valid = false;
  std::uint32_t rate = 0;
  std::vector<std::int16_t> samples;
};

WavFile readRecorded(const std::string& path);

// The file's bytes; none when it cannot be read.
std::vector<unsigned char> readFile(const std::string& path);
// The little-endian 32-bit word at `at`.
std::uint32_t le32(const std::vector<unsigned char>& bytes, std::size_t at);
// Data size of a finalized file, checked against its length and RIFF size.
std::uint32_t finalizedDataBytes(const std::string& path);

}  // namespace qln::testing
