// A private sound server for tests on the real sound backend: PulseAudio, or
// PipeWire with its session manager and pulse server on a session bus of
// its own. Either has its own folder and socket, a null sink "call" for the
// call's audio, and a virtual microphone "mic" fed by whatever plays to the
// null sink "micfeed", and a second one, "SecondMicrophone", fed from
// "mic2feed".
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process_runner.h"

namespace qln::testing {

enum class SoundServerKind { pulseaudio, pipewire };

class PulseServer {
 public:
  explicit PulseServer(SoundServerKind kind = SoundServerKind::pulseaudio);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Whether that server and the pulse tools are installed here (else the
  // test skips).
  static bool installed(SoundServerKind kind = SoundServerKind::pulseaudio);
  // Whether the server answered after start.
  bool ok() const { return ok_; }
  std::string why() const { return why_; }

  // The environment a client needs to reach this server and no other.
  std::map<std::string, std::optional<std::string>> env() const;
  // Plays a WAV file to `sink` as a client of its own with application id
  // `appId`; the process ends when the file has played.
  std::unique_ptr<RunningProcess> play(const std::string& wav, const std::string& sink, const std::string& appId) const;
  // The same, from a process that is not ours (reparented away from the
  // test, as an application the user started is): its pid.
  int playDetached(const std::string& wav, const std::string& sink, const std::string& appId) const;
  // Records the virtual microphone to nowhere, until the process is killed;
  // `clientProps` are more client properties ("key=value key=value"), as a
  // client declares them itself.
  std::unique_ptr<RunningProcess> record(const std::string& appId, const std::string& clientProps = "") const;
  // Reads `sink`'s monitor in 10 ms blocks, to nowhere, until killed. An idle
  // PulseAudio null sink renders 2 s ahead, and a recorder that starts on
  // its monitor (the virtual microphone) then hears nothing until that block
  // ends, which no real microphone does; a small-block reader keeps it at a
  // card's pace. None on PipeWire, whose null sink follows the graph's
  // quantum (and a 10 ms quantum there only adds load).
  std::unique_ptr<RunningProcess> clockSink(const std::string& sink) const;
  // Runs pactl against this server with `args`; its output, or none when
  // it fails.
  std::optional<std::string> pactl(const std::vector<std::string>& args) const;
  // The server dies without a word, as a crashed desktop sound server does.
  void kill();
  // A new server on the same socket, as a desktop restarts its own; whether
  // it answered.
  bool restart();

  const std::string& folder() const { return folder_; }

 private:
  void start();
  void startPulseAudio();
  void startPipeWire();
  // Waits until a client gets an answer.
  bool answers();
  std::unique_ptr<RunningProcess> launchLogged(const std::string& program) const;
  std::map<std::string, std::optional<std::string>> clientEnv(const std::string& appId) const;

  SoundServerKind kind_;
  std::string folder_;
  std::string socket_;
  std::unique_ptr<RunningProcess> server_;
  // PipeWire: its session manager and pulse server, and the bus they share.
  std::vector<std::unique_ptr<RunningProcess>> helpers_;
  std::unique_ptr<RunningProcess> bus_;
  std::string busAddress_;
  bool ok_ = false;
  std::string why_;
};

// 16-bit mono PCM as a WAV file.
void writeWav16(const std::string& path, double rate, const std::vector<std::int16_t>& samples);

}  // namespace qln::testing
