// The microphone process watcher on the scripted hardware and process table,
// and own-process identification on scripted processes.
#include <gtest/gtest.h>

#include <map>

#include "dispatch/virtual_dispatcher.h"
#include "line_capture.h"
#include "platform/hardware.h"
#include "platform/sim/scenario.h"
#include "platform/sim/sim_hardware.h"
#include "platform/sim/sim_process.h"
#include "process/own_process.h"
#include "usage/mic_proc_watcher.h"
#include "usage/usage_watch.h"

namespace {

using nlohmann::json;
using namespace qln;

// The host bundle identifier comes from the build. Cases count it as own both exactly and when
// followed by a dot and more text.
const std::string kHost = QLN_HOST_BUNDLE_ID;
// The pid the scripted process table reports as the current process.
constexpr int kOwn = 500;
// The pid handed to the watcher as the host. start() gives it the host executable path in the
// table.
constexpr int kSelf = 800;

// One entry of the scripted audio-process list. `id` is the platform object id that
// hardwareFailures and removeProcess refer to, and `pid` is what filtering and the output line
// use. A null `bundle` scripts a missing identifier, and `capturing` false leaves the process out
// of the listing.
json proc(int id, int pid, json bundle, bool capturing = true) {
  return {{"id", id}, {"pid", pid}, {"bundleId", bundle}, {"runningInput", capturing}};
}
// One process-table record. A null `exe` scripts a process whose executable path cannot be read.
json rec(int pid, int ppid, json exe = nullptr) { return {{"pid", pid}, {"ppid", ppid}, {"exe", exe}}; }

// `generations` processes below `root`, pids from `first` on; the last is
// the deepest descendant.
std::vector<json> chain(int root, int first, int generations) {
  std::vector<json> out;
  // Each record's parent is the one before it. For example, chain(kOwn, 1000, 39) gives 1000 under
  // 500, 1001 under 1000, and so on to 1038 under 1037, so 1038 is 39 generations below kOwn.
  for (int i = 0; i < generations; ++i) out.push_back(rec(first + i, i == 0 ? root : first + i - 1));
  return out;
}

class MicProcWatcherTest : public ::testing::Test {
 protected:
  // Four-character codes are set up before any scenario or fourCC() lookup relies on them.
  MicProcWatcherTest() { platform::initializeFourCharCodes(); }
  // Clears the scenario so the next test does not inherit processes or failures.
  ~MicProcWatcherTest() override { sim::setScenarioForTesting(json::object()); }

  // Installs the scenario, then creates and starts a watcher with kSelf as host. Tests read the
  // first line right after start(), with no clock advance.
  std::shared_ptr<MicProcWatcher> start(const json& procs, std::vector<json> table,
                                        std::optional<std::string> selfExec = std::nullopt,
                                        json extra = json::object()) {
    json scenario = extra;
    scenario["audioProcesses"] = {{"supported", true}, {"list", procs}};
    // Both records are appended after the case's own table, so every case can resolve the current
    // process and the host. Both have parent 1.
    table.push_back(rec(kOwn, 1));
    table.push_back(rec(kSelf, 1, "/Applications/Quiln.app/Contents/MacOS/Quiln"));
    scenario["processTable"] = {{"ownPid", kOwn}, {"list", table}};
    sim::setScenarioForTesting(scenario);
    auto w = std::make_shared<MicProcWatcher>(kSelf, selfExec);
    w->start();
    return w;
  }

