/*
 * Scripted audio engine for the sim. Each SimAudioEngine answers the platform calls from one
 * process-wide script, which is parsed lazily from the scenario's "audio" section, and records
 * every call in a shared log. Each engine registers an EngineCore (tap, running flag, observers)
 * as a weak pointer in the Control singleton, so the SimAudio setters and deliver can reach every
 * live engine without keeping it alive. A successful start may spawn a feeder thread that fills
 * buffers from the scripted source at real-time pace and calls the tap under tapMutex; stop and
 * destruction signal that thread and join it. Wherever both locks are held, tapMutex is taken
 * before Control::mutex.
 */
#include "platform/sim/sim_audio_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch/dispatch.h"
#include "platform/configuration_observers.h"
#include "output/output.h"
#include "platform/audio_converter.h"
#include "platform/sim/scenario.h"
#include "platform/sim/sim_source.h"

namespace qln::sim {

using platform::AudioFormat;
using platform::CommonFormat;
using platform::PcmBuffer;

namespace {

// Used when the tap asked for 0 frames or no tap is installed.
constexpr std::uint32_t kDefaultTapFrames = 1024;

// The parsed "audio" section; each member keeps its initializer when its key is absent.
struct Script {
  AudioFormat format{48000, 1, CommonFormat::float32, false};
  nlohmann::json source;  // null: no feeder
  std::optional<double> stallAfterMs;
  int startFailures = 0;
  std::string startError = "sim: scripted engine start failure";
  bool audioUnit = true;
  std::int32_t pinStatus = 0;
  std::optional<std::string> voiceProcessingError;
  std::vector<std::uint64_t> configChangeAtMs;
  // The format once this many starts succeeded (a device plugged in).
  std::optional<AudioFormat> laterFormat;
  int laterFormatAfterStarts = 0;
};

void readSection(const nlohmann::json& a, Script& s);

// A missing or non-object section gives the defaults. A json exception anywhere discards every key
// already read and reverts to all defaults after reporting it.
Script readScript() {
  Script s;
  const auto& root = scenario();
  auto it = root.find("audio");
  if (it == root.end() || !it->is_object()) return s;
  try {
    readSection(*it, s);
  } catch (const nlohmann::json::exception& e) {
    output::errLine(std::string("sim: malformed \"audio\" section: ") + e.what());
    s = Script{};
  }
  return s;
}

// Each key falls back to the value already in `format`. Any commonFormat string other than "int16"
// yields float32.
void readFormat(const nlohmann::json& f, AudioFormat& format) {
  format.sampleRate = field(f, "sampleRate", format.sampleRate);
  format.channelCount = field(f, "channels", format.channelCount);
  const char* type = format.commonFormat == CommonFormat::int16 ? "int16" : "float32";
  format.commonFormat = field(f, "commonFormat", type) == "int16" ? CommonFormat::int16 : CommonFormat::float32;
  format.interleaved = field(f, "interleaved", format.interleaved);
}

void readSection(const nlohmann::json& a, Script& s) {
  if (auto f = a.find("format"); f != a.end() && f->is_object()) readFormat(*f, s.format);
  if (auto f = a.find("laterFormat"); f != a.end() && f->is_object()) {
    // Starting from the already-read "format" means a laterFormat of {"channels": 2} keeps the
    // scripted rate and sample type.
    AudioFormat later = s.format;
    readFormat(*f, later);
    s.laterFormat = later;
    s.laterFormatAfterStarts = field(*f, "afterStarts", 1);
  }
  if (auto src = a.find("source"); src != a.end() && src->is_object()) s.source = *src;
  // Non-numeric values are ignored rather than rejected.
  if (auto v = a.find("stallAfterMs"); v != a.end() && v->is_number()) s.stallAfterMs = v->get<double>();
  s.startFailures = field(a, "startFailures", 0);
  s.startError = field(a, "startError", s.startError);
  s.audioUnit = field(a, "audioUnit", true);
  s.pinStatus = field(a, "pinStatus", s.pinStatus);
  if (auto v = a.find("voiceProcessingError"); v != a.end() && v->is_string())
    s.voiceProcessingError = v->get<std::string>();
  // Only unsigned integers are kept: [-5, 1500, 2.5] becomes [1500].
  if (auto v = a.find("configChangeAtMs"); v != a.end() && v->is_array())
    for (const auto& ms : *v)
      if (ms.is_number_unsigned()) s.configChangeAtMs.push_back(ms.get<std::uint64_t>());
}


// The part of an engine the control object reaches: its tap and observers.
struct EngineCore {
  // Held while a tap block runs, so that removeTap and stop wait for it.
  std::mutex tapMutex;
  // Empty when no tap is installed.
  platform::TapBlock tap;
  std::uint32_t tapFrames = 0;
  AudioFormat tapFormat;
  bool running = false;

