#include "platform/linux/neural_files.h"

#include <unistd.h>

#include <cstdint>
#include <system_error>

#include "platform/linux/families.h"

namespace qln::platform::linux_backend {
namespace {

// The sizes of the pinned files (scripts/neural-packages.txt): a file cut
// short by a full disk or an interrupted copy is refused before ONNX Runtime
// sees it.
struct Expected {
  const char* name;
  std::uintmax_t bytes;
};
constexpr Expected kSizes[] = {
    {"moonshine-tiny/encoder_model.onnx", 7937661},  {"moonshine-tiny/decoder_model_merged.onnx", 20243286},
    {"moonshine-base/encoder_model.onnx", 20513063}, {"moonshine-base/decoder_model_merged.onnx", 42498870},
    {"silero_vad_v5.onnx", 2327524},                 {"tokens.txt", 532090},
};

std::string checkOne(const std::filesystem::path& path) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  if (ec) return path.string() + ": " + ec.message();
  if (::access(path.c_str(), R_OK) != 0) return path.string() + ": not readable";
  const std::string key = path.parent_path().filename().string() + "/" + path.filename().string();
  for (const auto& e : kSizes) {
    const std::string name = e.name;
    if (name == key || name == path.filename().string()) {
      if (bytes != e.bytes)
        return path.string() + ": " + std::to_string(bytes) + " bytes, expected " + std::to_string(e.bytes);
      return "";
    }
  }
  return "";
}

}  // namespace

const char* moonshineSizeName(MoonshineSize size) { return size == MoonshineSize::tiny ? "tiny" : "base"; }

std::filesystem::path modelRoot(const std::filesystem::path& familyDir) {
  for (const auto& root : {familyDir / "neural" / "models", familyDir / ".." / ".." / "share" / "qln-helper" / "neural" / "models"}) {
    std::error_code ec;
    if (std::filesystem::is_directory(root, ec)) return root.lexically_normal();
  }
  return {};
}

ModelFiles modelFiles(const std::filesystem::path& root, MoonshineSize size) {
  const auto model = root / (std::string("moonshine-") + moonshineSizeName(size));
  return {(model / "encoder_model.onnx").string(), (model / "decoder_model_merged.onnx").string(),
          (root / "tokens.txt").string(), (root / "silero_vad_v5.onnx").string()};
}

std::string modelFilesProblem(const ModelFiles& files) {
  for (const auto* path : {&files.encoder, &files.decoder, &files.tokens, &files.activity})
    if (auto problem = checkOne(*path); !problem.empty()) return problem;
  return "";
}

bool neuralFilesInstalled() {
  const std::string family = familyPath(kNeuralFamilyFile);
  if (family.empty()) return false;
  const auto root = modelRoot(std::filesystem::path(family).parent_path());
  return !root.empty() && modelFilesProblem(modelFiles(root, kDefaultMoonshine)).empty();
}

}  // namespace qln::platform::linux_backend
