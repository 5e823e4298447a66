/*
 * Keeps the listed camera nodes of a device folder and, for each node, the processes that hold it
 * open, to answer property queries and holder lists. The constructor lists the nodes and then
 * starts a thread. The thread waits on inotify for folder and node events, and on a pipe for
 * shutdown; while some node has no watch, it also wakes every kRescanMs to rescan. Each change to
 * the shared maps is made under mutex_ and recorded in a Changes value. tell then runs the
 * matching listeners after the lock is released. Holders come from scanFdHolders over canonical
 * paths, and refreshHeld rescans only when something may have changed.
 */
#include "platform/linux/video_objects_linux.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "dispatch/dispatch.h"
#include "platform/linux/proc_fd_scan.h"
#include "platform/property_value.h"

namespace qln::platform::linux_backend {
namespace {

// Folder events cover nodes added, removed or renamed, attribute changes such as permissions, and
// the folder itself going away. IN_ONLYDIR makes the watch fail if the path is not a folder.
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Per-node events are any open or close, which is when the holders may change.
constexpr std::uint32_t kNodeEvents = IN_OPEN | IN_CLOSE;
// How often nodes without a watch are rescanned.
constexpr int kRescanMs = 1000;

// When realpath fails, for example because the folder is missing, the path is used as given.
std::string canonicalFolder(const std::string& folder) {
  char resolved[PATH_MAX];
  return ::realpath(folder.c_str(), resolved) ? std::string(resolved) : folder;
}

}  // namespace

V4l2VideoObjects::V4l2VideoObjects(std::string folder, NodeFilter counts)
    : folder_(std::move(folder)), canonical_(canonicalFolder(folder_)), counts_(std::move(counts)) {
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ >= 0) folderWatch_ = ::inotify_add_watch(inotify_, folder_.c_str(), kFolderEvents);
  // The first sync runs before any listener can be added, so the changes it records are discarded.
  Changes ignored;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    syncAll(ignored);
  }
  // The thread starts only when both inotify and the wake pipe are available. Without them, every
  // node stays unwatched and is rescanned only when a query asks.
  if (inotify_ >= 0 && ::pipe2(wake_, O_CLOEXEC) == 0) thread_ = std::thread([this] { watchLoop(); });
}

V4l2VideoObjects::~V4l2VideoObjects() {
  // One byte on the wake pipe makes poll return with fds[1] readable, so the loop exits before the
  // join. The write is retried on EINTR.
  if (thread_.joinable()) {
    char byte = 0;
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  // Descriptors that never opened are still -1 and are skipped.
  for (int fd : {wake_[0], wake_[1], inotify_})
    if (fd >= 0) ::close(fd);
}

void V4l2VideoObjects::watchLoop() {
  // The buffer is aligned so the cast at each record start is valid. Each record is the header
  // followed by event->len name bytes.
  alignas(inotify_event) char buf[4096];
  pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    // poll blocks without a time limit unless some node lacks a watch; then it wakes every second
    // to rescan.
    int timeout = -1;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (anyUnwatchedLocked()) timeout = kRescanMs;
    }
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe ends the thread, even when inotify events are pending.
    if (fds[1].revents) return;
    Changes changes;
    // A timeout means only the periodic rescan of unwatched nodes is due.
    if (ready == 0) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        refreshHeld(false, changes);
      }
      tell(changes);
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (;;) {
        // The descriptor is non-blocking, so once the queue is empty the read fails and the loop
        // stops.
        ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
          auto* event = reinterpret_cast<inotify_event*>(p);
          p += sizeof(inotify_event) + event->len;
          if (event->mask & IN_Q_OVERFLOW) {
            // Events were lost: read everything afresh.
            dirty_ = true;
            syncAll(changes);
            for (const auto& [index, node] : nodes_) changes.running.insert(node.id);
            continue;
          }
          // For a folder event, the named node is resynced. If the folder itself was removed or
          // moved, every known node is resynced, which drops the nodes no longer found.
          if (event->wd == folderWatch_) {
            if (event->len > 0 && isVideoNodeName(event->name)) syncNode(event->name, changes);
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) syncAll(changes);
            continue;
          }
          auto watch = watches_.find(event->wd);
          if (watch == watches_.end()) continue;
          // An open or close marks the holders stale and flags the node's running state. The scan
          // itself waits for the next query.
          if (event->mask & kNodeEvents) {
            dirty_ = true;
            changes.running.insert(watch->second);
          }
          if (event->mask & IN_IGNORED) {
            // The watched file went (the folder's events say so too) or
            // was replaced: the scan stands in until it is watched again.
            if (auto* node = findNode(watch->second)) node->watch = -1;
            watches_.erase(watch);
            dirty_ = true;
          }
        }
      }
    }
    // Listeners run once per batch, outside the lock.
    tell(changes);
  }
}