  std::shared_ptr<platform::ConfigurationObservers> observers =
      std::make_shared<platform::ConfigurationObservers>();
};

// Process-wide state shared by every engine and by SimAudio. A negative startFailuresLeft is never
// decremented, so every start fails.
struct Control {
  std::mutex mutex;
  bool loaded = false;
  Script script;
  int startFailuresLeft = 0;
  AudioEngineLog log;
  std::vector<std::weak_ptr<EngineCore>> engines;

  // Caller holds `mutex`.
  Script& current() {
    // Reread after each resetAudio, which also restarts the failure count from the script.
    if (!loaded) {
      script = readScript();
      startFailuresLeft = script.startFailures;
      loaded = true;
    }
    return script;
  }

  std::vector<std::shared_ptr<EngineCore>> liveEngines() {
    std::vector<std::shared_ptr<EngineCore>> live;
    liveEngines(live);
    return live;
  }
  // Into `live`, whose storage is kept between calls.
  void liveEngines(std::vector<std::shared_ptr<EngineCore>>& live) {
    live.clear();
    std::lock_guard<std::mutex> g(mutex);
    std::erase_if(engines, [](const auto& w) { return w.expired(); });
    for (const auto& w : engines)
      if (auto e = w.lock()) live.push_back(std::move(e));
  }
};

Control& control() {
  // Never deleted, so it stays usable from engine destructors and feeder threads during static
  // destruction.
  static auto* c = new Control;
  return *c;
}

// Leaves the engine list alone; live engines keep running with their cores, and only the log and
// script are refreshed.
void resetAudio() {
  Control& c = control();
  std::lock_guard<std::mutex> g(c.mutex);
  c.loaded = false;
  c.log = AudioEngineLog{};
}

const ResetRegistration kReset(&resetAudio);

class SimAudioEngine final : public platform::AudioEngine {
 public:
  // Loads the script eagerly and registers the core before any other call can reach it.
  SimAudioEngine() : core_(std::make_shared<EngineCore>()) {
    Control& c = control();
    std::lock_guard<std::mutex> g(c.mutex);
    c.current();
    c.engines.push_back(core_);
    ++c.log.enginesMade;
  }

  ~SimAudioEngine() override {
    // The feeder is joined first so that no thread touches core_ while this engine's counts are
    // withdrawn from the log.
    stopFeeder();
    std::lock_guard<std::mutex> g(core_->tapMutex);
    Control& c = control();
    std::lock_guard<std::mutex> cg(c.mutex);
    if (core_->running) --c.log.runningEngines;
    if (core_->tap) --c.log.installedTaps;
    c.log.observers -= static_cast<int>(core_->observers->size());
  }

  bool hasAudioUnit() override {
    Control& c = control();
    std::lock_guard<std::mutex> g(c.mutex);
    return c.current().audioUnit;
  }

