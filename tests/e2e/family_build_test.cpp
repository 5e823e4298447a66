// The product binary uses only family libraries made in its own build. A
// stand-in window family lists one window whatever the display, so
// window-list's answer tells whether the binary used it; a copy of the binary
// gets it beside itself or where an installed tree keeps it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "binaries.h"
#include "process_runner.h"
#include "qln_build_id.h"

namespace {

namespace fs = std::filesystem;
using namespace qln::testing;

const std::string kNotFound = "{\"type\":\"windowList\",\"found\":false}\n";
const std::string kStubWindow =
    "{\"type\":\"windowList\",\"found\":true,\"onscreen\":true,\"alpha\":1.0,"
    "\"bounds\":{\"x\":10.0,\"y\":20.0,\"w\":300.0,\"h\":200.0},\"display\":9}\n";
const std::string kStaleLine =
    "qln-helper: libqln-x11.so was built with another qln-helper (build 0.0.0-0+stale, this binary " QLN_BUILD_ID
    "); not using it\n";

enum class Layout { beside, installed };

// A copy of the binary in a folder of its own whose libqln-x11.so is `family`
// and which has no other family.
fs::path binaryWith(const fs::path& root, const fs::path& family, Layout layout) {
  const fs::path bin = layout == Layout::installed ? root / "bin" : root;
  const fs::path lib = layout == Layout::installed ? root / "lib" / "qln-helper" : root;
  fs::remove_all(root);
  fs::create_directories(bin);
  fs::create_directories(lib);
  fs::copy_file(kHelper, bin / "qln-helper");
  fs::copy_file(family, lib / "libqln-x11.so");
  return bin / "qln-helper";
}

TEST(FamilyBuild, OnlyAFamilyOfThisBuildIsUsed) {
  struct Case {
    const char* name;
    fs::path family;
    Layout layout;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"this build's, beside the binary", QLN_STUB_FAMILY_CURRENT, Layout::beside, kStubWindow, ""},
      {"this build's, installed", QLN_STUB_FAMILY_CURRENT, Layout::installed, kStubWindow, ""},
      {"another build's, beside the binary", QLN_STUB_FAMILY_STALE, Layout::beside, kNotFound, kStaleLine},
      {"another build's, installed", QLN_STUB_FAMILY_STALE, Layout::installed, kNotFound, kStaleLine},
      // The real one: no X server answers, and it says nothing of its build.
      {"the real X family", fs::path(kHelper).parent_path() / "libqln-x11.so", Layout::beside, kNotFound, ""},
  };
  const fs::path root = tempPath("family-build");
  for (const auto& c : cases) {
    if (!fs::exists(c.family)) {
      ADD_FAILURE() << c.name << ": " << c.family << " was not built";
      continue;
    }
    const fs::path binary = binaryWith(root, c.family, c.layout);
    auto r = runProcess({.args = {binary.string(), "window-list", "--pid", "4242", "--window", "77"},
                         .env = {{"DISPLAY", ":65000"}, {"XAUTHORITY", std::nullopt}}});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  fs::remove_all(root);
}

}  // namespace
