// What scripts/package makes, used as a user or a host's developer would:
// the .deb installed on this machine with apt and removed again, and the
// relocatable tarball unpacked into a folder of another name. Each is run
// without a display, for its permissions and for speech on a private
// PulseAudio server whose microphone says two sentences.
//
// Skipped unless QLN_PACKAGE_DEB / QLN_PACKAGE_TARBALL name the files
// (scripts/test sets them after scripts/package).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "process_runner.h"
#include "pulse_server.h"
#include "sphinx_sample.h"

namespace {

using namespace qln::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const char* envOr(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Root runs apt itself; anyone else through sudo, as scripts/setup does.
std::vector<std::string> asRoot(std::vector<std::string> args) {
  args[0] = programOnPath(args[0].c_str());
  if (::geteuid() != 0) args.insert(args.begin(), {programOnPath("sudo"), "-n"});
  return args;
}

ProcessResult apt(const std::vector<std::string>& args) {
  return runProcess({.args = asRoot(args), .env = {{"DEBIAN_FRONTEND", "noninteractive"}}, .timeout = 180s});
}

bool packageInstalled() {
  auto r = runProcess({.args = {programOnPath("dpkg-query"), "-W", "-f=${Status}", "qln-helper"}});
  return r.status == 0 && r.out.find("install ok installed") != std::string::npos;
}

// The package comes off again however the test ends.
struct Removal {
  ~Removal() {
    if (packageInstalled()) apt({"apt-get", "remove", "-y", "-qq", "qln-helper"});
  }
};

std::vector<json> jsonLines(const std::string& out) {
  std::vector<json> lines;
  for (const auto& l : splitLines(out)) lines.push_back(json::parse(l));
  return lines;
}

// The one-shot modes: no display here, and the private server's socket for
// the microphone.
void checkOneShotModes(const std::string& helper, const PulseServer& server) {
  {
    SCOPED_TRACE("window-list");
    auto r = runProcess({.args = {helper, "window-list"}, .env = {{"DISPLAY", std::nullopt}}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"type\":\"windowList\",\"found\":false}\n") << r.err;
  }
  {
    SCOPED_TRACE("permissions");
    auto r = runProcess({.args = {helper, "permissions"}, .env = server.env()});
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["type"], "perms");
    const std::set<std::string> access = {"granted", "denied", "restricted", "notDetermined"};
    EXPECT_TRUE(access.count(lines[0]["camera"].get<std::string>())) << r.out;
    EXPECT_EQ(lines[0]["mic"], "granted") << "the private server's socket answers";
    // The neural model files (and Debian's en-US model) came with the package.
    EXPECT_EQ(lines[0]["speech"], "authorized");
  }
}

// Speech mode hears the sample through the installed neural engine: its
// libraries and models found relative to the binary.
void checkSpeech(const std::string& helper, const PulseServer& server) {
  SCOPED_TRACE("speech");
  auto all = sphinx::fixtureSentences();
  auto sample = sphinx::makeSample({all.at(0), all.at(2)}, 1.0);
  ASSERT_TRUE(sample) << "espeak-ng made no speech";
  const std::string wav = server.folder() + "/speech.wav";
  writeWav16(wav, sample->rate, sample->samples);

  RunningProcess p({.args = {helper, "speech"}, .env = server.env()});
  ASSERT_TRUE(p.waitForOut(R"({"ev":"start")")) << p.outSoFar() << p.errSoFar();
  ASSERT_TRUE(p.waitForOut(R"("ev":"micAcoustic")", 5)) << p.outSoFar();
  auto player = server.play(wav, "micfeed", "org.example.feeder");
  EXPECT_EQ(player->wait(60s).status, 0);
  // The last sentence ends in silence, so both finals come.
  EXPECT_TRUE(p.waitForOut(R"({"ev":"final")", 2, 30s)) << p.outSoFar();
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("speech: engine=analyzer\n"), std::string::npos) << r.err;
  std::string heard;
  for (const auto& l : jsonLines(r.out))
    if (l["ev"] == "final") heard += l["text"].get<std::string>() + " ";
  EXPECT_GE(sphinx::wordOverlap(sample->texts[0] + " " + sample->texts[1], heard), 0.8) << heard;
}

class InstalledPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PulseServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
    server = std::make_unique<PulseServer>();
    ASSERT_TRUE(server->ok()) << server->why();
  }
  std::unique_ptr<PulseServer> server;
};

TEST_F(InstalledPackage, DebianPackageInstallsRunsAndRemovesCleanly) {
  const char* deb = envOr("QLN_PACKAGE_DEB");
  if (!deb) GTEST_SKIP() << "QLN_PACKAGE_DEB names no package (scripts/package makes one)";
  // Never replace (and then remove) a copy someone installed for use.
  ASSERT_FALSE(packageInstalled()) << "qln-helper is already installed here; remove it first";
  Removal removal;
  auto installed = apt({"apt-get", "install", "-y", "-qq", "--no-install-recommends", fs::absolute(deb).string()});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  ASSERT_TRUE(packageInstalled());

  const std::string helper = "/usr/bin/qln-helper";
  for (const char* path : {"/usr/bin/qln-helper", "/usr/lib/qln-helper/libqln-neural.so",
                           "/usr/lib/qln-helper/libonnxruntime.so", "/usr/share/man/man1/qln-helper.1.gz",
                           "/usr/share/doc/qln-helper/copyright"})
    EXPECT_TRUE(fs::exists(path)) << path;
  checkOneShotModes(helper, *server);
  checkSpeech(helper, *server);

  auto removed = apt({"apt-get", "remove", "-y", "-qq", "qln-helper"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_FALSE(packageInstalled());
  for (const char* path : {"/usr/bin/qln-helper", "/usr/lib/qln-helper", "/usr/share/qln-helper",
                           "/usr/share/doc/qln-helper", "/usr/share/man/man1/qln-helper.1.gz"})
    EXPECT_FALSE(fs::exists(path)) << path << " is left behind";
}

TEST_F(InstalledPackage, UnpackedTarballRunsWhereverItIsMoved) {
  const char* tarball = envOr("QLN_PACKAGE_TARBALL");
  if (!tarball) GTEST_SKIP() << "QLN_PACKAGE_TARBALL names no tarball (scripts/package makes one)";
  // A folder with a space in its name, and the tree renamed after
  // unpacking: nothing may depend on where it was made or unpacked.
  char base[] = "/tmp/qln moved-XXXXXX";
  ASSERT_NE(::mkdtemp(base), nullptr);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{base};
  auto unpacked = runProcess({.args = {programOnPath("tar"), "-xzf", fs::absolute(tarball).string(), "-C", base}});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  std::vector<fs::path> tops;
  for (const auto& e : fs::directory_iterator(base)) tops.push_back(e.path());
  ASSERT_EQ(tops.size(), 1u) << "the tarball holds one folder";
  const fs::path moved = fs::path(base) / "elsewhere" / "helper tree";
  fs::create_directories(moved.parent_path());
  fs::rename(tops[0], moved);

  const std::string helper = (moved / "bin" / "qln-helper").string();
  ASSERT_TRUE(fs::exists(helper));
  EXPECT_FALSE(fs::exists(moved / "bin" / "qln-helper-sim")) << "the sim has a tarball of its own";
  checkOneShotModes(helper, *server);
  checkSpeech(helper, *server);
}

}  // namespace
