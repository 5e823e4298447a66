// Speech recognition on Linux: Moonshine from the neural family, on the
// model the analyzer uses; PocketSphinx from the speech family only when the
// neural files are missing or their model would not load. Each library is
// opened only when a recogniser is asked for. Authorization is either
// recogniser's files being installed and readable, which needs no library.
#include "platform/linux/families.h"
#include "platform/linux/neural_files.h"
#include "platform/linux/speech_model_files.h"
#include "platform/speech_recognizer.h"

namespace qln::platform {
namespace {

class LinuxSpeechRecognition final : public SpeechRecognition {
 public:
  SpeechAuthorization authorizationStatus() override {
    return (linux_backend::modelInstalled(linux_backend::debianEnUs()) && familyFileFound()) ||
                   linux_backend::neuralFilesInstalled()
               ? SpeechAuthorization::authorized
               : SpeechAuthorization::notDetermined;
  }
  // Nothing to prompt on this system.
  void requestAuthorization(std::function<void(SpeechAuthorization)> done) override {
    if (done) done(authorizationStatus());
  }
  std::shared_ptr<SpeechRecognizer> recognizer(const std::string& locale) override {
    if (linux_backend::neuralFilesInstalled())
      if (auto* neural = linux_backend::neuralFamily())
        if (auto r = neural->recognition().recognizer(locale)) return r;
    auto* family = linux_backend::speechFamily();
    return family ? family->recognition().recognizer(locale) : nullptr;
  }

 private:
  static bool familyFileFound() { return !linux_backend::familyPath(linux_backend::kSpeechFamilyFile).empty(); }
};

}  // namespace

SpeechRecognition& speechRecognition() {
  static auto* r = new LinuxSpeechRecognition;
  return *r;
}

}  // namespace qln::platform