  // The scripted status is returned whatever device id was passed.
  std::int32_t setInputDevice(std::uint32_t deviceId) override {
    Control& c = control();
    std::lock_guard<std::mutex> g(c.mutex);
    c.log.pinnedDevice = deviceId;
    return c.current().pinStatus;
  }

  // Only enabling can fail; disabling always succeeds. The request is logged either way.
  bool setVoiceProcessingEnabled(bool enabled, std::string& errorDescription) override {
    Control& c = control();
    std::lock_guard<std::mutex> g(c.mutex);
    c.log.voiceProcessingRequested = enabled;
    const auto& error = c.current().voiceProcessingError;
    if (enabled && error) {
      errorDescription = *error;
      return false;
    }
    return true;
  }

  AudioFormat outputFormat() override {
    Control& c = control();
    std::lock_guard<std::mutex> g(c.mutex);
    const Script& script = c.current();
    // Counts successful starts of all engines since the last reset. With afterStarts 1, the format
    // is returned until any engine starts once, and laterFormat from then on.
    if (script.laterFormat && c.log.startsSucceeded >= script.laterFormatAfterStarts) return *script.laterFormat;
    return script.format;
  }

  void installTap(std::uint32_t bufferFrames, const AudioFormat& format, platform::TapBlock block) override {
    // Declared before the lock guards, so the replaced block is destroyed after both locks are
    // released.
    platform::TapBlock previous;
    std::lock_guard<std::mutex> g(core_->tapMutex);
    Control& c = control();
    std::lock_guard<std::mutex> cg(c.mutex);
    ++c.log.installTapCalls;
    c.log.tapBufferFrames = bufferFrames;
    c.log.tapFormat = format;
    // Counts engines with a tap, so reinstalling over an existing tap doesn't increment it.
    if (!core_->tap) ++c.log.installedTaps;
    previous = std::exchange(core_->tap, std::move(block));
    core_->tapFrames = bufferFrames;
    core_->tapFormat = format;
  }

  void removeTap() override {
    platform::TapBlock gone;
    // Waits for a running tap block to return before the tap is cleared.
    std::lock_guard<std::mutex> g(core_->tapMutex);
    Control& c = control();
    std::lock_guard<std::mutex> cg(c.mutex);
    ++c.log.removeTapCalls;
    if (core_->tap) --c.log.installedTaps;
    gone = std::exchange(core_->tap, nullptr);
  }

  void prepare() override {
    Control& c = control();
    std::lock_guard<std::mutex> g(c.mutex);
    ++c.log.prepareCalls;
  }

  bool start(std::string& error) override {
    Script script;
    {
      Control& c = control();
      std::lock_guard<std::mutex> g(c.mutex);
      script = c.current();
      ++c.log.startCalls;
      // With startFailures 2, the first two calls fail and the third succeeds; a negative count
      // fails every call.
      if (c.startFailuresLeft != 0) {
        if (c.startFailuresLeft > 0) --c.startFailuresLeft;
        error = script.startError;
        return false;
      }
      ++c.log.startsSucceeded;
    }
    AudioFormat feedFormat;
    std::uint32_t feedFrames;
    {
      std::lock_guard<std::mutex> g(core_->tapMutex);
      // A repeated start on a running engine counts as succeeded but spawns no second feeder.
      if (core_->running) return true;
      core_->running = true;
      Control& c = control();
      std::lock_guard<std::mutex> cg(c.mutex);
      ++c.log.runningEngines;
      // A tap installed with 0 Hz or 0 channels is fed in the scripted format instead.
      bool tapFormatUsable = core_->tap && core_->tapFormat.sampleRate > 0 && core_->tapFormat.channelCount > 0;
      feedFormat = tapFormatUsable ? core_->tapFormat : script.format;
      feedFrames = core_->tapFrames > 0 ? core_->tapFrames : kDefaultTapFrames;
    }
    // Scheduled only on this engine's first successful start. The weak pointer turns a
    // notification into a no-op if the engine is gone by then.
    if (!startedOnce_) {
      startedOnce_ = true;
      std::weak_ptr<EngineCore> weak = core_;
      for (auto ms : script.configChangeAtMs)
        dispatch::current().asyncAfter(dispatch::mainQueue(), ms * dispatch::kNsPerMs, [weak] {
          if (auto core = weak.lock()) core->observers->notify();
        });
    }
    // No feeder without a source or when the feed format has no rate or channels, as on a machine
    // without input.
    if (!script.source.is_null() && feedFormat.sampleRate > 0 && feedFormat.channelCount > 0) {
      stopFeeding_ = false;
      feeder_ = std::thread([this, source = script.source, feedFormat, feedFrames, stall = script.stallAfterMs] {
        feed(source, feedFormat, feedFrames, stall);
      });
    }
    return true;
  }

