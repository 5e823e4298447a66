/*
 * Tracks which other processes use the camera and writes a JSON line with their distinct pids and
 * executable paths whenever that set changes, debounced by kDebounceSeconds. The source is either
 * a holders object that reports current pids to a listener, or a system log tool: a read of the
 * last three minutes of the log seeds the connection map, then a streaming child's ndjson lines
 * add and remove connections. All state is touched on one serial queue, and callbacks hold weak
 * pointers and hop onto it. A spawn failure, a stream that dies too soon, too many restarts or too
 * many adds without a readable pid lead to one unsupported line, after which nothing more is
 * written.
 */
#include "usage/camera_client_watcher.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "output/output.h"
#include "process/own_process.h"
#include "text/bounded_lines.h"

namespace qln {

namespace {

// The whole string must be an int32 with nothing after it; empty text, overflow or trailing
// characters give none. A leading minus is accepted, and ingest then rejects the result.
std::optional<std::int32_t> parsePid(const std::string& digits) {
  std::int32_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [next, ec] = std::from_chars(digits.data(), end, v);
  if (digits.empty() || ec != std::errc() || next != end) return std::nullopt;
  return v;
}

bool contains(const std::string& s, const char* needle) { return s.find(needle) != std::string::npos; }

}  // namespace

CameraClientWatcher::CameraClientWatcher(std::int32_t selfPid_, std::optional<std::string> selfExecPath_,
                                         platform::CameraClientSource source_)
    : selfPid(selfPid_),
      selfExecPath(std::move(selfExecPath_)),
      source(std::move(source_)),
      queue(dispatch::current().makeSerialQueue("qln.camera.clients")),
      launchedAt(dispatch::nowNs()) {}

void CameraClientWatcher::start() {
  std::weak_ptr<CameraClientWatcher> weak = weak_from_this();
  queue->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->startFeed();
    self->startPrune();
    // Forced, so a first line is written even with no clients (active false, empty lists).
    self->emitIfChanged(true);
  });
}

void CameraClientWatcher::terminate() {
  std::weak_ptr<CameraClientWatcher> weak = weak_from_this();
  queue->sync([weak] {
    if (auto self = weak.lock()) self->stopChild();
  });
}

void CameraClientWatcher::stopChild() {
  if (!child) return;
  // The exit handler is cleared first so that this termination does not run streamExited and
  // schedule a relaunch.
  child->clearExitHandler();
  child->terminate();
  child.reset();
}

void CameraClientWatcher::startFeed() {
  auto* holders = std::get_if<std::shared_ptr<platform::CameraHolders>>(&source);
  if (!holders) {
    seedFromArchive();
    launchStream();
    return;
  }
  std::weak_ptr<CameraClientWatcher> weak = weak_from_this();
  auto q = queue;
  (*holders)->addHoldersListener([weak, q] {
    q->async([weak] {
      if (auto self = weak.lock()) self->followHolders();
    });
  });
  followHolders();
}

// Valid only when the source is the log tool; std::get throws otherwise, and it is reached only on
// that path.
const std::string& CameraClientWatcher::logTool() const { return std::get<platform::SystemLogTool>(source).path; }

void CameraClientWatcher::followHolders() {
  auto* holders = std::get_if<std::shared_ptr<platform::CameraHolders>>(&source);
  if (!holders) return;
  const auto pids = (*holders)->holders();
  const std::set<std::int32_t> holding(pids.begin(), pids.end());
  // Connections whose pid no longer holds the camera are dropped; each current holder is then
  // keyed "pid:N", and ingest schedules an emit only for a new or changed entry.
  if (std::erase_if(clients, [&](const auto& e) { return holding.count(e.second) == 0; }) > 0) scheduleEmit();
  for (auto pid : pids) ingest("pid:" + std::to_string(pid), pid);
}