void V4l2VideoObjects::syncAll(Changes& changes) {
  // The names on disk are merged with the names already listed, so nodes that vanished are visited
  // and dropped.
  std::set<std::string> names;
  // Each listed path is taken to start with folder_ and a slash, which are stripped to leave the
  // bare name.
  for (const auto& path : videoNodePaths(folder_)) names.insert(path.substr(folder_.size() + 1));
  for (const auto& [index, node] : nodes_) names.insert(node.name);
  for (const auto& name : names) syncNode(name, changes);
}

void V4l2VideoObjects::syncNode(const std::string& name, Changes& changes) {
  const std::string path = folder_ + "/" + name;
  struct stat st {};
  // A node counts when it exists, checked with lstat so a symlink is not followed, and the filter
  // accepts its path.
  const bool counted = ::lstat(path.c_str(), &st) == 0 && counts_(path);
  const unsigned long index = videoNodeIndex(name);
  auto it = nodes_.find(index);
  if (it != nodes_.end() && it->second.name != name) {
    // "video01" and "video1" share an index; the later one is not listed.
    return;
  }
  if (!counted) {
    if (it != nodes_.end()) dropNode(it, changes);
    return;
  }
  if (it == nodes_.end()) {
    // A new node gets the id its name had before, or else the next free one, so a node that is
    // removed and recreated comes back under the same id.
    auto [id, fresh] = ids_.try_emplace(name, nextId_);
    if (fresh) ++nextId_;
    it = nodes_.emplace(index, Node{name, id->second, -1}).first;
    changes.list = true;
  }
  // Watched only after the probe, so that the probe's own open is not
  // taken for a use. Watching again a watched file gives the same watch.
  Node& node = it->second;
  const int watch = inotify_ >= 0 ? ::inotify_add_watch(inotify_, path.c_str(), kNodeEvents) : -1;
  // If the node had a different watch before, the mapping for the old watch is removed.
  if (node.watch >= 0 && node.watch != watch) watches_.erase(node.watch);
  node.watch = watch;
  if (watch >= 0) watches_[watch] = node.id;
  // Each sync marks the holders stale and reports the node's running state as possibly changed.
  dirty_ = true;
  changes.running.insert(node.id);
}

// Removes the node's watch, its holders and the node itself. The id stays reserved for that name
// in ids_.
void V4l2VideoObjects::dropNode(std::map<unsigned long, Node>::iterator it, Changes& changes) {
  if (it->second.watch >= 0) {
    ::inotify_rm_watch(inotify_, it->second.watch);
    watches_.erase(it->second.watch);
  }
  held_.erase(it->second.id);
  nodes_.erase(it);
  changes.list = true;
}

// A linear search, because nodes_ is keyed by index, not by id.
V4l2VideoObjects::Node* V4l2VideoObjects::findNode(ObjectId id) {
  for (auto& [index, node] : nodes_)
    if (node.id == id) return &node;
  return nullptr;
}

// Called with mutex_ held.
bool V4l2VideoObjects::anyUnwatchedLocked() const {
  for (const auto& [index, node] : nodes_)
    if (node.watch < 0) return true;
  return false;
}

// Must be called without mutex_ held: it takes the lock only to copy the matching blocks, then
// runs them unlocked.
void V4l2VideoObjects::tell(const Changes& changes) {
  if (!changes.list && changes.running.empty() && !changes.holders) return;
  std::vector<std::function<void()>> blocks;
  std::vector<std::function<void()>> holderBlocks;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& listener : listeners_) {
      // A system-object listener on the device list hears list changes. A node listener on
      // running-somewhere hears when that node is in changes.running.
      const bool list = listener.object == kSystemObject &&
                        addressMatches(listener.address, {kSelectorDevices, kScopeGlobal, kElementMain});
      const bool running = changes.running.count(listener.object) > 0 &&
                           addressMatches(listener.address, {kSelectorIsRunningSomewhere, kScopeGlobal, kElementMain});
      if ((list && changes.list) || running) blocks.push_back(listener.block);
    }
    // Holder listeners are copied and then run on the calling thread whenever anything in changes
    // is set, not only holders.
    holderBlocks = holderListeners_;
  }
  auto main = dispatch::mainQueue();
  for (auto& block : blocks) main->async(std::move(block));
  for (auto& block : holderBlocks) block();
}