  void stop() override {
    {
      Control& c = control();
      std::lock_guard<std::mutex> g(c.mutex);
      ++c.log.stopCalls;
    }
    // Must run before tapMutex is taken: the feeder locks tapMutex for each buffer, so joining it
    // while holding that lock could deadlock.
    stopFeeder();
    std::lock_guard<std::mutex> g(core_->tapMutex);
    // stopCalls is counted even when the engine wasn't running.
    if (!core_->running) return;
    core_->running = false;
    Control& c = control();
    std::lock_guard<std::mutex> cg(c.mutex);
    --c.log.runningEngines;
  }

  platform::ObserverToken addConfigurationChangeObserver(std::function<void()> block) override {
    const platform::ObserverToken token = core_->observers->add(std::move(block));
    Control& c = control();
    std::lock_guard<std::mutex> g(c.mutex);
    ++c.log.observers;
    return token;
  }

  void removeObserver(platform::ObserverToken token) override {
    const bool erased = core_->observers->remove(token);
    Control& c = control();
    std::lock_guard<std::mutex> g(c.mutex);
    // Adjusted only when a token was actually removed, so a double or unknown removal leaves the
    // count unchanged.
    if (erased) --c.log.observers;
  }

 private:
  void stopFeeder() {
    {
      // Setting the flag under feedMutex_ keeps the feeder from missing the wakeup between testing
      // the predicate and waiting.
      std::lock_guard<std::mutex> g(feedMutex_);
      stopFeeding_ = true;
    }
    feedWake_.notify_all();
    if (feeder_.joinable()) feeder_.join();
  }

  // The feeder thread: one buffer per buffer duration after the start, the
  // way a capture device hands them over, until stop or the scripted stall.
  void feed(const nlohmann::json& script, const AudioFormat& format, std::uint32_t frames,
            std::optional<double> stallAfterMs) {
    // A scripted rate no device has would put the buffers' due times beyond
    // what the clock can count: such a device delivers nothing.
    if (!(format.sampleRate >= 1.0 && format.sampleRate <= kMaxScriptedRate)) return;
    AudioSource source(script, format);
    auto buffer = PcmBuffer::make(format, frames);
    if (!buffer) return;
    using Clock = std::chrono::steady_clock;
    // Due times are computed from the total frames sent since `begin`, so wait overshoot doesn't
    // accumulate. At 48000 Hz with 1024 frames, buffers are due at 21.33 ms, 42.67 ms, and so on.
    auto begin = Clock::now();
    std::uint64_t sent = 0;
    std::unique_lock<std::mutex> lock(feedMutex_);
    for (;;) {
      double audioMs = static_cast<double>(sent) * 1000.0 / format.sampleRate;
      // At 48000 Hz with 1024 frames and stallAfterMs 3000, 141 buffers go out (3008 ms); the
      // thread then only waits for stop.
      if (stallAfterMs && audioMs >= *stallAfterMs) {
        feedWake_.wait(lock, [this] { return stopFeeding_; });
        return;
      }
      auto due = begin + std::chrono::nanoseconds(
                             static_cast<std::int64_t>(static_cast<double>(sent + frames) * 1e9 / format.sampleRate));
      // True means stop was requested; a timeout means the buffer is due.
      if (feedWake_.wait_until(lock, due, [this] { return stopFeeding_; })) return;
      // feedMutex_ is released while filling and calling the tap so that stopFeeder can set the
      // flag meanwhile.
      lock.unlock();
      source.fill(*buffer);
      auto now = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
      {
        std::lock_guard<std::mutex> g(core_->tapMutex);
        // A buffer is dropped if the engine stopped or the tap was removed since it was due.
        if (core_->running && core_->tap) core_->tap(*buffer, platform::AudioTime{now});
      }
      sent += frames;
      lock.lock();
    }
  }

