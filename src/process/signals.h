// Termination signals and the disclaimed relaunch.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qln::process {

// SIGTERM, then SIGINT: ignore the default action and run `cleanup` on the
// main queue instead, then exit 0. A host that closes its end of standard
// output is a stop too: SIGPIPE is ignored, and the first line that finds the
// reader gone runs `cleanup` on the main queue and exits kClosedOutputStatus.
// Once per process.
void installSignals(std::function<void()> cleanup);
// The same, but `cleanup` is handed the exit (status 0) and calls it on the
// main queue when it is done; signals that arrive meanwhile change nothing.
void installSignalsWithDeferredExit(std::function<void(std::function<void()> exit)> cleanup);

// The status a shell shows for a process ended by SIGPIPE, which is what this
// ending replaces.
inline constexpr int kClosedOutputStatus = 141;

// Either becomes the waiting parent of a relaunched copy (never returns) or
// returns so the caller runs the mode in this process.
void reExecDisclaimedIfPossible(const std::vector<std::string>& args);

[[noreturn]] void waitForDisclaimedChild(int pid);

// Test fixtures run this right after the copy is spawned, while SIGTERM and
// SIGINT are still held back, to prove a signal in that window is forwarded.
void setAfterSpawnHookForTesting(void (*hook)(int childPid));

}  // namespace qln::process
