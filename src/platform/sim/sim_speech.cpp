/*
 * Simulates the legacy speech recogniser and its authorization from the scenario's "speech"
 * section, with overrides that tests set through SimSpeech. One process-wide State holds the
 * overrides, the counters and every RequestState made since the last reset. Each RequestState is
 * shared by a SimRequest, its SimTask and the closures scheduled for it. startTask picks the
 * task's script by how many tasks started before it and schedules the timed events on a new serial
 * queue, while append fires audio-triggered events as audio accumulates. Every event goes through
 * fire, which does nothing once the task was cancelled.
 */
#include "platform/sim/sim_speech.h"

#include <mutex>

#include "dispatch/dispatch.h"
#include "platform/sim/scenario.h"

namespace qln::sim {
namespace {

using nlohmann::json;
using platform::RecognitionError;
using platform::RecognitionHandler;
using platform::RecognitionResult;
using platform::SpeechAuthorization;

// Maps a scenario status string to the enum; any other value, including a non-string, gives none
// so callers fall back.
std::optional<SpeechAuthorization> parseStatus(const json& v) {
  if (!v.is_string()) return std::nullopt;
  auto s = v.get<std::string>();
  if (s == "authorized") return SpeechAuthorization::authorized;
  if (s == "denied") return SpeechAuthorization::denied;
  if (s == "restricted") return SpeechAuthorization::restricted;
  if (s == "notDetermined") return SpeechAuthorization::notDetermined;
  return std::nullopt;
}

// A copy of the "speech" object, or an empty object when the scenario lacks it or it is not an
// object, so later lookups on it find nothing rather than fail.
json section() {
  const auto& s = scenario();
  auto it = s.find("speech");
  return it != s.end() && it->is_object() ? *it : json::object();
}

// One scripted step; fired marks it consumed so neither the timer path nor the audio path sends it
// twice.
struct Event {
  std::optional<double> atMs;
  std::optional<double> afterAudioMs;
  std::optional<RecognitionResult> result;
  std::optional<RecognitionError> error;
  bool fired = false;
};

Event parseEvent(const json& e) {
  Event ev;
  if (auto it = e.find("atMs"); it != e.end() && it->is_number()) ev.atMs = it->get<double>();
  if (auto it = e.find("afterAudioMs"); it != e.end() && it->is_number()) ev.afterAudioMs = it->get<double>();
  // An event with neither trigger fires as the task starts, at 0 ms.
  if (!ev.atMs && !ev.afterAudioMs) ev.atMs = 0;
  if (auto it = e.find("partial"); it != e.end() && it->is_string())
    ev.result = RecognitionResult{it->get<std::string>(), false};
  // When both "partial" and "final" are given, "final" wins because it is assigned last.
  if (auto it = e.find("final"); it != e.end() && it->is_string())
    ev.result = RecognitionResult{it->get<std::string>(), true};
  if (auto it = e.find("error"); it != e.end() && it->is_number_integer())
    ev.error = RecognitionError{field(e, "domain", "kAFAssistantErrorDomain"), it->get<std::int64_t>()};
  return ev;
}

// One request and, once started, its task: shared by the request handle,
// the task handle and the scheduled events.
struct RequestState {
  std::mutex mutex;
  RecognitionRequestLog log;
  // Milliseconds of audio appended so far, summed from each buffer's frames and sample rate and
  // checked against afterAudioMs.
  double audioMs = 0;
  RecognitionHandler handler;
  std::vector<Event> events;
  // Set by startTask; until then events is empty, so append never uses it.
  dispatch::QueuePtr queue;
};

struct State {
  mutable std::mutex mutex;
  std::optional<SpeechAuthorization> authorization;
  std::optional<SpeechAuthorization> requestAnswer;
  std::optional<bool> available;
  std::optional<bool> onDevice;
  std::vector<std::shared_ptr<RequestState>> requests;
  std::size_t tasksStarted = 0;
  std::size_t authorizationRequests = 0;
};

State& state() {
  // Allocated and never destroyed, so it stays usable during static destruction.
  static auto* s = new State;
  return *s;
}

// Clears every override and counter and forgets all requests; with tasksStarted back at 0 the next
// task takes script 0 again.
void reset() {
  auto& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.authorization.reset();
  s.requestAnswer.reset();
  s.available.reset();
  s.onDevice.reset();
  s.requests.clear();
  s.tasksStarted = 0;
  s.authorizationRequests = 0;
}
const ResetRegistration kReset(reset);

SpeechAuthorization currentAuthorization() {
  auto& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (s.authorization) return *s.authorization;
  // Without a test override the scenario's "authorization" decides; a missing or unknown value
  // counts as authorized.
  return parseStatus(field(section(), "authorization", json("authorized"))).value_or(SpeechAuthorization::authorized);
}

void fire(const std::shared_ptr<RequestState>& r, const Event& ev) {
  RecognitionHandler handler;
  {
    std::lock_guard<std::mutex> guard(r->mutex);
    // A cancelled task drops the event even when it was already queued.
    if (r->log.cancelled) return;
    handler = r->handler;
  }
  // The handler is copied under the lock and called outside it, so it may call back into the
  // request or the task without deadlocking on this mutex.
  if (handler) handler(ev.result, ev.error);
}

class SimRequest final : public platform::RecognitionRequest {
 public:
  explicit SimRequest(std::shared_ptr<RequestState> s) : state_(std::move(s)) {}
  void setShouldReportPartialResults(bool on) override {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->log.reportsPartials = on;
  }
  void setRequiresOnDeviceRecognition(bool on) override {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->log.requiresOnDevice = on;
  }
  void append(const platform::PcmBuffer& buffer) override {
    std::vector<Event> due;
    dispatch::QueuePtr queue;
    {
      std::lock_guard<std::mutex> guard(state_->mutex);
      state_->log.framesAppended += buffer.frameLength();
      state_->log.buffersAppended += 1;
      // Only the first kMaxAppendedLogged buffers are recorded in detail; the counters above keep
      // counting past that.
      if (state_->log.appended.size() < RecognitionRequestLog::kMaxAppendedLogged) {
        AppendedBuffer entry{buffer.frameLength(), 0, 0};
        if (buffer.format().commonFormat == platform::CommonFormat::float32 && buffer.frameLength() > 0) {
          const float* data = buffer.floatChannelData()[0];
          const std::size_t stride = buffer.format().interleaved ? buffer.format().channelCount : 1;
          entry.first = data[0];
          // In interleaved audio the first channel's samples sit channelCount floats apart, so
          // with 2 channels and 480 frames the last frame's first sample is at index 958.
          entry.last = data[(buffer.frameLength() - 1) * stride];
        }
        state_->log.appended.push_back(entry);
      }
      // A buffer with no sample rate adds no time. At 16000 Hz a 1600-frame buffer adds 100 ms, so
      // twelve of them reach an afterAudioMs of 1200.
      if (buffer.format().sampleRate > 0)
        state_->audioMs += buffer.frameLength() * 1000.0 / buffer.format().sampleRate;
      for (auto& ev : state_->events) {
        // Events with atMs were marked fired in startTask, so an event with both triggers follows
        // only the timer.
        if (!ev.fired && ev.afterAudioMs && state_->audioMs >= *ev.afterAudioMs && !state_->log.cancelled) {
          ev.fired = true;
          due.push_back(ev);
        }
      }
      queue = state_->queue;
    }
    // Posted after the lock is released, each to the task's serial queue.
    for (auto& ev : due) queue->async([s = state_, ev] { fire(s, ev); });
  }
  void endAudio() override {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->log.audioEnded = true;
  }
  const std::shared_ptr<RequestState>& state() const { return state_; }