void CameraClientWatcher::seedFromArchive() {
  auto out = platform::childLauncher().runToEnd(
      {logTool(), {"show", "--last", "3m", "--style", "ndjson", "--predicate", predicate}});
  // Output that is not valid UTF-8 is dropped whole; otherwise it is split on line feeds and empty
  // lines are skipped.
  if (!out || !output::isValidUtf8(*out)) return;
  std::size_t at = 0;
  while (at < out->size()) {
    auto nl = out->find('\n', at);
    if (nl == std::string::npos) nl = out->size();
    if (nl > at) handleLine(out->substr(at, nl - at));
    at = nl + 1;
  }
}

void CameraClientWatcher::launchStream() {
  // A relaunch scheduled by streamExited can still arrive after the watcher turned unsupported.
  if (unsupportedEmitted) return;
  std::weak_ptr<CameraClientWatcher> weak = weak_from_this();
  auto q = queue;
  platform::ChildHandlers handlers;
  handlers.output = [weak, q](std::string bytes) {
    if (bytes.empty()) return;
    q->async([weak, bytes = std::move(bytes)] {
      if (auto self = weak.lock()) self->handleOutput(bytes);
    });
  };
  handlers.exited = [weak, q] {
    q->async([weak] {
      if (auto self = weak.lock()) self->streamExited();
    });
  };
  std::string error;
  auto launched = platform::childLauncher().launch(
      {logTool(), {"stream", "--style", "ndjson", "--predicate", predicate}}, std::move(handlers), error);
  if (!launched) {
    output::errLine("camera-clients: log stream spawn failed: " + error);
    emitUnsupported();
    return;
  }
  child = std::move(launched);
  // Stream life is measured from this launch, so streamExited can tell a stream that died at once.
  launchedAt = dispatch::nowNs();
}

void CameraClientWatcher::handleOutput(const std::string& bytes) {
  // Lines are cut from the raw bytes and checked one by one, so a character
  // that the pipe split across two reads still arrives whole.
  text::splitBoundedLines(lineBuf, discardingLine, bytes, kMaxLineBytes, [this](const std::string& line) {
    if (output::isValidUtf8(line)) handleLine(line);
  });
}

void CameraClientWatcher::handleLine(const std::string& line) {
  if (line.empty() || line.front() != '{') return;
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return;
  auto it = parsed.find("eventMessage");
  if (it == parsed.end() || !it->is_string()) return;
  const std::string message = it->get<std::string>();

  std::smatch m;
  if (contains(message, "activating connection") && contains(message, ".anonymous.") &&
      contains(message, ".peer[")) {
    std::optional<std::int32_t> pid;
    // An activation whose peer pid cannot be read counts toward kMaxRedactedAdds; reaching it
    // means the log hides pids, and the watcher turns unsupported.
    if (std::regex_search(message, m, peerRegex)) pid = parsePid(m[1].str());
    if (!pid) {
      if (++redactedAdds >= kMaxRedactedAdds) emitUnsupported();
      return;
    }
    // The key is the connection name when one is found, else "pid:N", so several connections of
    // one process are kept apart.
    std::string conn = std::regex_search(message, m, connRegex) ? m[1].str() : "pid:" + std::to_string(*pid);
    ingest(conn, *pid);
    return;
  }
  // A removal matches the connection name first; failing that, the pid from stopRegex removes
  // every connection of that process.
  if (contains(message, "invalidated because the client process")) {
    if (std::regex_search(message, m, connRegex)) {
      auto entry = clients.find(m[1].str());
      if (entry != clients.end()) {
        clients.erase(entry);
        scheduleEmit();
        return;
      }
    }
    if (!std::regex_search(message, m, stopRegex)) return;
    auto pid = parsePid(m[1].str());
    if (!pid) return;
    if (std::erase_if(clients, [&](const auto& e) { return e.second == *pid; }) > 0) scheduleEmit();
  }
}

