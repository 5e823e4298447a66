// A transcription engine as speech mode holds it.
#pragma once

#include <functional>

namespace qln {

class SpeechListener {
 public:
  virtual ~SpeechListener() = default;
  // Begins engine start attempt 0.
  virtual void start() = 0;
  // Synchronous: ends transcription and finalises the engine's recording
  // before it returns.
  virtual void stop() = 0;
  // Ends as stop() does, but may first give the engine a bounded moment to
  // settle what it already heard; `done` runs on the main queue once the
  // recording is finalised.
  virtual void stopThen(std::function<void()> done) {
    stop();
    done();
  }
};

}  // namespace qln
