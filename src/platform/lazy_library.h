// The one place the program opens shared libraries and looks up functions
// by name. A library is opened only when something first needs it, so that
// the modes that never use it do not pay for loading it at start-up; it then
// stays loaded for the rest of the process.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace qln::platform {

class LazyLibrary {
 public:
  // By soname, through the system's library search path.
  explicit LazyLibrary(std::string soname);
  // The first of `files` that exists. One that exists but does not open is
  // the failure: a broken copy never hides behind another.
  explicit LazyLibrary(std::vector<std::filesystem::path> files);
  // By soname, only when something in the process has loaded it already:
  // its functions are used when it is there, and are no reason to load it.
  static LazyLibrary ifLoaded(std::string soname);

  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // Each of these opens the library on the first call from any thread. A
  // failure is final: the library is never tried again.
  bool open();
  // Why the library is not open; empty when it is.
  const std::string& error();
  // The named function (or datum); null when the library or the name is
  // missing.
  void* address(const char* name);
  template <class Function>
  Function* function(const char* name) {
    return reinterpret_cast<Function*>(address(name));
  }

 private:
  enum class Source { soname, files, alreadyLoaded };
  LazyLibrary(Source source, std::string soname);
  void load();

  Source source_;
  std::string soname_;
  std::vector<std::filesystem::path> files_;
  std::once_flag opened_;
  void* handle_ = nullptr;
  std::string error_;
};

// An optional system function, looked up by name over every image already
// loaded into the global scope, so the program starts where it is missing.
// Libraries this program opened itself are private and not searched.
void* loadedSymbol(const char* name);

}  // namespace qln::platform

// The linker-level name of a library function whose header renames it (ICU
// appends its version): the name after macro expansion, as a string.
#define QLN_SYMBOL_NAME(f) QLN_SYMBOL_NAME_EXPANDED(f)
#define QLN_SYMBOL_NAME_EXPANDED(f) #f