  std::shared_ptr<EngineCore> core_;
  // Per engine, so configuration changes are scheduled only once in its lifetime.
  bool startedOnce_ = false;
  std::mutex feedMutex_;
  std::condition_variable feedWake_;
  // Guarded by feedMutex_; cleared by start before each new feeder.
  bool stopFeeding_ = false;
  std::thread feeder_;
};

}  // namespace

// Changes only the base format; a scripted laterFormat still wins once its start count is reached.
void SimAudio::setOutputFormat(const AudioFormat& format) {
  Control& c = control();
  std::lock_guard<std::mutex> g(c.mutex);
  c.current().format = format;
}

// Replaces whatever failure count remained rather than adding to it.
void SimAudio::setStartFailures(int count, std::string description) {
  Control& c = control();
  std::lock_guard<std::mutex> g(c.mutex);
  c.current().startError = std::move(description);
  c.startFailuresLeft = count;
}

void SimAudio::setPinStatus(std::int32_t status) {
  Control& c = control();
  std::lock_guard<std::mutex> g(c.mutex);
  c.current().pinStatus = status;
}

void SimAudio::setHasAudioUnit(bool hasUnit) {
  Control& c = control();
  std::lock_guard<std::mutex> g(c.mutex);
  c.current().audioUnit = hasUnit;
}

void SimAudio::setVoiceProcessingError(std::optional<std::string> description) {
  Control& c = control();
  std::lock_guard<std::mutex> g(c.mutex);
  c.current().voiceProcessingError = std::move(description);
}

void SimAudio::fireConfigurationChange() {
  // Notifies through a snapshot of live engines, so no control lock is held while the observers
  // run.
  for (auto& core : control().liveEngines()) core->observers->notify();
}

// Allocates nothing once the calling thread delivered before, as an audio
// thread would, so that tests can count what the tap allocates.
std::size_t SimAudio::deliver(const PcmBuffer& buffer, std::uint64_t hostTimeNs) {
  // Reused across calls on the same thread, so after the first call it keeps its capacity and
  // allocates nothing.
  thread_local std::vector<std::shared_ptr<EngineCore>> live;
  control().liveEngines(live);
  std::size_t delivered = 0;
  for (auto& core : live) {
    std::lock_guard<std::mutex> g(core->tapMutex);
    // Stopped engines and engines without a tap are skipped and not counted.
    if (!core->running || !core->tap) continue;
    core->tap(buffer, platform::AudioTime{hostTimeNs});
    ++delivered;
  }
  // The engines are not held past the call.
  live.clear();
  return delivered;
}

// Returns a copy taken under the lock.
AudioEngineLog SimAudio::log() const {
  Control& c = control();
  std::lock_guard<std::mutex> g(c.mutex);
  return c.log;
}

SimAudio& simAudio() {
  static SimAudio s;
  return s;
}

}  // namespace qln::sim

namespace qln::platform {

// In this build every engine the platform makes is scripted.
std::unique_ptr<AudioEngine> makeAudioEngine() { return std::make_unique<sim::SimAudioEngine>(); }

}  // namespace qln::platform
