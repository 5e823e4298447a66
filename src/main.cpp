// Entry: the process-wide globals in their order, the mode word, the
// optional disclaimed relaunch, and the mode's entry operation.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands/camera_hold.h"
#include "commands/dictation.h"
#include "commands/narrate.h"
#include "commands/permissions.h"
#include "commands/window_list.h"
#include "dispatch/dispatch.h"
#include "globals.h"
#include "output/output.h"
#include "platform/backend.h"
#include "process/exit.h"
#include "process/signals.h"
#include "speech/speech_driver.h"
#include "usage/usage_watch.h"

namespace {

using namespace qln;

// Usage errors print the given line on standard error and exit with status 64.
[[noreturn]] void usageExit(const std::string& line) {
  output::errLine(line);
  process::exitProcess(64);
}

}  // namespace

int main(int argc, char** argv) {
  globals::initializeGlobals(argc, argv);
  const auto& args = globals::args;

  // args[0] is the program path, so the mode word is args[1].
  if (args.size() < 2) usageExit(globals::usage);
  const std::string& mode = args[1];
  // A wrong mode word is a usage error whatever state the backend is in.
  static const char* const kModes[] = {"usage-watch", "speech",     "camera-hold", "narrate",
                                       "window-list", "permissions", "dictation"};
  if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) usageExit(globals::usage);
  // When the backend cannot start, the process exits with the backend's own status before any mode
  // runs.
  if (!platform::initializeBackend()) process::exitProcess(platform::kBackendUnavailableStatus);

  // --disclaim is honoured only for these three modes; the other modes ignore it.
  if ((mode == "speech" || mode == "permissions" || mode == "dictation") && cli::hasFlag(args, "--disclaim"))
    process::reExecDisclaimedIfPossible(args);

  if (mode == "usage-watch") {
    usage::runUsageWatch(args);
    process::exitProcess(0);
  }
  if (mode == "speech") {
    SpeechSettings settings;
    settings.partials = cli::hasFlag(args, "--partials");
    settings.inputName = cli::value(args, "--input-name");
    settings.recordPath = cli::value(args, "--record");
    settings.recordOtherPath = cli::value(args, "--record-other");
    settings.tapBundle = cli::value(args, "--tap-bundle");
    auto selfPidText = cli::value(args, "--self-pid");
    // A --self-pid that is missing or does not parse becomes 0.
    settings.selfPid = selfPidText ? cli::parseInt32(*selfPidText).value_or(0) : 0;
    settings.voiceIsolation = cli::hasFlag(args, "--voice-isolation");
    settings.forceLegacy = cli::hasFlag(args, "--legacy-speech");
    runSpeech(settings);
    // The process exits only after the main queue loop returns.
    dispatch::current().runMain();
    process::exitProcess(0);
  }
  if (mode == "camera-hold") {
    std::optional<double> seconds;
    if (args.size() >= 3) seconds = cli::parseSeconds(args[2]);
    // The negated comparison also rejects NaN. A missing argument, "-1" or unparseable text all
    // lead to the camera-hold usage line.
    if (!seconds || !(*seconds >= 0)) usageExit(globals::kCameraHoldUsage);
    commands::runCameraHold(*seconds);
  }
  if (mode == "narrate") commands::runNarrate();
  if (mode == "window-list") {
    auto pidText = cli::value(args, "--pid");
    auto windowText = cli::value(args, "--window");
    // A pid of 0 means no owner filter, because the window lookup filters only on pid > 0. A
    // window that is missing or does not parse becomes -1.
    std::int32_t pid = pidText ? cli::parseInt32(*pidText).value_or(0) : 0;
    std::int64_t window = windowText ? cli::parseInt64(*windowText).value_or(-1) : -1;
    commands::runWindowList(pid, window);
  }
  // Both work on the global queue while the main thread serves the main
  // queue, where their timers and the platform's callbacks arrive.
  if (mode == "permissions") {
    const bool requestSpeech = cli::hasFlag(args, "--request-speech");
    dispatch::current().globalAsync([requestSpeech] { commands::runPermissions(requestSpeech); });
    dispatch::current().runMain();
    process::exitProcess(0);
  }
  if (mode == "dictation") {
    dispatch::current().globalAsync([] { commands::runDictationProbe(); });
    dispatch::current().runMain();
    process::exitProcess(0);
  }
  // Any mode branch that returns without exiting ends here with the general usage line.
  usageExit(globals::usage);
}
