/*
 * Converts incoming PCM to the decoder's 16 kHz mono int16 format and feeds it to a PocketSphinx
 * decoder, one utterance per stream. DecoderFeed copies buffers already in that format and sends
 * the rest through a cached platform converter into one reused output buffer; drain flushes what
 * the converter still holds. SphinxStream starts a stream and an utterance on the leased decoder
 * when it is built, feeds audio in 1600-sample slices, and reports a changed partial hypothesis at
 * most every 3200 samples of speech. It ends the utterance when the voice detector goes from
 * speech to silence, or on finish, and from then on feed does nothing.
 */
#include "platform/linux/speech/sphinx_stream.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <cmath>

namespace qln::platform::linux_backend::sphinx {
namespace {

// Samples per second the decoder takes: at this rate 1600 samples are 100 ms and 3200 are 200 ms.
constexpr double kDecoderRate = 16000;
// The decoder gets audio in slices of 100 ms. The hypothesis is read at most
// every 200 ms: reading it walks the search, and a partial line five times a
// second is all the host shows.
constexpr std::size_t kSliceSamples = 1600;
constexpr std::size_t kHypothesisSamples = 3200;

}  // namespace

AudioFormat decoderFormat() { return AudioFormat{kDecoderRate, 1, CommonFormat::int16, false}; }

std::span<const std::int16_t> DecoderFeed::convert(const PcmBuffer& buffer) {
  const AudioFormat& in = buffer.format();
  // An empty buffer gives an empty span, and so does a rate that is zero, negative or NaN, because
  // the negated comparison also rejects NaN.
  if (buffer.frameLength() == 0 || !(in.sampleRate > 0)) return {};
  // Already in the decoder's format: the first channel is copied into direct_, and the returned
  // span points there until the next call.
  if (in.sampleRate == kDecoderRate && in.channelCount == 1 && in.commonFormat == CommonFormat::int16) {
    const std::int16_t* samples = buffer.int16ChannelData()[0];
    direct_.assign(samples, samples + buffer.frameLength());
    return direct_;
  }
  // The converter is rebuilt whenever the input format differs from the one it was made for. A
  // failed make leaves converter_ null, so drain then returns nothing.
  if (!converter_ || !(converter_->inputFormat() == in)) {
    converter_ = AudioConverter::make(in, decoderFormat());
    if (!converter_) return {};
  }
  // The capacity is the input frames scaled to 16 kHz and rounded up, plus 1024 frames of slack.
  // For example, 4410 frames at 44100 Hz give 1600, so the capacity is 2624.
  const double frames = std::ceil(buffer.frameLength() * kDecoderRate / in.sampleRate);
  return run(&buffer, static_cast<std::uint32_t>(frames) + 1024);
}

std::span<const std::int16_t> DecoderFeed::drain() {
  if (!converter_) return {};
  // A null buffer makes the input callback report end of stream, so the converter flushes what it
  // holds into up to 4096 frames.
  return run(nullptr, 4096);
}

std::span<const std::int16_t> DecoderFeed::run(const PcmBuffer* buffer, std::uint32_t capacity) {
  // The output buffer is reallocated only when it is too small, so a later, smaller run reuses it.
  // The span returned points into out_ and is overwritten by the next run.
  if (!out_ || out_->frameCapacity() < capacity) {
    out_ = PcmBuffer::make(decoderFormat(), capacity);
    if (!out_) return {};
  }
  // The callback hands the buffer over once. A second request within the same convert call gets
  // noDataNow rather than the same samples again.
  bool handed = false;
  auto result = converter_->convert(*out_, [&](std::uint32_t, InputStatus& status) -> const PcmBuffer* {
    if (!buffer) {
      status = InputStatus::endOfStream;
      return nullptr;
    }
    if (handed) {
      status = InputStatus::noDataNow;
      return nullptr;
    }
    handed = true;
    status = InputStatus::haveData;
    return buffer;
  });
  if (!result.ok()) return {};
  return {out_->int16ChannelData()[0], out_->frameLength()};
}

// ok_ and open_ stay false unless both calls succeed. The && means ps_start_utt runs only after
// ps_start_stream succeeded.
SphinxStream::SphinxStream(SphinxModel::Lease lease, Events events)
    : lease_(std::move(lease)), events_(std::move(events)) {
  ps_decoder_t* ps = lease_.decoder();
  ok_ = ps_start_stream(ps) >= 0 && ps_start_utt(ps) >= 0;
  open_ = ok_;
}

SphinxStream::~SphinxStream() {
  // The decoder goes back to the model with no utterance left open.
  if (open_) ps_end_utt(lease_.decoder());
}

void SphinxStream::feed(std::span<const std::int16_t> samples) {
  // The loop stops as soon as process ends the utterance, so the samples after the end of speech
  // are dropped.
  while (!samples.empty() && open_) {
    const std::size_t n = std::min(samples.size(), kSliceSamples);
    process(samples.data(), n);
    samples = samples.subspan(n);
  }
}

void SphinxStream::process(const std::int16_t* samples, std::size_t count) {
  ps_decoder_t* ps = lease_.decoder();
  // A slice the decoder rejects is skipped without changing any state.
  if (ps_process_raw(ps, samples, count, FALSE, FALSE) < 0) return;
  const bool speech = ps_get_in_speech(ps) != 0;
  // At the onset of speech the counter is set to the threshold, so the first speech slice reads a
  // hypothesis at once: 3200 + 1600 reaches the threshold and resets the counter to 0. After that
  // a hypothesis is read every two 1600-sample slices.
  if (speech && !inSpeech_) {
    inSpeech_ = true;
    sinceHypothesis_ = kHypothesisSamples;
  }
  if (inSpeech_ && speech) {
    sinceHypothesis_ += count;
    if (sinceHypothesis_ >= kHypothesisSamples) {
      sinceHypothesis_ = 0;
      const char* hyp = ps_get_hyp(ps, nullptr);
      std::string text = hyp ? hyp : "";
      // Only non-empty text that differs from the last one reported is passed on.
      if (!text.empty() && text != lastHypothesis_) {
        lastHypothesis_ = text;
        if (events_.hypothesis) events_.hypothesis(text);
      }
    }
  }
  // The detector let go after its trailing silence: the utterance is over.
  if (inSpeech_ && !speech) endUtterance();
}

void SphinxStream::endUtterance() {
  ps_decoder_t* ps = lease_.decoder();
  ps_end_utt(ps);
  // open_ goes false even when no speech was heard, so finish on silence closes the decoder's
  // utterance and reports nothing.
  open_ = false;
  if (inSpeech_) {
    const char* hyp = ps_get_hyp(ps, nullptr);
    const std::string text = hyp ? hyp : "";
    inSpeech_ = false;
    // The final text is reported when it is non-empty, or when partials were reported earlier, so
    // a listener that saw partials is told even of an empty final.
    const bool reported = !lastHypothesis_.empty();
    lastHypothesis_.clear();
    if ((reported || !text.empty()) && events_.utterance) events_.utterance(text);
  }
}

// After the utterance has ended, open_ is false and this does nothing.
void SphinxStream::finish() {
  if (open_) endUtterance();
}

}  // namespace qln::platform::linux_backend::sphinx
