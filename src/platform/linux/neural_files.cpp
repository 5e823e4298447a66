/*
 * Finds the neural recogniser's model folder and checks its four files for readability and exact
 * byte size. modelRoot picks the first existing of two candidate folders, modelFiles lays out the
 * paths for one Moonshine size beneath it, and modelFilesProblem checks them in turn and reports
 * the first failure. neuralFilesInstalled chains all three for the default size, once the family
 * library has been found.
 */
#include "platform/linux/neural_files.h"

#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <utility>

#include "platform/linux/families.h"

namespace qln::platform::linux_backend {
namespace {

// The sizes of the pinned files (scripts/neural-packages.txt): a file cut
// short by a full disk or an interrupted copy is refused before ONNX Runtime
// sees it.
struct MoonshineBytes {
  std::uintmax_t encoder, decoder;
};
constexpr MoonshineBytes kTinyBytes{7937661, 20243286};
constexpr MoonshineBytes kBaseBytes{20513063, 42498870};
constexpr std::uintmax_t kTokensBytes = 532090;
constexpr std::uintmax_t kActivityBytes = 2327524;

// The size is read first, so a missing file reports the filesystem's own message. Readability is
// tested before the size is compared, so an unreadable file fails even when its size matches.
std::string checkOne(const std::string& path, std::uintmax_t expected) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  if (ec) return path + ": " + ec.message();
  if (::access(path.c_str(), R_OK) != 0) return path + ": not readable";
  if (bytes != expected) return path + ": " + std::to_string(bytes) + " bytes, expected " + std::to_string(expected);
  return "";
}

}  // namespace

const char* moonshineSizeName(MoonshineSize size) { return size == MoonshineSize::tiny ? "tiny" : "base"; }

std::filesystem::path modelRoot(const std::filesystem::path& familyDir) {
  // The build tree's folder is tried first. lexically_normal folds the ".." steps, so a familyDir
  // of /usr/lib/qln yields /usr/share/qln-helper/neural/models.
  for (const auto& root : {familyDir / "neural" / "models", familyDir / ".." / ".." / "share" / "qln-helper" / "neural" / "models"}) {
    std::error_code ec;
    // The error_code overload makes a folder that cannot be examined count as absent instead of
    // throwing.
    if (std::filesystem::is_directory(root, ec)) return root.lexically_normal();
  }
  return {};
}

ModelFiles modelFiles(const std::filesystem::path& root, MoonshineSize size) {
  // Only the encoder and decoder differ by size; the token table and the voice-activity model are
  // shared at the root.
  const auto model = root / (std::string("moonshine-") + moonshineSizeName(size));
  return {(model / "encoder_model.onnx").string(), (model / "decoder_model_merged.onnx").string(),
          (root / "tokens.txt").string(), (root / "silero_vad_v5.onnx").string(), size};
}

std::string modelFilesProblem(const ModelFiles& files) {
  const MoonshineBytes& model = files.size == MoonshineSize::tiny ? kTinyBytes : kBaseBytes;
  const std::pair<const std::string*, std::uintmax_t> expected[] = {
      {&files.encoder, model.encoder},
      {&files.decoder, model.decoder},
      {&files.tokens, kTokensBytes},
      {&files.activity, kActivityBytes},
  };
  // Files are checked in the order encoder, decoder, tokens, activity, and only the first problem
  // is reported.
  for (const auto& [path, bytes] : expected)
    if (auto problem = checkOne(*path, bytes); !problem.empty()) return problem;
  return "";
}

bool neuralFilesInstalled() {
  const std::string family = familyPath(kNeuralFamilyFile);
  if (family.empty()) return false;
  // The family library's own folder is the familyDir that modelRoot expects.
  const auto root = modelRoot(std::filesystem::path(family).parent_path());
  return !root.empty() && modelFilesProblem(modelFiles(root, kDefaultMoonshine)).empty();
}

}  // namespace qln::platform::linux_backend
