// One utterance of 16 kHz mono 16-bit audio through the leased decoder,
// ended where the decoder's voice detector hears speech end, as
// pocketsphinx_continuous does: what a legacy recognition request decodes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_converter.h"
#include "platform/audio_format.h"
#include "platform/linux/speech/sphinx_model.h"

namespace qln::platform::linux_backend::sphinx {

// The decoder's own format.
AudioFormat decoderFormat();

// Brings buffers of any format to the decoder's format, through the
// platform converter when they are not in it already.
class DecoderFeed {
 public:
  // The samples of `buffer` in the decoder's format, valid until the next call.
  std::span<const std::int16_t> convert(const PcmBuffer& buffer);
  // What the resampler still holds back, at the end of the stream.
  std::span<const std::int16_t> drain();

 private:
  std::span<const std::int16_t> run(const PcmBuffer* buffer, std::uint32_t capacity);

  AudioConverterPtr converter_;
  PcmBufferPtr out_;
  std::vector<std::int16_t> direct_;
};

class SphinxStream {
 public:
  struct Events {
    std::function<void(const std::string&)> hypothesis;  // the utterance so far, when it changes
    std::function<void(const std::string&)> utterance;   // its text, at the end of speech
  };

  // Starts the stream on the leased decoder (ok() is false when the decoder
  // refuses). It ends at the first end of speech.
  SphinxStream(SphinxModel::Lease lease, Events events);
  ~SphinxStream();
  SphinxStream(const SphinxStream&) = delete;
  SphinxStream& operator=(const SphinxStream&) = delete;

  bool ok() const { return ok_; }
  // Still decoding: not finished, and not over after its utterance.
  bool open() const { return open_; }
  void feed(std::span<const std::int16_t> samples);
  // Ends the audio: an utterance in progress is reported. Nothing is
  // decoded after it.
  void finish();

 private:
  void process(const std::int16_t* samples, std::size_t count);
  void endUtterance();

  SphinxModel::Lease lease_;
  Events events_;
  bool ok_ = false;
  bool open_ = false;     // the utterance is started in the decoder
  bool inSpeech_ = false; // the detector heard speech in it
  std::size_t sinceHypothesis_ = 0;
  std::string lastHypothesis_;
};

}  // namespace qln::platform::linux_backend::sphinx
