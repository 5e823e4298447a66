#include "globals.h"

#include <cstdlib>
#include <cstring>

#include "platform/hardware.h"
#include "platform/lazy_library.h"
#include "text/unicode_text.h"

namespace qln::globals {

void* procPidPathSym = nullptr;
std::shared_ptr<CameraClientWatcher> cameraClientWatcher;
std::shared_ptr<MicProcWatcher> micProcWatcher;
void* createProcessTapSym = nullptr;
void* destroyProcessTapSym = nullptr;
void* objcMsgSendSym = nullptr;
std::shared_ptr<OtherPartyTap> otherPartyTap;
std::shared_ptr<StdinLineReader> otherPartyStdin;
bool simDictationOff = false;
std::shared_ptr<SpeechListener> speechRunner;
std::atomic<int> disclaimChildPid{0};
std::string usage;
std::vector<std::string> args;
void* disclaimSym = nullptr;

const char* const kUsage =
    "usage: qln-helper <usage-watch|speech|permissions|dictation|camera-hold|narrate|window-list> "
    "[--partials] [--input-name <name>] [--record <path>] [--record-other <path>] "
    "[--tap-bundle <bundleId>] [--request-speech] [--disclaim] [--self-pid <pid>] "
    "[--voice-isolation] [--legacy-speech] [--pid <pid>] [--window <cgWindowID>]";
const char* const kCameraHoldUsage = "usage: qln-helper camera-hold <seconds>";

bool parseSimDictationOff(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

void initializeGlobals(int argc, char** argv) {
  // The output lock and handles exist before this runs (static in output/).
  procPidPathSym = platform::loadedSymbol("proc_pidpath");
  cameraClientWatcher.reset();
  platform::initializeFourCharCodes();
  micProcWatcher.reset();
  createProcessTapSym = platform::loadedSymbol("AudioHardwareCreateProcessTap");
  destroyProcessTapSym = platform::loadedSymbol("AudioHardwareDestroyProcessTap");
  objcMsgSendSym = platform::loadedSymbol("objc_msgSend");
  platform::kQLNUnsupportedOp = static_cast<std::int32_t>(platform::fourCC("unop"));
  otherPartyTap.reset();
  otherPartyStdin.reset();
  simDictationOff = parseSimDictationOff(std::getenv("QLN_SIM_DICTATION_OFF"));
  speechRunner.reset();
  disclaimChildPid.store(0);
  usage = kUsage;
  // Arguments become text here, as the platform's argument list does: a
  // byte sequence that is not UTF-8 is repaired, so that a path the host is
  // told names the file that was written.
  args.clear();
  for (int i = 0; i < argc; ++i) args.push_back(text::repairUtf8(argv[i]));
  disclaimSym = platform::loadedSymbol("responsibility_spawnattrs_setdisclaim");
}

}  // namespace qln::globals
