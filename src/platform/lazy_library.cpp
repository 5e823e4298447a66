#include "platform/lazy_library.h"

#include <dlfcn.h>

#include <system_error>
#include <utility>

namespace qln::platform {
namespace {

std::string lastError(const std::string& fallback) {
  const char* e = dlerror();
  return e ? e : fallback;
}

}  // namespace

LazyLibrary::LazyLibrary(std::string soname) : LazyLibrary(Source::soname, std::move(soname)) {}

LazyLibrary::LazyLibrary(std::vector<std::filesystem::path> files)
    : source_(Source::files), files_(std::move(files)) {}

LazyLibrary::LazyLibrary(Source source, std::string soname) : source_(source), soname_(std::move(soname)) {}

LazyLibrary LazyLibrary::ifLoaded(std::string soname) { return LazyLibrary(Source::alreadyLoaded, std::move(soname)); }

void LazyLibrary::load() {
  std::call_once(opened_, [this] {
    // Private (RTLD_LOCAL): what one library defines never stands in for a
    // name the program or another library looks up. Bound now: a library
    // that lacks a function it needs fails here, not in the middle of a call.
    switch (source_) {
      case Source::soname:
        handle_ = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) error_ = lastError(soname_ + ": cannot be opened");
        return;
      case Source::alreadyLoaded:
        handle_ = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (!handle_) error_ = soname_ + ": not loaded";
        return;
      case Source::files:
        for (const auto& path : files_) {
          std::error_code ec;
          if (!std::filesystem::exists(path, ec)) continue;
          handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
          if (!handle_) error_ = lastError(path.string() + ": cannot be opened");
          return;
        }
        error_ = "not found";
        return;
    }
  });
}

bool LazyLibrary::open() {
  load();
  return handle_ != nullptr;
}

const std::string& LazyLibrary::error() {
  load();
  return error_;
}

void* LazyLibrary::address(const char* name) {
  load();
  return handle_ ? dlsym(handle_, name) : nullptr;
}

void* loadedSymbol(const char* name) { return dlsym(RTLD_DEFAULT, name); }

}  // namespace qln::platform