  // Timers fire only when the test advances this clock, which makes polling deterministic.
  dispatch::ScopedVirtualDispatcher clock;
  qln::testing::LineCapture lines;
};

TEST_F(MicProcWatcherTest, FiltersSortingAndLine) {
  const std::string hostExec = "/Applications/Quiln.app/Contents/MacOS/Quiln";
  // The deepest pid is 1038 in deep39 (under kOwn) and 2039 in deep40 (under kSelf).
  auto deep39 = chain(kOwn, 1000, 39);
  auto deep40 = chain(kSelf, 2000, 40);
  struct Case {
    const char* name;
    json procs;
    std::vector<json> table;
    std::optional<std::string> selfExec;
    json extra;
    std::string line;
  } cases[] = {
      {"nothing listed", json::array(), {}, {}, {}, R"({"type":"micProcs","procs":[]})"},
      {"a foreign process", {proc(90, 123, "us.zoom.xos")}, {rec(123, 1)}, {}, {},
       R"({"type":"micProcs","procs":[{"bundleId":"us.zoom.xos","pid":123}]})"},
      {"not capturing", {proc(90, 123, "us.zoom.xos", false)}, {rec(123, 1)}, {}, {},
       R"({"type":"micProcs","procs":[]})"},
      {"this process and the host by pid",
       {proc(90, kOwn, "a.b"), proc(91, kSelf, "c.d")}, {}, {}, {}, R"({"type":"micProcs","procs":[]})"},
      {"empty and missing bundle identifiers", {proc(90, 123, ""), proc(91, 124, nullptr)},
       {rec(123, 1), rec(124, 1)}, {}, {}, R"({"type":"micProcs","procs":[]})"},
      {"host bundle and host prefix with a dot are own; without the dot is not",
       {proc(90, 123, kHost), proc(91, 124, kHost + ".helper"), proc(92, 125, kHost + "x")},
       {rec(123, 1), rec(124, 1), rec(125, 1)}, {}, {},
       R"({"type":"micProcs","procs":[{"bundleId":")" + kHost + R"(x","pid":125}]})"},
      {"children of this process and of the host",
       {proc(90, 123, "x.child"), proc(91, 124, "x.hostchild")}, {rec(123, kOwn), rec(124, kSelf)}, {}, {},
       R"({"type":"micProcs","procs":[]})"},
      {"39 generations below this process is own", {proc(90, 1038, "x.deep")}, deep39, {}, {},
       R"({"type":"micProcs","procs":[]})"},
      {"40 generations below the host is past the walk", {proc(90, 2039, "x.deeper")}, deep40, {}, {},
       R"({"type":"micProcs","procs":[{"bundleId":"x.deeper","pid":2039}]})"},
      {"the host's executable", {proc(90, 123, "x.same"), proc(91, 124, "x.other")},
       {rec(123, 1, hostExec), rec(124, 1, "/usr/bin/other")}, hostExec, {},
       R"({"type":"micProcs","procs":[{"bundleId":"x.other","pid":124}]})"},
      {"same path but no host path known", {proc(90, 123, "x.same")}, {rec(123, 1, hostExec)}, {}, {},
       R"({"type":"micProcs","procs":[{"bundleId":"x.same","pid":123}]})"},
      {"two connections of one process are one entry", {proc(90, 123, "dup"), proc(91, 123, "dup")},
       {rec(123, 1)}, {}, {}, R"({"type":"micProcs","procs":[{"bundleId":"dup","pid":123}]})"},
      {"no valid process id", {proc(90, -1, "x.nopid"), proc(91, 0, "x.zero")}, {}, {}, {},
       R"({"type":"micProcs","procs":[]})"},
      {"unreadable pid or capture state",
       {proc(90, 123, "x.a"), proc(91, 124, "x.b")}, {rec(123, 1), rec(124, 1)}, {},
       {{"hardwareFailures", {{{"object", 90}, {"selector", "ppid"}}, {{"object", 91}, {"selector", "piri"}}}}},
       R"({"type":"micProcs","procs":[]})"},
      {"by bundle in code point order, then by pid",
       {proc(90, 300, "zoom"), proc(91, 200, "\xC3\xA9t\xC3\xA9"), proc(92, 120, "Zoom"), proc(93, 100, "zoom"),
        proc(94, 5, "a\"/b")},
       {rec(300, 1), rec(200, 1), rec(120, 1), rec(100, 1), rec(5, 1)}, {}, {},
       R"({"type":"micProcs","procs":[{"bundleId":"Zoom","pid":120},{"bundleId":"a\"\/b","pid":5},)"
       R"({"bundleId":"zoom","pid":100},{"bundleId":"zoom","pid":300},{"bundleId":")" "\xC3\xA9t\xC3\xA9" R"(","pid":200}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    // A case whose extra is written as {} holds null, so it is swapped for an empty object before
    // start() adds keys to it.
    auto w = start(c.procs, c.table, c.selfExec, c.extra.is_null() ? json::object() : c.extra);
    // With no clock advance, each case writes exactly one line: the first poll.
    EXPECT_EQ(lines.out(), std::vector<std::string>{c.line});
  }
}