 private:
  std::shared_ptr<RequestState> state_;
};

class SimTask final : public platform::RecognitionTask {
 public:
  explicit SimTask(std::shared_ptr<RequestState> s) : state_(std::move(s)) {}
  void cancel() override {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->log.cancelled = true;
  }

 private:
  std::shared_ptr<RequestState> state_;
};

class SimRecognizer final : public platform::SpeechRecognizer {
 public:
  bool supportsOnDeviceRecognition() override {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // A test override wins over the scenario's "onDevice", which defaults to true.
    if (s.onDevice) return *s.onDevice;
    return field(section(), "onDevice", true);
  }

  platform::RecognitionRequestPtr makeRequest() override {
    auto r = std::make_shared<RequestState>();
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // Every request is kept, started or not, so requests() and emit can find it.
    s.requests.push_back(r);
    return std::make_shared<SimRequest>(r);
  }

  platform::RecognitionTaskPtr startTask(platform::RecognitionRequestPtr request,
                                         RecognitionHandler handler) override {
    auto* simRequest = dynamic_cast<SimRequest*>(request.get());
    // A request made by another backend gets no task.
    if (simRequest == nullptr) return nullptr;
    auto r = simRequest->state();
    std::size_t index;
    {
      auto& s = state();
      std::lock_guard<std::mutex> guard(s.mutex);
      // The process-wide count, not the request, picks the script: the Nth task since reset takes
      // "requests"[N].
      index = s.tasksStarted++;
    }
    json sec = section();
    json script = json::array();
    // With two entries in "requests" and a "default", tasks 0 and 1 take those entries and task 2
    // onward takes the default; an entry that is not an array yields no events.
    if (auto it = sec.find("requests"); it != sec.end() && it->is_array() && index < it->size())
      script = (*it)[index];
    else if (auto d = sec.find("default"); d != sec.end() && d->is_array())
      script = *d;
    auto queue = dispatch::current().makeSerialQueue("qln.sim.recognizer");
    std::vector<Event> timed;
    {
      std::lock_guard<std::mutex> guard(r->mutex);
      r->log.taskStarted = true;
      r->handler = std::move(handler);
      r->queue = queue;
      if (script.is_array())
        for (const auto& e : script)
          if (e.is_object()) r->events.push_back(parseEvent(e));
      for (auto& ev : r->events) {
        // Timed events are marked fired before scheduling, so append cannot send them again by
        // audio.
        if (ev.atMs) {
          ev.fired = true;
          timed.push_back(ev);
        }
      }
    }
    for (auto& ev : timed) {
      auto delay = delayNs(*ev.atMs);
      dispatch::current().asyncAfter(queue, delay, [r, ev] { fire(r, ev); });
    }
    return std::make_shared<SimTask>(r);
  }
};

class SimSpeechRecognition final : public platform::SpeechRecognition {
 public:
  SpeechAuthorization authorizationStatus() override { return currentAuthorization(); }

