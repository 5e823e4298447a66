/*
 * Answers questions about other processes through a given ProcessInfo: the executable path, the
 * parent, descent from one of a set of roots, running the same executable, and existence. Ids of 0
 * or below are refused before ProcessInfo is asked.
 */
#include "process/own_process.h"

#include <cerrno>

namespace qln {

namespace {
constexpr int kMaxParentSteps = 40;
}

std::optional<std::string> qlnExecPath(std::int32_t pid, platform::ProcessInfo& info) {
  if (pid <= 0) return std::nullopt;
  return info.execPath(pid);
}

std::optional<std::int32_t> qlnParentPid(std::int32_t pid, platform::ProcessInfo& info) {
  if (pid <= 0) return std::nullopt;
  return info.parentPid(pid);
}

bool qlnIsOwnPidTree(std::int32_t pid, const std::set<std::int32_t>& ownRoots,
                     platform::ProcessInfo& info) {
  std::int32_t current = pid;
  // Each id is compared with the roots before the stop tests, so 1 or 0 can still match as a root.
  // The walk ends at an id below 2, at an unknown or self-referencing parent, or once 40 ids (pid
  // and 39 ancestors) were compared.
  for (int steps = 0;;) {
    if (ownRoots.count(current) != 0) return true;
    if (current < 2) return false;
    auto parent = qlnParentPid(current, info);
    if (!parent || *parent == current) return false;
    if (++steps >= kMaxParentSteps) return false;
    current = *parent;
  }
}

std::set<std::int32_t> qlnOwnRoots(std::initializer_list<std::int32_t> pids) {
  std::set<std::int32_t> roots;
  for (auto pid : pids)
    if (pid >= 1) roots.insert(pid);
  return roots;
}

bool qlnIsSameExecutable(std::int32_t pid, const std::optional<std::string>& selfExecPath,
                         platform::ProcessInfo& info) {
  if (!selfExecPath || pid <= 0) return false;
  auto path = qlnExecPath(pid, info);
  return path && *path == *selfExecPath;
}

bool qlnProcessExists(std::int32_t pid, platform::ProcessInfo& info) {
  // Signal 0 to 0 or a negative id would ask about a whole process group.
  if (pid <= 0) return false;
  int rc = info.signalZero(pid);
  // EPERM means the process exists but this one may not signal it.
  return rc == 0 || rc == EPERM;
}

}  // namespace qln