void CameraClientWatcher::ingest(const std::string& conn, std::int32_t pid) {
  const std::int32_t own = platform::processInfo().ownPid();
  if (pid <= 0 || pid == selfPid || pid == own) return;
  if (qlnIsOwnPidTree(pid, qlnOwnRoots({selfPid, own}))) return;
  if (qlnIsSameExecutable(pid, selfExecPath)) return;
  if (!qlnProcessExists(pid)) return;
  // An existing key with the same pid changes nothing; with another pid it is updated and an emit
  // scheduled.
  auto [entry, inserted] = clients.try_emplace(conn, pid);
  if (!inserted && entry->second == pid) return;
  entry->second = pid;
  scheduleEmit();
}

void CameraClientWatcher::startPrune() {
  // Nothing is written once unsupported, so a sweep would only spin.
  if (unsupportedEmitted) return;
  std::weak_ptr<CameraClientWatcher> weak = weak_from_this();
  pruneTimer = dispatch::current().makeTimer(queue, dispatch::secondsNs(kPruneSeconds),
                                             dispatch::secondsNs(kPruneSeconds), [weak] {
                                               if (auto self = weak.lock()) self->prune();
                                             });
}

void CameraClientWatcher::prune() {
  // Drops entries whose process has gone, then re-reads the holders when that is the source.
  if (std::erase_if(clients, [](const auto& e) { return !qlnProcessExists(e.second); }) > 0) scheduleEmit();
  followHolders();
}

void CameraClientWatcher::scheduleEmit() {
  // Cancelling the previous emit means a burst of changes yields one check kDebounceSeconds after
  // the last of them.
  if (pending) pending->cancel();
  std::weak_ptr<CameraClientWatcher> weak = weak_from_this();
  pending = dispatch::current().asyncAfter(queue, dispatch::secondsNs(kDebounceSeconds), [weak] {
    if (auto self = weak.lock()) self->emitIfChanged(false);
  });
}

void CameraClientWatcher::emitIfChanged(bool force) {
  if (unsupportedEmitted) return;
  std::set<std::int32_t> distinct;
  // The set deduplicates and sorts pids: clients {a:42, b:42, c:7} give pids [7,42], compared with
  // the last line's list.
  for (const auto& [conn, pid] : clients) distinct.insert(pid);
  std::vector<std::int32_t> pids(distinct.begin(), distinct.end());
  if (!force && lastEmittedPids == pids) return;
  lastEmittedPids = pids;
  std::string pidText, pathText;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) {
      pidText += ",";
      pathText += ",";
    }
    pidText += std::to_string(pids[i]);
    // A pid whose executable path is unknown is listed as "?".
    pathText += output::jsonQuoted(qlnExecPath(pids[i]).value_or("?"));
  }
  output::writeLine(std::string(R"({"type":"extCameraReal","active":)") + output::boolJSON(!pids.empty()) +
                    R"(,"pids":[)" + pidText + R"(],"paths":[)" + pathText + "]}");
}

void CameraClientWatcher::streamExited() {
  child.reset();
  if (unsupportedEmitted) return;
  // A stream that exits within kMinStreamLifeSeconds of its launch is taken as unusable rather
  // than restarted.
  if (dispatch::nowNs() - launchedAt < dispatch::secondsNs(kMinStreamLifeSeconds)) {
    emitUnsupported();
    return;
  }
  if (restarts >= kMaxRestarts) {
    emitUnsupported();
    return;
  }
  // restarts is never reset, so kMaxRestarts bounds relaunches over the watcher's whole life.
  ++restarts;
  std::weak_ptr<CameraClientWatcher> weak = weak_from_this();
  dispatch::current().asyncAfter(queue, dispatch::secondsNs(kRelaunchDelaySeconds), [weak] {
    if (auto self = weak.lock()) self->launchStream();
  });
}

void CameraClientWatcher::emitUnsupported() {
  // Runs once: it stops the prune timer and the child, then writes the one unsupported line. A
  // pending debounced emit still fires but returns early.
  if (unsupportedEmitted) return;
  unsupportedEmitted = true;
  if (pruneTimer) {
    pruneTimer->cancel();
    pruneTimer.reset();
  }
  stopChild();
  output::writeLine(R"({"type":"extCameraRealUnsupported"})");
}

}  // namespace qln