  void requestAuthorization(std::function<void(SpeechAuthorization)> done) override {
    json sec = section();
    std::optional<SpeechAuthorization> answer;
    {
      auto& s = state();
      std::lock_guard<std::mutex> guard(s.mutex);
      s.authorizationRequests++;
      // The answer comes from the test override, else the scenario's "requestAnswer", else the
      // current status; the call is counted either way.
      answer = s.requestAnswer;
    }
    if (!answer) answer = parseStatus(field(sec, "requestAnswer", json()));
    if (!answer) answer = currentAuthorization();
    // requestDelayMs defaults to 0 ms.
    auto delay = delayNs(field(sec, "requestDelayMs", 0.0));
    // The user answers on another thread.
    auto queue = dispatch::current().makeSerialQueue("qln.sim.authorization");
    dispatch::current().asyncAfter(queue, delay, [queue, done = std::move(done), answer = *answer] { done(answer); });
  }

  std::shared_ptr<platform::SpeechRecognizer> recognizer(const std::string& locale) override {
    {
      auto& s = state();
      std::lock_guard<std::mutex> guard(s.mutex);
      // A test override decides availability for every locale; when it is true each call gets a
      // new recogniser.
      if (s.available) return *s.available ? std::make_shared<SimRecognizer>() : nullptr;
    }
    json sec = section();
    // Otherwise the locale must equal an entry of "locales" exactly, and the default list holds
    // only "en-US".
    json locales = field(sec, "locales", json::array({"en-US"}));
    if (locales.is_array())
      for (const auto& l : locales)
        if (l.is_string() && l.get<std::string>() == locale) return std::make_shared<SimRecognizer>();
    return nullptr;
  }
};

}  // namespace

void SimSpeech::setAuthorization(SpeechAuthorization status) {
  std::lock_guard<std::mutex> guard(state().mutex);
  state().authorization = status;
}
void SimSpeech::setRequestAnswer(SpeechAuthorization answer) {
  std::lock_guard<std::mutex> guard(state().mutex);
  state().requestAnswer = answer;
}
void SimSpeech::setRecognizerAvailable(bool available) {
  std::lock_guard<std::mutex> guard(state().mutex);
  state().available = available;
}
void SimSpeech::setOnDevice(bool onDevice) {
  std::lock_guard<std::mutex> guard(state().mutex);
  state().onDevice = onDevice;
}

bool SimSpeech::emit(std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
  std::shared_ptr<RequestState> target;
  {
    std::lock_guard<std::mutex> guard(state().mutex);
    // Newest first, so the most recently made request with a live task gets the event; each
    // request's mutex is taken while the state mutex is held.
    for (auto it = state().requests.rbegin(); it != state().requests.rend(); ++it) {
      std::lock_guard<std::mutex> g((*it)->mutex);
      if ((*it)->log.taskStarted && !(*it)->log.cancelled) {
        target = *it;
        break;
      }
    }
  }
  if (!target) return false;
  Event ev;
  ev.result = std::move(result);
  ev.error = std::move(error);
  // Fired on the caller's thread rather than the task's queue; the cancelled check in fire still
  // applies.
  fire(target, ev);
  return true;
}

std::vector<RecognitionRequestLog> SimSpeech::requests() const {
  std::lock_guard<std::mutex> guard(state().mutex);
  std::vector<RecognitionRequestLog> out;
  for (const auto& r : state().requests) {
    std::lock_guard<std::mutex> g(r->mutex);
    // A snapshot of each log, taken under its request's lock.
    out.push_back(r->log);
  }
  return out;
}

std::size_t SimSpeech::authorizationRequests() const {
  std::lock_guard<std::mutex> guard(state().mutex);
  return state().authorizationRequests;
}

SimSpeech& simSpeech() {
  // Never destroyed, like State.
  static auto* s = new SimSpeech;
  return *s;
}

}  // namespace qln::sim

namespace qln::platform {
SpeechRecognition& speechRecognition() {
  // Never destroyed, like State.
  static auto* r = new sim::SimSpeechRecognition;
  return *r;
}
}  // namespace qln::platform
