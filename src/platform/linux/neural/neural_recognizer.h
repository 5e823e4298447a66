// The legacy recogniser on Moonshine: the same model as the analyzer (one
// copy per process) and the same voice-activity segmentation, behind the
// request-and-task shape the legacy runner drives.
//
// A recogniser listens to one stream of audio, whatever request it came
// through: requests follow one another (the runner replaces them at every
// final, every 8 s and after errors), and the stream's open segment goes on
// across them, so a replaced request loses none of the person's words. Its
// thread ("qln.legacy") segments the stream and decodes: a segment that
// closes at a pause becomes the final of the task then served (one final
// per task, as a platform recogniser ends its task with it); while a segment
// is open its audio so far is decoded again now and then as a partial. A
// task cancelled after a partial had the partial's text published for it,
// so the segment goes on from the end of that partial's audio, which lies
// at the quietest moment near its end, between words.
#pragma once

#include <memory>
#include <string>

#include "platform/linux/neural/neural_analyzer.h"
#include "platform/speech_recognizer.h"

namespace qln::platform::linux_backend::neural {

// The domain of kUnavailableCode: the model cannot be used.
inline constexpr const char* kRecognizerDomain = "qln.neural.recognizer";

class NeuralRecognition final : public SpeechRecognition {
 public:
  explicit NeuralRecognition(NeuralModels& models) : models_(models) {}
  // Nothing to ask: the files being there is the permission.
  SpeechAuthorization authorizationStatus() override;
  void requestAuthorization(std::function<void(SpeechAuthorization)> done) override;
  // None for a locale without a model, or once the model has failed to load
  // (the caller then takes another recogniser).
  std::shared_ptr<SpeechRecognizer> recognizer(const std::string& locale) override;

 private:
  NeuralModels& models_;
};

}  // namespace qln::platform::linux_backend::neural
