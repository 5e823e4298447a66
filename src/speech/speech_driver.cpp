/*
 * Starts speech mode. It installs the deferred-exit signal handler, optionally starts the other
 * party's tap with a stdin reader for re-target lines, and then picks and starts a transcription
 * engine. The analyzer engine is used only when it is not forced off, the OS supports it and en-US
 * assets are installed; otherwise the legacy recognizer runs. After authorization the ready line
 * is written, and a missing grant or on-device recognizer ends the process. The engine and the tap
 * live in globals; shutdown stops the engine, then the tap, then exits.
 */
#include "speech/speech_driver.h"

#include <memory>
#include <utility>
#include <vector>

#include "dispatch/dispatch.h"
#include "globals.h"
#include "output/output.h"
#include "platform/capabilities.h"
#include "platform/speech_analyzer.h"
#include "process/exit.h"
#include "process/signals.h"
#include "speech/analyzer_speech_runner.h"
#include "speech/other_party_tap.h"
#include "speech/speech_runner.h"
#include "speech/stdin_line_reader.h"

namespace qln {

namespace {

constexpr const char* kLocale = "en-US";

void startEngine(const SpeechSettings& settings, std::uint64_t startAnchor, bool useAnalyzer) {
  // The answer is handled on the main queue, where the engine globals are set.
  platform::speechRecognition().requestAuthorization([settings, startAnchor, useAnalyzer](
                                                         platform::SpeechAuthorization status) {
    dispatch::mainQueue()->async([settings, startAnchor, useAnalyzer, status] {
      std::shared_ptr<platform::SpeechRecognizer> recognizer = platform::speechRecognition().recognizer(kLocale);
      const bool onDevice = recognizer && recognizer->supportsOnDeviceRecognition();
      output::writeLine(std::string("{\"ev\":\"ready\",\"onDevice\":") + output::boolJSON(onDevice) +
                        ",\"auth\":" + output::jsonQuoted(authString(status)) + "}");
      // Any of the three ends the process with status 0, after the ready line has reported why.
      if (status != platform::SpeechAuthorization::authorized || !recognizer || !onDevice) {
        // The tap's file is finalised first: a recording cut off without
        // its header would be lost to the host.
        stopOtherPartyTap();
        process::exitProcess(0);
      }
      if (useAnalyzer && platform::capabilities().analyzer()) {
        // Runs if the analyzer gives up: a legacy runner continues the same recording and first
        // receives the audio the analyzer held back.
        auto handOff = [recognizer, settings, startAnchor](speech::WavRecorderPtr recorder, speech::HeldAudio held) {
          // Asked again: the recogniser chosen at the start may stand on the
          // model whose failure to load is why the analyzer gave up.
          auto now = platform::speechRecognition().recognizer(kLocale);
          auto legacy = SpeechRunner::make(now ? now : recognizer, settings.partials, settings.inputName, settings.recordPath,
                                           startAnchor, settings.voiceIsolation, std::move(recorder), std::move(held));
          // The global is replaced so that a later signal stops the runner now working.
          globals::speechRunner = legacy;
          legacy->start();
        };
        auto analyzer = AnalyzerSpeechRunner::make(settings.partials, settings.inputName, settings.recordPath,
                                                   startAnchor, settings.voiceIsolation, std::move(handOff));
        globals::speechRunner = analyzer;
        analyzer->start();
        return;
      }
      auto legacy = SpeechRunner::make(recognizer, settings.partials, settings.inputName, settings.recordPath,
                                       startAnchor, settings.voiceIsolation, nullptr);
      globals::speechRunner = legacy;
      legacy->start();
    });
  });
}

}  // namespace

const char* authString(platform::SpeechAuthorization status) {
  switch (status) {
    case platform::SpeechAuthorization::authorized:
      return "granted";
    case platform::SpeechAuthorization::denied:
      return "denied";
    case platform::SpeechAuthorization::restricted:
      return "restricted";
    default:
      return "notDetermined";
  }
}

// then runs at once on the caller's thread in the flag and OS cases, and on the main queue after
// the locale lookup.
void selectSpeechEngine(bool forceLegacy, std::function<void(bool useAnalyzer)> then) {
  if (forceLegacy) {
    output::errLine("speech: engine=legacy reason=flag");
    then(false);
    return;
  }
  if (!platform::capabilities().analyzer()) {
    output::errLine("speech: engine=legacy reason=os");
    then(false);
    return;
  }
  platform::speechAnalysis().installedLocales([then = std::move(then)](std::vector<std::string> locales) {
    bool found = false;
    for (const auto& locale : locales) {
      // Only an exact "en-US" entry counts.
      if (locale == kLocale) {
        found = true;
        break;
      }
    }
    dispatch::mainQueue()->async([then, found] {
      output::errLine(found ? "speech: engine=analyzer" : "speech: engine=legacy reason=assets");
      then(found);
    });
  });
}

void runSpeech(const SpeechSettings& settings) {
  // The running engine may take a bounded moment to settle its last words;
  // the other party's recording is finalised after it, then the process exits.
  process::installSignalsWithDeferredExit([](std::function<void()> exit) {
    auto finish = [exit = std::move(exit)] {
      stopOtherPartyTap();
      exit();
    };
    // With no runner yet, for example on a signal before authorization comes back, the tap is
    // finalized and the process exits at once.
    if (auto runner = globals::speechRunner)
      runner->stopThen(std::move(finish));
    else
      finish();
  });
  // Shared by the tap and the engine, so their reported times are measured from the same point.
  const std::uint64_t startAnchor = dispatch::nowNs();

  if (settings.recordOtherPath) {
    if (platform::capabilities().processTap()) {
      auto tap = OtherPartyTap::make(*settings.recordOtherPath, settings.selfPid, startAnchor);
      globals::otherPartyTap = tap;
      tap->start(settings.tapBundle);
      // Control lines are read only when a tap exists to re-target.
      auto reader = StdinLineReader::make(handleControlLine);
      reader->start();
      globals::otherPartyStdin = reader;
    } else {
      output::writeLine("{\"ev\":\"recordOtherError\",\"message\":\"unsupported\"}");
    }
  }

  selectSpeechEngine(settings.forceLegacy,
                     [settings, startAnchor](bool useAnalyzer) { startEngine(settings, startAnchor, useAnalyzer); });
}

void handleControlLine(const std::string& line) {
  // A line that does not parse is ignored.
  if (auto bundle = parseControlLine(line)) forwardTapBundle(std::move(*bundle));
}

void forwardTapBundle(std::optional<std::string> bundleId) {
  // Without tap support no tap global was ever set, so the lookup is skipped.
  if (!platform::capabilities().processTap()) return;
  if (auto tap = globals::otherPartyTap) tap->setBundle(std::move(bundleId));
}

void stopOtherPartyTap() {
  if (!platform::capabilities().processTap()) return;
  if (auto tap = globals::otherPartyTap) tap->stop();
}

}  // namespace qln
