// What scripts/package makes, used as a user or a host's developer would:
// the .deb installed on this machine with apt and removed again, and the
// relocatable tarball unpacked into a folder of another name. Each is run
// without a display, for its permissions, the dictation probe and speech on
// a private PulseAudio server whose microphone says two sentences. The
// package needs no PocketSphinx: it runs where PocketSphinx is hidden from
// it, and a tree without the neural files still falls back to PocketSphinx.
//
// Skipped unless QLN_PACKAGE_DEB / QLN_PACKAGE_TARBALL name the files
// (scripts/test sets them after scripts/package).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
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

// Marks a copy these tests installed, so that one left behind by a run that
// was killed mid-test is taken off by the next run rather than blocking it.
const fs::path kInstalledByTest = "/var/tmp/qln-helper-installed-by-test";

void removePackage() {
  if (packageInstalled()) apt({"apt-get", "remove", "-y", "-qq", "qln-helper"});
  std::error_code ignored;
  if (!packageInstalled()) fs::remove(kInstalledByTest, ignored);
}

// True when a copy someone installed for use is present: never replace (and
// then remove) that one.
bool installedForUse() {
  if (packageInstalled() && fs::exists(kInstalledByTest)) removePackage();
  return packageInstalled();
}

// The package comes off again however the test ends.
struct Removal {
  Removal() { std::ofstream(kInstalledByTest) << "installed by qln-helper's install tests\n"; }
  ~Removal() { removePackage(); }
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
    // The neural model files came with the package.
    EXPECT_EQ(lines[0]["speech"], "authorized");
  }
  {
    SCOPED_TRACE("dictation");
    auto r = runProcess({.args = {helper, "dictation"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"type\":\"dictation\",\"state\":\"on\"}\n") << r.err;
  }
}

// How a speech run is made and what it must show.
struct SpeechRun {
  std::vector<std::string> wrapper;  // the command the helper runs under, if any
  std::vector<std::string> options;  // after "speech"
  std::string engineLine;            // on standard error
  std::string startLine;             // the first request's or session's
  double overlap = 0.8;              // of the words said, in the finals
};

// What the run showed beside its lines: the libraries the helper had mapped
// while it heard.
struct SpeechSeen {
  std::string maps;
};

std::string finalsOf(const std::string& out) {
  std::string heard;
  for (const auto& l : jsonLines(out))
    if (l["ev"] == "final") heard += l["text"].get<std::string>() + " ";
  return heard;
}

// Speech mode hears the sample with the installed files: libraries and
// models found relative to the binary.
SpeechSeen checkSpeech(const std::string& helper, const PulseServer& server, const SpeechRun& run) {
  SCOPED_TRACE("speech " + run.engineLine);
  SpeechSeen seen;
  const auto steady = sphinx::steadySentences();
  auto sample = sphinx::makeSample({steady.at(0), steady.at(1)}, 1.0);
  EXPECT_TRUE(sample) << "espeak-ng made no speech";
  if (!sample) return seen;
  const std::string said = sample->texts[0] + " " + sample->texts[1];
  const std::string wav = server.folder() + "/speech.wav";
  writeWav16(wav, sample->rate, sample->samples);

  std::vector<std::string> args = run.wrapper;
  args.push_back(helper);
  args.push_back("speech");
  args.insert(args.end(), run.options.begin(), run.options.end());
  RunningProcess p({.args = args, .env = server.env()});
  EXPECT_TRUE(p.waitForOut(run.startLine)) << p.outSoFar() << p.errSoFar();
  EXPECT_TRUE(p.waitForOut(R"("ev":"micAcoustic")", 5)) << p.outSoFar() << p.errSoFar();
  auto player = server.play(wav, "micfeed", "org.example.feeder");
  EXPECT_EQ(player->wait(60s).status, 0);
  // Final by final until the words are there (the last sentence ends in
  // silence, so its final comes).
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (std::size_t finals = 1; sphinx::wordOverlap(said, finalsOf(p.outSoFar())) < run.overlap; ++finals) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !p.waitForOut(R"({"ev":"final")", finals, left)) break;
  }
  EXPECT_GE(sphinx::wordOverlap(said, finalsOf(p.outSoFar())), run.overlap) << "heard before the stop";
  std::ifstream maps("/proc/" + std::to_string(p.pid()) + "/maps");
  seen.maps.assign(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>());
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = splitLines(r.out);
  EXPECT_FALSE(lines.empty());
  if (!lines.empty()) {
    EXPECT_EQ(lines[0], R"({"ev":"ready","onDevice":true,"auth":"granted"})");
  }
  EXPECT_NE(r.err.find(run.engineLine), std::string::npos) << r.err;
  EXPECT_GE(sphinx::wordOverlap(said, finalsOf(r.out)), run.overlap) << r.out;
  return seen;
}

