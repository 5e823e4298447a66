// libqln-neural.so: the analyzer engine and the legacy recogniser on one
// Moonshine model. Its model files are found relative to this library, so
// an installed tree can move.
#include <dlfcn.h>

#include <filesystem>

#include "platform/linux/families.h"
#include "platform/linux/neural/neural_analyzer.h"
#include "platform/linux/neural/neural_recognizer.h"
#include "platform/linux/neural_files.h"

namespace qln::platform::linux_backend {
namespace {

std::filesystem::path ownFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 || !info.dli_fname) return {};
  std::error_code ec;
  auto path = std::filesystem::canonical(info.dli_fname, ec);
  return ec ? std::filesystem::path(info.dli_fname).parent_path() : path.parent_path();
}

class MoonshineFamily final : public NeuralFamily {
 public:
  explicit MoonshineFamily(const ModelFiles& files)
      : models_(neural::defaultSettings(files)), analysis_(models_), recognition_(models_) {}
  SpeechAnalysis& analysis() override { return analysis_; }
  SpeechRecognition& recognition() override { return recognition_; }

 private:
  neural::NeuralModels models_;
  neural::NeuralAnalysis analysis_;
  neural::NeuralRecognition recognition_;
};

}  // namespace
}  // namespace qln::platform::linux_backend

extern "C" __attribute__((visibility("default"))) qln::platform::linux_backend::NeuralFamily* qln_neural_family() {
  using namespace qln::platform::linux_backend;
  static auto* family = new MoonshineFamily(modelFiles(modelRoot(ownFolder()), kDefaultMoonshine));
  return family;
}