void V4l2VideoObjects::refreshHeld(bool rescanHeld, Changes& changes) {
  // A scan is due when dirty_ is set, when any node is unwatched, or, with rescanHeld, when any
  // node has holders.
  bool scan = dirty_;
  for (const auto& [index, node] : nodes_) {
    if (node.watch < 0) scan = true;
    if (rescanHeld && !held_[node.id].empty()) scan = true;
  }
  if (!scan) return;
  // Cleared first: an event during the scan asks for the next one.
  dirty_ = false;
  std::vector<std::string> paths;
  std::vector<ObjectId> ids;
  for (const auto& [index, node] : nodes_) {
    // Canonical paths are used, since the links under /proc name the resolved file.
    paths.push_back(canonical_ + "/" + node.name);
    ids.push_back(node.id);
  }
  auto found = scanFdHolders(paths);
  std::map<ObjectId, std::set<std::int32_t>> fresh;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto before = held_.find(ids[i]);
    const bool wasHeld = before != held_.end() && !before->second.empty();
    // Running changes only on the edge between held and free. For example, holders {10} becoming
    // {10, 11} leaves running alone but sets changes.holders.
    if (wasHeld != !found[i].empty()) changes.running.insert(ids[i]);
    // A node absent from held_ before counts as a holder change only if it is held now.
    if (before == held_.end() ? !found[i].empty() : before->second != found[i]) changes.holders = true;
    fresh[ids[i]] = std::move(found[i]);
  }
  // Replacing held_ drops the entries of nodes that are no longer listed.
  held_ = std::move(fresh);
}

// The running state is read from /proc only when its value is wanted, not
// for its size.
PropertyValue V4l2VideoObjects::lookupLocked(ObjectId object, const PropertyAddress& address, bool wantValue,
                                             Changes& changes) {
  PropertyValue v;
  // Only two addresses carry a value: devices on the system object and running-somewhere on a
  // node. Any other address returns the default value.
  if (object == kSystemObject) {
    if (address.selector == kSelectorDevices) {
      v.kind = PropertyValue::Kind::ids;
      for (const auto& [index, node] : nodes_) v.ids.push_back(node.id);
    }
    return v;
  }
  // An id that is not among the listed nodes, including a dropped one, is a bad object.
  if (!findNode(object)) {
    v.status = kStatusBadObject;
    return v;
  }
  if (address.selector == kSelectorIsRunningSomewhere) {
    v.kind = PropertyValue::Kind::word;
    if (wantValue) {
      refreshHeld(false, changes);
      // 1 when the scan found any holder, else 0.
      v.word = held_[object].empty() ? 0 : 1;
    }
  }
  return v;
}

Status V4l2VideoObjects::getPropertyDataSize(ObjectId object, const PropertyAddress& address,
                                             std::uint32_t& size) {
  // With wantValue false, /proc is not scanned, so changes stays empty and nothing is told.
  Changes unchanged;  // no scan without the value
  std::lock_guard<std::mutex> guard(mutex_);
  return lookupLocked(object, address, false, unchanged).dataSize(size);
}

Status V4l2VideoObjects::getPropertyData(ObjectId object, const PropertyAddress& address, std::uint32_t& size,
                                         void* data) {
  // Reading the value may rescan and find changes, which listeners hear after the lock is
  // released.
  Changes changes;
  Status status;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    status = lookupLocked(object, address, true, changes).copyData(size, data);
  }
  tell(changes);
  return status;
}

std::optional<std::string> V4l2VideoObjects::getPropertyString(ObjectId, const PropertyAddress&) {
  return std::nullopt;
}

void V4l2VideoObjects::addPropertyListener(ObjectId object, const PropertyAddress& address,
                                           std::function<void()> block) {
  std::lock_guard<std::mutex> guard(mutex_);
  listeners_.push_back({object, address, std::move(block)});
}

// Rescans held nodes too, since holders can change hands without an event. The result is the union
// of all holder ids, sorted and without duplicates.
std::vector<std::int32_t> V4l2VideoObjects::holders() {
  Changes changes;
  std::set<std::int32_t> all;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    refreshHeld(true, changes);
    for (const auto& [id, pids] : held_) all.insert(pids.begin(), pids.end());
  }
  tell(changes);
  return {all.begin(), all.end()};
}

void V4l2VideoObjects::addHoldersListener(std::function<void()> changed) {
  std::lock_guard<std::mutex> guard(mutex_);
  holderListeners_.push_back(std::move(changed));
}

}  // namespace qln::platform::linux_backend
