/*
 * Reads WAV recordings back for tests. readRecorded decodes a file into a WavFile and judges its
 * header, and finalizedDataBytes checks a finished file's sizes with non-fatal gtest expectations.
 */
#include "wav_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace qln::testing {

WavFile readRecorded(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  WavFile w;
  // A missing file gives exists false; a file under 44 bytes gives exists true, valid false and no
  // samples.
  if (!in) return w;
  w.exists = true;
  std::vector<unsigned char> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (b.size() < 44) return w;
  auto tag = [&](std::size_t at, const char* text) { return std::string(b.begin() + at, b.begin() + at + 4) == text; };
  // Offset 22 holds the low byte of the channel count and 34 the bits per sample. Samples are
  // decoded even when valid is false.
  w.valid = tag(0, "RIFF") && tag(8, "WAVE") && tag(12, "fmt ") && tag(36, "data") && le32(b, 4) == b.size() - 8 &&
            le32(b, 40) == b.size() - 44 && b[22] == 1 && b[34] == 16;
  w.rate = le32(b, 24);
  w.samples.resize((b.size() - 44) / 2);
  for (std::size_t i = 0; i < w.samples.size(); ++i)
    w.samples[i] = static_cast<std::int16_t>(b[44 + 2 * i] | (b[45 + 2 * i] << 8));
  return w;
}

std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t le32(const std::vector<unsigned char>& b, std::size_t at) {
  // The top byte is widened first so that shifting it by 24 stays unsigned.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

std::uint32_t finalizedDataBytes(const std::string& path) {
  auto file = readFile(path);
  EXPECT_GE(file.size(), 44u);
  if (file.size() < 44) return 0;
  // Failed expectations are recorded, but the data size is still returned.
  EXPECT_EQ(le32(file, 40), file.size() - 44);
  EXPECT_EQ(le32(file, 4), le32(file, 40) + 36);
  return le32(file, 40);
}

}  // namespace qln::testing
