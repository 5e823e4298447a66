// The backend families whose system libraries are heavy to load (the sound
// server, the recogniser, the X server client). Each is a shared library of
// its own beside the binary, opened the first time a mode asks for it, so a
// mode that never touches audio never pays for libpulse or PocketSphinx at
// start-up. A family library resolves the core's symbols from the binary.
//
// A family library exports one C entry point, named below, of the form
//   extern "C" AudioFamily* qln_audio_family();
// that makes its family object (alive for the rest of the process), or
// returns null when the family cannot work on this machine.
//
// A family resolves the core's symbols from the binary and shares its
// classes, so it must come from the same build: each also exports the
// build's identifier (kFamilyBuildSymbol, a NUL-terminated text), and one
// that differs from the binary's is not used.
#pragma once

#include <memory>
#include <string>

#include "platform/audio_engine.h"
#include "platform/hardware.h"
#include "platform/process_tap.h"
#include "platform/speech_analyzer.h"
#include "platform/speech_recognizer.h"
#include "platform/window_server.h"

namespace qln::platform::linux_backend {

// This binary's build: the version and a digest of the sources and build
// settings, the same for every family built with it.
const char* buildId();
inline constexpr const char* kFamilyBuildSymbol = "qln_family_build";

// libqln-audio.so: PulseAudio (or PipeWire through its PulseAudio service).
class AudioFamily {
 public:
  virtual ~AudioFamily() = default;
  virtual std::unique_ptr<AudioEngine> makeAudioEngine() = 0;
  virtual HardwareObjects& audioObjects() = 0;
  virtual ProcessTaps& processTaps() = 0;
  // Whether the sound server can tap other processes' playback and list the
  // processes that record.
  virtual bool processTap() = 0;
  virtual bool audioProcessList() = 0;
};
inline constexpr const char* kAudioFamilyFile = "libqln-audio.so";
inline constexpr const char* kAudioFamilyEntry = "qln_audio_family";

// libqln-speech.so: PocketSphinx with the en-US model, the legacy engine
// when the neural family or its files are missing.
class SpeechFamily {
 public:
  virtual ~SpeechFamily() = default;
  virtual SpeechRecognition& recognition() = 0;
};
inline constexpr const char* kSpeechFamilyFile = "libqln-speech.so";
inline constexpr const char* kSpeechFamilyEntry = "qln_speech_family";

// libqln-neural.so: Moonshine through sherpa-onnx and ONNX Runtime,
// segmented by Silero VAD: the analyzer engine, and the legacy recogniser
// on the same model (one copy per process). Its model files are found
// relative to the library itself.
class NeuralFamily {
 public:
  virtual ~NeuralFamily() = default;
  virtual SpeechAnalysis& analysis() = 0;
  virtual SpeechRecognition& recognition() = 0;
};
inline constexpr const char* kNeuralFamilyFile = "libqln-neural.so";
inline constexpr const char* kNeuralFamilyEntry = "qln_neural_family";

// libqln-x11.so: Xlib and XRandR.
class WindowFamily {
 public:
  virtual ~WindowFamily() = default;
  virtual WindowServer& windowServer() = 0;
};
inline constexpr const char* kWindowFamilyFile = "libqln-x11.so";
inline constexpr const char* kWindowFamilyEntry = "qln_window_family";

// The family, its library opened on the first call; null when the library
// or one of the system libraries it needs cannot be loaded, or when it comes
// from another build (said once on standard error, as nothing else tells
// why a feature went missing). The reason is kept for the one diagnostic a
// caller may want to write.
AudioFamily* audioFamily();
SpeechFamily* speechFamily();
NeuralFamily* neuralFamily();
WindowFamily* windowFamily();
std::string familyLoadError(const char* file);
// Where the family's library would be opened from, without opening it;
// empty when it is in neither place.
std::string familyPath(const char* file);

}  // namespace qln::platform::linux_backend