// Without --self-pid the host is 0, which is no process: processes whose
// parent reads as 0 (container sessions, kernel threads) and their children
// are listed like any other.
TEST_F(MicProcWatcherTest, NoSelfPidOwnsNothingUnderProcessZero) {
  json scenario;
  scenario["audioProcesses"] = {{"supported", true},
                                {"list", {proc(90, 123, "x.session"), proc(91, 124, "x.child"), proc(92, 501, "x.ours")}}};
  scenario["processTable"] = {{"ownPid", kOwn},
                              {"list", {rec(kOwn, 0), rec(123, 0), rec(124, 123), rec(501, kOwn)}}};
  sim::setScenarioForTesting(scenario);
  // Host pid 0 with no host path. Only kOwn (500) owns anything here, so 501 is dropped while 123
  // and 124 are listed even though 123's parent reads as 0.
  auto w = std::make_shared<MicProcWatcher>(0, std::nullopt);
  w->start();
  EXPECT_EQ(lines.out(), std::vector<std::string>{R"({"type":"micProcs","procs":[{"bundleId":"x.child","pid":124},)"
                                                  R"({"bundleId":"x.session","pid":123}]})"});
}

TEST_F(MicProcWatcherTest, PollsEveryTwoSecondsAndWritesOnlyChanges) {
  // Pid 125 is in the table but not in the audio list, so it appears only once it is added below.
  auto w = start({proc(90, 123, "b.app"), proc(91, 124, "a.app")}, {rec(123, 1), rec(124, 1), rec(125, 1)});
  const std::string both = R"({"type":"micProcs","procs":[{"bundleId":"a.app","pid":124},{"bundleId":"b.app","pid":123}]})";
  ASSERT_EQ(lines.out(), std::vector<std::string>{both});
  // The same set in another platform order: no line.
  sim::hardware().removeProcess(90);
  sim::hardware().setProcess({.id = 90, .pid = 123, .bundleId = "b.app", .runningInput = true});
  clock->advanceSeconds(4);
  EXPECT_EQ(lines.out().size(), 1u);
  sim::hardware().setProcess({.id = 92, .pid = 125, .bundleId = "c.app", .runningInput = true});
  // The next poll is due 2000 ms after the one before, so 1999 ms is not enough and 1 ms more
  // triggers it.
  clock->advanceMs(1999);
  EXPECT_EQ(lines.out().size(), 1u) << "nothing before the next poll";
  clock->advanceMs(1);
  ASSERT_EQ(lines.out().size(), 2u);
  EXPECT_EQ(lines.out()[1], R"({"type":"micProcs","procs":[{"bundleId":"a.app","pid":124},)"
                            R"({"bundleId":"b.app","pid":123},{"bundleId":"c.app","pid":125}]})");
  // A failed list read is an empty list.
  sim::hardware().failRead(sim::Family::audio, 1, platform::fourCC("prs#"), sim::ReadStep::data);
  clock->advanceSeconds(2);
  ASSERT_EQ(lines.out().size(), 3u);
  EXPECT_EQ(lines.out()[2], R"({"type":"micProcs","procs":[]})");
  // The watcher is dropped and the failure cleared, so the list would read differently again. No
  // new line shows that no poll ran.
  w.reset();
  sim::hardware().clearFailures();
  clock->advanceSeconds(6);
  EXPECT_EQ(lines.out().size(), 3u) << "a watcher that is gone polls no more";
}

TEST_F(MicProcWatcherTest, NoProcessListGivesOneUnsupportedLineAndNoPolling) {
  // An empty scenario has no process-list support, so starting writes the unsupported line once
  // and schedules nothing.
  sim::setScenarioForTesting(json::object());
  auto w = std::make_shared<MicProcWatcher>(0, std::nullopt);
  w->start();
  EXPECT_EQ(clock->pendingTimers(), 0u);
  // Turning support on afterwards changes nothing, because no timer is left to notice it.
  sim::hardware().setProcessListSupported(true);
  sim::hardware().setProcess({.id = 90, .pid = 123, .bundleId = "x", .runningInput = true});
  clock->advanceSeconds(10);
  EXPECT_EQ(lines.out(), std::vector<std::string>{R"({"type":"micProcsUnsupported"})"});
}

// A process table that counts how often it is asked.
class CountingInfo final : public platform::ProcessInfo {
 public:
  // A pid missing from this map has no readable parent and returns nullopt.
  std::map<int, int> parent;
  // Counts both execPath and parentPid calls.
  int calls = 0;
  std::optional<std::string> execPath(std::int32_t) override {
    ++calls;
    // Every pid reports "/x", so the same-executable result depends only on the host path given.
    return "/x";
  }
  std::optional<std::int32_t> parentPid(std::int32_t pid) override {
    ++calls;
    auto it = parent.find(pid);
    return it == parent.end() ? std::nullopt : std::optional<std::int32_t>(it->second);
  }
  int signalZero(std::int32_t) override { return 0; }
  std::int32_t ownPid() override { return 1; }
};

