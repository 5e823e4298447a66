// Telling the host's and this program's own processes from the rest: the
// executable path, the parent, membership of an own process tree, and
// running the same executable. Reentrant; called from any queue.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>

#include "platform/process_info.h"

namespace qln {

std::optional<std::string> qlnExecPath(std::int32_t pid,
                                       platform::ProcessInfo& info = platform::processInfo());

std::optional<std::int32_t> qlnParentPid(std::int32_t pid,
                                         platform::ProcessInfo& info = platform::processInfo());

// `pid` itself and at most 39 of its ancestors are compared with the roots.
bool qlnIsOwnPidTree(std::int32_t pid, const std::set<std::int32_t>& ownRoots,
                     platform::ProcessInfo& info = platform::processInfo());

// The roots of the own process trees among `pids`: ids below 1 name no
// process (0 is what an undeclared host reads as, and the parent of many
// processes on Linux), so they are left out.
std::set<std::int32_t> qlnOwnRoots(std::initializer_list<std::int32_t> pids);

bool qlnIsSameExecutable(std::int32_t pid, const std::optional<std::string>& selfExecPath,
                         platform::ProcessInfo& info = platform::processInfo());

// Signal 0 succeeds, or fails only for want of permission.
bool qlnProcessExists(std::int32_t pid, platform::ProcessInfo& info = platform::processInfo());

}  // namespace qln
