#include "platform/linux/families.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "output/output.h"
#include "platform/lazy_library.h"

namespace qln::platform::linux_backend {
namespace {

std::mutex& loadLock() {
  static auto* m = new std::mutex;
  return *m;
}

std::map<std::string, std::string>& loadErrors() {
  static auto* errors = new std::map<std::string, std::string>;
  return *errors;
}

// Beside the binary (the build tree), then in the installed library folder.
std::vector<std::filesystem::path> candidates(const char* file) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {file};
  auto dir = exe.parent_path();
  return {dir / file, dir / ".." / "lib" / "qln-helper" / file};
}

// Opens the library once, checks that it comes from this build and returns
// its entry point; remembers a failure so that no later call tries again or
// says it again.
void* entryPoint(const char* file, const char* entry) {
  std::lock_guard<std::mutex> guard(loadLock());
  static auto* entries = new std::map<std::string, void*>;
  // Never closed: the family's objects live as long as the process.
  static auto* libraries = new std::map<std::string, LazyLibrary>;
  if (auto it = entries->find(file); it != entries->end()) return it->second;
  void*& found = (*entries)[file];
  LazyLibrary& library = libraries->try_emplace(file, candidates(file)).first->second;
  if (!library.open()) {
    loadErrors()[file] = library.error();
    return nullptr;
  }
  const auto* build = static_cast<const char*>(library.address(kFamilyBuildSymbol));
  if (!build || std::string(build) != buildId()) {
    std::string why = std::string("built with another qln-helper (build ") + (build ? build : "unknown") +
                      ", this binary " + buildId() + ")";
    output::errLine(std::string("qln-helper: ") + file + " was " + why + "; not using it");
    loadErrors()[file] = why;
    return nullptr;
  }
  found = library.address(entry);
  if (!found) loadErrors()[file] = std::string("no entry point ") + entry;
  return found;
}

// The family object, made once by the entry point.
template <class Family>
Family* family(const char* file, const char* entry) {
  static Family* const made = [&]() -> Family* {
    auto make = reinterpret_cast<Family* (*)()>(entryPoint(file, entry));
    Family* f = make ? make() : nullptr;
    if (make && !f) {
      std::lock_guard<std::mutex> guard(loadLock());
      loadErrors()[file] = "the family cannot start";
    }
    return f;
  }();
  return made;
}

}  // namespace

std::string familyPath(const char* file) {
  for (const auto& path : candidates(file)) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return path.string();
  }
  return "";
}

AudioFamily* audioFamily() { return family<AudioFamily>(kAudioFamilyFile, kAudioFamilyEntry); }
SpeechFamily* speechFamily() { return family<SpeechFamily>(kSpeechFamilyFile, kSpeechFamilyEntry); }
NeuralFamily* neuralFamily() { return family<NeuralFamily>(kNeuralFamilyFile, kNeuralFamilyEntry); }
WindowFamily* windowFamily() { return family<WindowFamily>(kWindowFamilyFile, kWindowFamilyEntry); }

std::string familyLoadError(const char* file) {
  std::lock_guard<std::mutex> guard(loadLock());
  auto it = loadErrors().find(file);
  return it == loadErrors().end() ? std::string() : it->second;
}

}  // namespace qln::platform::linux_backend