TEST(OwnProcess, ParentWalk) {
  CountingInfo info;
  // 10 leads to 9, 1 and then 0. 20 is its own parent, and 30's parent 31 has no record.
  info.parent = {{10, 9}, {9, 1}, {1, 0}, {20, 20}, {30, 31}};
  // Pid 100 is under 50 and each following pid is under the one before, so 100 + k - 1 is k
  // generations below 50 (138 is 39).
  for (int i = 0; i < 45; ++i) info.parent[100 + i] = i == 0 ? 50 : 100 + i - 1;  // 144 is 45 below 50
  struct Case {
    int pid;
    std::set<int> roots;
    bool own;
  } cases[] = {
      {10, {9}, true},   {10, {1}, true},    {10, {7}, false}, {1, {}, false},  {1, {1}, true},
      {0, {0}, true},    {0, {}, false},     {20, {7}, false},  // its own parent ends the walk
      {30, {31}, true},  {30, {32}, false},                     // 31 has no readable record
      {138, {50}, true},                                        // 39 generations: the 39th ancestor is compared
      {139, {50}, false},                                       // 40: it is not
  };
  for (const auto& c : cases) {
    // qlnIsOwnPidTree walks parents from `pid`, comparing each against `roots`.
    EXPECT_EQ(qlnIsOwnPidTree(c.pid, c.roots, info), c.own) << c.pid;
  }
  // Ids below 1 and a missing host path must be answered without asking `info` at all.
  info.calls = 0;
  EXPECT_EQ(qlnExecPath(0, info), std::nullopt);
  EXPECT_EQ(qlnExecPath(-5, info), std::nullopt);
  EXPECT_EQ(qlnParentPid(0, info), std::nullopt);
  EXPECT_FALSE(qlnIsSameExecutable(-5, "/x", info));
  EXPECT_FALSE(qlnIsSameExecutable(5, std::nullopt, info));
  EXPECT_EQ(info.calls, 0) << "no system call for ids below 1 or without a host path";
  EXPECT_TRUE(qlnIsSameExecutable(5, "/x", info));
  // The paths are compared as given, so a trailing slash makes them differ.
  EXPECT_FALSE(qlnIsSameExecutable(5, "/x/", info));
  info.calls = 0;
  // 144 is 45 generations below 50 and 7 is never found, so the walk is cut at 40 lookups.
  qlnIsOwnPidTree(144, {7}, info);
  EXPECT_EQ(info.calls, 40) << "at most 40 parent lookups";
}

TEST(OwnProcess, UsageWatchSelfPidRules) {
  // Pid 123 has an executable path and pid 7 has none; the expected host path comes from this
  // table.
  sim::setScenarioForTesting({{"processTable", {{"list", {rec(123, 1, "/Applications/Host"), rec(7, 1)}}}}});
  struct Case {
    std::vector<std::string> args;
    // Missing, empty, non-numeric, zero, overflowing or space-led values give 0 with no path. A
    // negative value is kept, with no path. A plus sign is accepted, and the first --self-pid wins
    // over later ones.
    usage::SelfIdentity self;
  } cases[] = {
      {{"qln-helper", "usage-watch"}, {0, {}}},
      {{"qln-helper", "usage-watch", "--self-pid"}, {0, {}}},
      {{"qln-helper", "usage-watch", "--self-pid", ""}, {0, {}}},
      {{"qln-helper", "usage-watch", "--self-pid", "abc"}, {0, {}}},
      {{"qln-helper", "usage-watch", "--self-pid", "0"}, {0, {}}},
      {{"qln-helper", "usage-watch", "--self-pid", "-3"}, {-3, {}}},
      {{"qln-helper", "usage-watch", "--self-pid", "+123"}, {123, "/Applications/Host"}},
      {{"qln-helper", "usage-watch", "--self-pid", "123", "--self-pid", "7"}, {123, "/Applications/Host"}},
      {{"qln-helper", "usage-watch", "--self-pid", "7"}, {7, {}}},
      {{"qln-helper", "usage-watch", "--self-pid", "2147483648"}, {0, {}}},
      {{"qln-helper", "usage-watch", "--self-pid", " 123"}, {0, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usage::usageWatchSelf(c.args), c.self) << c.args.back();
  }
  // A plain TEST has no fixture teardown, so the scenario is cleared here.
  sim::setScenarioForTesting(json::object());
}

}  // namespace
