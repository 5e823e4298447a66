// Own-process identification on real processes, through the Linux backend's
// /proc reader and children it spawns with posix_spawn.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_launcher.h"
#include "platform/process_info.h"
#include "process/own_process.h"

namespace {

using namespace qln;

// Real processes: a shell that reports the pid of a sleeping child.
class RealProcesses : public ::testing::Test {
 protected:
  // Starts a child with handlers that append its output to out and set exited. Both run under
  // mutex and notify changed, so the waits below wake. A failed launch is recorded as a test
  // failure carrying the launcher's error text, and the null child is still returned for the
  // caller's ASSERT.
  std::shared_ptr<platform::Child> launch(const std::string& path, std::vector<std::string> args) {
    std::string error;
    platform::ChildHandlers handlers;
    handlers.output = [this](std::string bytes) {
      std::lock_guard<std::mutex> guard(mutex);
      out += bytes;
      changed.notify_all();
    };
    handlers.exited = [this] {
      std::lock_guard<std::mutex> guard(mutex);
      exited = true;
      changed.notify_all();
    };
    auto child = platform::posixChildLauncher().launch({path, std::move(args)}, std::move(handlers), error);
    EXPECT_TRUE(child) << error;
    return child;
  }
  // Waits up to ten seconds for a newline in the collected output and returns all of it. On
  // timeout it returns whatever arrived, so atoi may yield 0, which the ASSERT_GT then rejects.
  std::string waitForLine() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return out.find('\n') != std::string::npos; });
    return out;
  }
  // False if the exited handler has not fired within ten seconds.
  bool waitForExit() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return exited; });
  }
  // The procfs-backed reader that every qln query in these tests consults.
  platform::ProcessInfo& info = platform::procfsProcessInfo();
  std::mutex mutex;
  std::condition_variable changed;
  std::string out;
  bool exited = false;
};

TEST_F(RealProcesses, ProcReadsAgainstSpawnedProcesses) {
  // The shell backgrounds sleep, prints its pid, then waits on it, so the shell stays alive until
  // sleep is killed.
  auto shell = launch("/bin/sh", {"-c", "sleep 30 & echo $!; wait"});
  ASSERT_TRUE(shell);
  // atoi stops at the newline: "4242\n" gives 4242.
  int grandchild = std::atoi(waitForLine().c_str());
  ASSERT_GT(grandchild, 0);
  const int me = static_cast<int>(::getpid());
  // The shell reports the pid right after forking; the child may not have
  // become sleep yet.
  const std::string sleepPath = std::filesystem::canonical("/bin/sleep").string();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Bounded by the deadline; on timeout the exec-path expectation below reports the mismatch.
  while (qlnExecPath(grandchild, info) != sleepPath && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();

  EXPECT_EQ(qlnParentPid(shell->pid(), info), me);
  EXPECT_EQ(qlnParentPid(grandchild, info), shell->pid());
  EXPECT_EQ(qlnExecPath(grandchild, info), std::filesystem::canonical("/bin/sleep").string());
  EXPECT_EQ(qlnExecPath(me, info), std::filesystem::canonical("/proc/self/exe").string());
  // The chain runs grandchild, shell, this process, so a set holding this process or the shell
  // matches while an unused pid does not, and a child never counts as an ancestor.
  EXPECT_TRUE(qlnIsOwnPidTree(grandchild, {me}, info));
  EXPECT_TRUE(qlnIsOwnPidTree(grandchild, {0, shell->pid()}, info));
  EXPECT_FALSE(qlnIsOwnPidTree(grandchild, {0, 999999999}, info));
  EXPECT_FALSE(qlnIsOwnPidTree(me, {grandchild}, info));
  EXPECT_TRUE(qlnIsSameExecutable(grandchild, std::filesystem::canonical("/bin/sleep").string(), info));
  EXPECT_FALSE(qlnIsSameExecutable(grandchild, qlnExecPath(me, info), info));
  EXPECT_TRUE(qlnProcessExists(grandchild, info));
  // pid 1 is someone else's unless we run as root: EPERM still means alive.
  EXPECT_TRUE(qlnProcessExists(1, info));

  ::kill(grandchild, SIGKILL);  // the shell's wait returns, the shell ends
  ASSERT_TRUE(waitForExit());
  // With the shell gone, every query answers absent.
  EXPECT_FALSE(qlnProcessExists(shell->pid(), info));
  EXPECT_EQ(qlnParentPid(shell->pid(), info), std::nullopt);
  EXPECT_EQ(qlnExecPath(shell->pid(), info), std::nullopt);
}

TEST_F(RealProcesses, ParentOfAProcessWhoseNameHoldsParenthesesAndSpaces) {
  // The pid in the name keeps concurrent runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("qln-own-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The name holds ") " and " (" so a parser that splits /proc stat at the first closing
  // parenthesis or at spaces reads the wrong parent field.
  auto odd = dir / "a) b (c 1";
  // Clears a leftover link from an earlier run, since create_symlink fails on an existing path.
  std::filesystem::remove(odd);
  std::filesystem::create_symlink(std::filesystem::canonical("/bin/sleep"), odd);
  auto child = launch(odd.string(), {"30"});
  ASSERT_TRUE(child);
  EXPECT_EQ(qlnParentPid(child->pid(), info), static_cast<int>(::getpid()));
  child->terminate();
  EXPECT_TRUE(waitForExit());
  std::filesystem::remove_all(dir);
}

// An executable replaced on disk reads as "<path> (deleted)" in /proc; it is
// still that path.
TEST_F(RealProcesses, ExecutableDeletedOnDiskKeepsItsPath) {
  auto dir = std::filesystem::temp_directory_path() / ("qln-deleted-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto copy = dir / "sleeper";
  // A real copy rather than a link, so removing it deletes the very file the child runs.
  std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), copy,
                             std::filesystem::copy_options::overwrite_existing);
  auto child = launch(copy.string(), {"30"});
  ASSERT_TRUE(child);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (qlnExecPath(child->pid(), info) != copy.string() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(qlnExecPath(child->pid(), info), copy.string());
  // From here /proc shows the path with a " (deleted)" suffix, which the reader must strip to
  // match.
  std::filesystem::remove(copy);
  EXPECT_EQ(qlnExecPath(child->pid(), info), copy.string());
  EXPECT_TRUE(qlnIsSameExecutable(child->pid(), copy.string(), info));
  child->terminate();
  EXPECT_TRUE(waitForExit());
  std::filesystem::remove_all(dir);
}

TEST_F(RealProcesses, LaunchFailureIsReported) {
  std::string error;
  // A missing program gives a null child and the system's text for ENOENT.
  auto child = platform::posixChildLauncher().launch({"/nonexistent/log", {"stream"}}, {}, error);
  EXPECT_EQ(child, nullptr);
  EXPECT_EQ(error, "No such file or directory");
  // runToEnd yields nullopt when the program cannot start, and otherwise its whole output, kept
  // without a trailing newline.
  EXPECT_EQ(platform::posixChildLauncher().runToEnd({"/nonexistent/log", {}}), std::nullopt);
  EXPECT_EQ(platform::posixChildLauncher().runToEnd({"/bin/sh", {"-c", "printf 'a\\nb'"}}), "a\nb");
}

}  // namespace
