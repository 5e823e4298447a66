// The legacy recogniser on PocketSphinx: each request is one utterance,
// decoded on a thread of its own task.
#pragma once

#include <memory>
#include <string>

#include "platform/linux/speech/sphinx_model.h"
#include "platform/speech_recognizer.h"

namespace qln::platform::linux_backend::sphinx {

// The domain of kUnavailableCode: the model would not load, or the decoder
// refused the audio.
inline constexpr const char* kSphinxDomain = "qln.sphinx";

class SphinxRecognizer final : public SpeechRecognizer {
 public:
  explicit SphinxRecognizer(SphinxModel& model) : model_(model) {}
  bool supportsOnDeviceRecognition() override { return true; }
  RecognitionRequestPtr makeRequest() override;
  RecognitionTaskPtr startTask(RecognitionRequestPtr request, RecognitionHandler handler) override;

 private:
  SphinxModel& model_;
};

class SphinxRecognition final : public SpeechRecognition {
 public:
  explicit SphinxRecognition(SphinxModel& model) : model_(model) {}
  // Nothing to ask the user on this system: the model being there is the
  // permission.
  SpeechAuthorization authorizationStatus() override;
  void requestAuthorization(std::function<void(SpeechAuthorization)> done) override;
  std::shared_ptr<SpeechRecognizer> recognizer(const std::string& locale) override;

 private:
  SphinxModel& model_;
};

}  // namespace qln::platform::linux_backend::sphinx