const SpeechRun kAnalyzer{.engineLine = "speech: engine=analyzer\n", .startLine = R"({"ev":"start","engine":"analyzer"})"};

// The packages a field of the .deb names, without their versions.
std::vector<std::string> packagesIn(const std::string& deb, const char* field) {
  auto r = runProcess({.args = {programOnPath("dpkg-deb"), "-f", deb, field}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  std::stringstream in(r.out);
  for (std::string item; std::getline(in, item, ',');) {
    std::stringstream words(item);
    std::string name;
    words >> name;
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

bool namesSphinx(const std::string& name) { return name.find("sphinx") != std::string::npos; }

// A command prefix under which the helper finds no PocketSphinx: a private
// mount namespace with an empty folder over the model folder and /dev/null
// over the libraries of the named packages (the ones the .deb only
// suggests), which stay installed for everything else on this machine.
// Empty, with `why` set, where this machine does not allow it.
std::vector<std::string> withoutPackages(const std::vector<std::string>& packages, std::string& why) {
  const std::string unshare = programOnPath("unshare");
  if (unshare.empty()) {
    why = "unshare is not installed";
    return {};
  }
  std::string script = "set -e\n";
  const std::string models = "/usr/share/pocketsphinx";
  if (fs::is_directory(models)) script += "mount -t tmpfs -o ro,size=4k qln-hidden " + models + "\n";
  for (const auto& package : packages) {
    auto listed = runProcess({.args = {programOnPath("dpkg-query"), "-L", package}});
    if (listed.status != 0) continue;  // not installed here
    for (const auto& file : splitLines(listed.out))
      if (file.find(".so") != std::string::npos && fs::is_regular_file(fs::symlink_status(file)))
        script += "mount --bind /dev/null '" + file + "'\n";
  }
  script += "exec \"$@\"\n";
  std::vector<std::string> wrapper = {unshare, "--mount", "--propagation", "private"};
  // Anyone but root needs a user namespace of their own to mount in.
  if (::geteuid() != 0) wrapper.insert(wrapper.begin() + 1, {"--user", "--map-root-user"});
  wrapper.insert(wrapper.end(), {programOnPath("sh"), "-c", script, "sh"});
  std::vector<std::string> probe = wrapper;
  probe.push_back(programOnPath("true"));
  if (auto r = runProcess({.args = probe}); r.status != 0) {
    why = "a private mount namespace is not permitted here: " + r.err;
    return {};
  }
  return wrapper;
}

void expectNoPocketSphinxLoaded(const std::string& maps) {
  EXPECT_NE(maps.find("/libqln-neural.so"), std::string::npos) << "the neural family heard";
  EXPECT_EQ(maps.find("sphinx"), std::string::npos) << "PocketSphinx was loaded:\n" << maps;
  EXPECT_EQ(maps.find("/libqln-speech.so"), std::string::npos) << "PocketSphinx's family was opened";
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
  ASSERT_FALSE(installedForUse()) << "qln-helper is already installed here; remove it first";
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
  checkSpeech(helper, *server, kAnalyzer);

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
  checkSpeech(helper, *server, kAnalyzer);

  // Without the neural files, PocketSphinx (installed here) is the engine,
  // as the last resort. It hears 0.43 to 0.76 of these synthesised words
  // through the sound server from run to run: the measure is that it hears
  // them at all, with room for that spread.
  fs::remove_all(moved / "share" / "qln-helper" / "neural");
  {
    SCOPED_TRACE("no neural files");
    auto r = runProcess({.args = {helper, "permissions"}, .env = server->env()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(R"("speech":"authorized")"), std::string::npos) << r.out;
    auto probe = runProcess({.args = {helper, "dictation"}});
    EXPECT_EQ(probe.out, "{\"type\":\"dictation\",\"state\":\"on\"}\n") << probe.err;
  }
  auto seen = checkSpeech(helper, *server,
                          {.engineLine = "speech: engine=legacy reason=assets\n",
                           .startLine = R"({"ev":"start","engine":"legacy"})",
                           .overlap = 0.35});
  EXPECT_NE(seen.maps.find("/libqln-speech.so"), std::string::npos) << "PocketSphinx's family heard";
  EXPECT_NE(seen.maps.find("libpocketsphinx"), std::string::npos) << "PocketSphinx heard";
}

// The .deb requires no PocketSphinx (only suggests it), and once installed
// speech mode, the legacy engine, the dictation probe and permissions all
// work where PocketSphinx is hidden from the helper, on the neural
// recogniser alone.
TEST_F(InstalledPackage, DebianPackageRunsWithoutPocketSphinx) {
  const char* deb = envOr("QLN_PACKAGE_DEB");
  if (!deb) GTEST_SKIP() << "QLN_PACKAGE_DEB names no package (scripts/package makes one)";
  const std::string package = fs::absolute(deb).string();
  const auto depends = packagesIn(package, "Depends");
  EXPECT_FALSE(depends.empty());
  for (const auto& name : depends) EXPECT_FALSE(namesSphinx(name)) << name << " is in Depends";
  const auto suggests = packagesIn(package, "Suggests");
  EXPECT_NE(std::find(suggests.begin(), suggests.end(), "pocketsphinx-en-us"), suggests.end());
  std::vector<std::string> sphinxPackages;
  for (const auto& name : suggests)
    if (namesSphinx(name)) sphinxPackages.push_back(name);
  EXPECT_GE(sphinxPackages.size(), 2u) << "the library and its model are suggested";
  std::string why;
  const auto hidden = withoutPackages(sphinxPackages, why);
  if (hidden.empty()) GTEST_SKIP() << why;

  ASSERT_FALSE(installedForUse()) << "qln-helper is already installed here; remove it first";
  Removal removal;
  auto installed = apt({"apt-get", "install", "-y", "-qq", "--no-install-recommends", package});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const std::string helper = "/usr/bin/qln-helper";
  auto run = [&](std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> full = hidden;
    full.insert(full.end(), args.begin(), args.end());
    return runProcess({.args = full, .env = std::move(env)});
  };
  {
    SCOPED_TRACE("hidden");
    // Inside, PocketSphinx's model is gone and its library will not load.
    auto r = run({programOnPath("sh"), "-c", "! test -e /usr/share/pocketsphinx/model/en-us/en-us.lm.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  {
    SCOPED_TRACE("permissions");
    auto r = run({helper, "permissions"}, server->env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(R"("speech":"authorized")"), std::string::npos) << r.out;
  }
  {
    SCOPED_TRACE("dictation");
    auto r = run({helper, "dictation"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"type\":\"dictation\",\"state\":\"on\"}\n") << r.err;
  }
  SpeechRun analyzer = kAnalyzer;
  analyzer.wrapper = hidden;
  expectNoPocketSphinxLoaded(checkSpeech(helper, *server, analyzer).maps);
  expectNoPocketSphinxLoaded(checkSpeech(helper, *server,
                                         {.wrapper = hidden,
                                          .options = {"--legacy-speech"},
                                          .engineLine = "speech: engine=legacy reason=flag\n",
                                          .startLine = R"({"ev":"start","engine":"legacy"})"})
                                 .maps);
}

}  // namespace
