/*
 * Looks up one window in the window server's list by window number, optionally limited to an owner
 * pid, and prints one JSON line with its visibility, alpha, bounds and display. A missing list, a
 * list that is not an array, any entry that is not an object, or no match all print found false.
 * runWindowList races the lookup against a detached timer thread, and a shared atomic flag picks
 * the single writer. Both paths exit 0.
 */
#include "commands/window_list.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "output/output.h"
#include "platform/window_server.h"
#include "process/exit.h"

namespace qln::commands {
namespace {

using nlohmann::json;

const char* const kNotFound = "{\"type\":\"windowList\",\"found\":false}";
constexpr std::chrono::milliseconds kWindowListLimit{1500};

// Only JSON integers count, so 5.0 gives none. An unsigned value above INT64_MAX gives none
// instead of wrapping to a negative number.
std::optional<std::int64_t> readInteger(const json& dict, const char* key) {
  auto it = dict.find(key);
  if (it == dict.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return it->get<std::int64_t>();
}

// Accepts any JSON number, integers included, and converts it to double.
double readDouble(const json& dict, const char* key, double fallback) {
  auto it = dict.find(key);
  if (it == dict.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

}  // namespace

std::uint32_t displayIDContaining(double x, double y, double w, double h) {
  // Uses the centre of the bounds. For example, x=0, y=0, w=100, h=50 probes the point (50,25);
  // when no display holds it, the result is 0.
  auto id = platform::windowServer().displayWithPoint(x + w * 0.5, y + h * 0.5);
  return id.value_or(0);
}

std::string windowListLine(std::int32_t pid, std::int64_t window) {
  auto list = platform::windowServer().copyWindowList();
  if (!list || !list->is_array()) return kNotFound;
  // A single non-object entry anywhere rejects the whole list, even if a matching entry comes
  // before it.
  for (const auto& entry : *list)
    if (!entry.is_object()) return kNotFound;

  for (const auto& entry : *list) {
    auto number = readInteger(entry, "kCGWindowNumber");
    if (!number || *number != window) continue;
    if (pid > 0) {
      auto owner = readInteger(entry, "kCGWindowOwnerPID");
      // An entry whose owner pid is missing or not an integer is still accepted; only a different
      // owner skips it.
      if (owner && *owner != pid) continue;
    }
    // Alpha is reported as -1 when absent, and bounds default to zeros when the bounds object is
    // missing.
    double alpha = readDouble(entry, "kCGWindowAlpha", -1.0);
    bool onscreen = false;
    if (auto it = entry.find("kCGWindowIsOnscreen"); it != entry.end() && it->is_boolean())
      onscreen = it->get<bool>();
    double x = 0, y = 0, w = 0, h = 0;
    if (auto it = entry.find("kCGWindowBounds"); it != entry.end() && it->is_object()) {
      x = readDouble(*it, "X", 0);
      y = readDouble(*it, "Y", 0);
      w = readDouble(*it, "Width", 0);
      h = readDouble(*it, "Height", 0);
    }
    using output::shortestDouble;
    return std::string("{\"type\":\"windowList\",\"found\":true,") + "\"onscreen\":" +
           output::boolJSON(onscreen) + ",\"alpha\":" + shortestDouble(alpha) + "," +
           "\"bounds\":{\"x\":" + shortestDouble(x) + ",\"y\":" + shortestDouble(y) +
           ",\"w\":" + shortestDouble(w) + ",\"h\":" + shortestDouble(h) + "}," +
           "\"display\":" + std::to_string(displayIDContaining(x, y, w, h)) + "}";
  }
  return kNotFound;
}

void runWindowList(std::int32_t pid, std::int64_t window) {
  // A window server that takes the connection and never answers, or dies in
  // the middle of the query, must not keep the host waiting: past the limit
  // the answer is that no window was found. Whichever side answers first is
  // the only one that writes.
  static std::atomic<bool> answered{false};
  std::thread([] {
    std::this_thread::sleep_for(kWindowListLimit);
    // exchange returns the previous value, so only the side that flips the flag from false writes.
    if (answered.exchange(true)) return;
    output::writeLine(kNotFound);
    process::exitProcess(0);
  }).detach();
  std::string line = windowListLine(pid, window);
  if (answered.exchange(true)) {
    for (;;) ::pause();  // the limit has answered and is ending the process
  }
  output::writeLine(line);
  process::exitProcess(0);
}

}  // namespace qln::commands
