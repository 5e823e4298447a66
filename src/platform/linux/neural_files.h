// Where the neural recogniser's files lie, and whether they are all there.
// Answering needs neither sherpa-onnx nor ONNX Runtime, so the modes that
// only ask (permissions, the engine choice) load nothing for it.
#pragma once

#include <filesystem>
#include <string>

namespace qln::platform::linux_backend {

// Moonshine comes in two sizes; base is the more accurate.
enum class MoonshineSize { tiny, base };
const char* moonshineSizeName(MoonshineSize size);

// The size the helper transcribes with.
inline constexpr MoonshineSize kDefaultMoonshine = MoonshineSize::base;

struct ModelFiles {
  std::string encoder;
  std::string decoder;   // the merged decoder
  std::string tokens;    // the token table sherpa-onnx reads
  std::string activity;  // Silero VAD
  MoonshineSize size = kDefaultMoonshine;
};

// The model folder for a family library in `familyDir`: neural/models beside
// it (the build tree), or share/qln-helper/neural/models of the installed
// tree it belongs to. Empty when neither exists.
std::filesystem::path modelRoot(const std::filesystem::path& familyDir);

ModelFiles modelFiles(const std::filesystem::path& root, MoonshineSize size);

// Empty when every file is there, readable and of the size this build was
// made for; else which file is not and why.
std::string modelFilesProblem(const ModelFiles& files);

// The family library and its model files of the default size are installed.
bool neuralFilesInstalled();

}  // namespace qln::platform::linux_backend
