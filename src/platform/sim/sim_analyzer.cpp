/*
 * Stands in for the speech analysis service, with results scripted in the scenario's analyzer
 * section or injected through SimAnalyzer. Each transcriber owns a Session whose events are either
 * queued in ready or handed to the one waiting next call on the session's serial queue. Once an
 * end or failure happens, no more events are accepted. Starting an analyzer picks a script by
 * start index, schedules atMs events by time, releases afterAudioMs events as consumed audio
 * reaches them, and on input end releases the atInputEnd events, followed by an end unless
 * endsAtInputEnd is false. The process-wide State holds the test overrides, the log and the
 * started sessions, and the registered reset clears it.
 */
#include "platform/sim/sim_analyzer.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>

#include "dispatch/dispatch.h"
#include "platform/sim/scenario.h"

namespace qln::sim {
namespace {

using nlohmann::json;
using platform::AnalyzerError;
using platform::AudioFormat;
using platform::CommonFormat;
using platform::MediaTimeRange;
using platform::ResultEvent;

// The domain of the errors made here: code 1 for a start failure, code 2 for a scripted or
// injected failure.
constexpr const char* kSimDomain = "sim.analyzer";

// A missing or non-object analyzer section reads as empty, so each lookup below falls back to its
// default.
json section() {
  const auto& s = scenario();
  auto it = s.find("analyzer");
  return it != s.end() && it->is_object() ? *it : json::object();
}

// Accepts a number or the strings nan, inf and -inf, so a script can give values that JSON numbers
// cannot hold.
std::optional<double> seconds(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    auto s = v.get<std::string>();
    if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (s == "inf") return std::numeric_limits<double>::infinity();
    if (s == "-inf") return -std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

struct Event {
  std::optional<double> atMs;
  std::optional<double> afterAudioMs;
  bool atInputEnd = false;
  ResultEvent event;
};

// An event with none of the three timings happens at 0 ms after start. The first key present among
// partial, final, fails and ends decides its kind, and an object with none of them is skipped.
std::optional<Event> parseEvent(const json& e) {
  if (!e.is_object()) return std::nullopt;
  Event ev;
  if (auto it = e.find("atMs"); it != e.end() && it->is_number()) ev.atMs = it->get<double>();
  if (auto it = e.find("afterAudioMs"); it != e.end() && it->is_number()) ev.afterAudioMs = it->get<double>();
  ev.atInputEnd = field(e, "atInputEnd", false);
  if (!ev.atMs && !ev.afterAudioMs && !ev.atInputEnd) ev.atMs = 0;
  if (auto it = e.find("partial"); it != e.end() && it->is_string()) {
    ev.event.kind = ResultEvent::Kind::result;
    ev.event.result = {it->get<std::string>(), false, std::nullopt};
  } else if (auto f = e.find("final"); f != e.end() && f->is_string()) {
    ev.event.kind = ResultEvent::Kind::result;
    ev.event.result = {f->get<std::string>(), true, std::nullopt};
  } else if (auto x = e.find("fails"); x != e.end() && x->is_string()) {
    ev.event.kind = ResultEvent::Kind::failure;
    ev.event.error = AnalyzerError{kSimDomain, 2, x->get<std::string>()};
  } else if (field(e, "ends", false)) {
    ev.event.kind = ResultEvent::Kind::end;
  } else {
    return std::nullopt;
  }
  // range is a start and an end in seconds, stored as the start and end minus start. For example,
  // [1.5, 4] gives 1.5 and 2.5. A malformed range is ignored.
  if (auto r = e.find("range"); r != e.end() && r->is_array() && r->size() == 2) {
    auto s = seconds((*r)[0]);
    auto t = seconds((*r)[1]);
    if (s && t) ev.event.result.range = MediaTimeRange{*s, *t - *s};
  }
  return ev;
}

// The results of one transcriber, and once its analyzer started, that
// session's script and input.
struct Session {
  // Guards every field below.
  std::mutex mutex;
  dispatch::QueuePtr queue;
  // Events that happened while no next call was waiting, kept in order.
  std::deque<ResultEvent> ready;
  // At most one pending next callback.
  std::function<void(ResultEvent)> waiter;
  bool over = false;  // an end or failure joined the sequence
  std::vector<Event> script;  // afterAudioMs events not yet happened
  std::vector<Event> atInputEnd;
  // Whether finishing the input also ends the results. It comes from the scenario and defaults to
  // true.
  bool endsAtInputEnd = true;
  // Keeps the input-end events from happening twice.
  bool inputEndHandled = false;
  // Consumed audio in milliseconds, compared against each afterAudioMs.
  double audioMs = 0;
  AnalyzerSessionLog log;
  std::vector<platform::PcmBufferPtr> taken;  // the last batch of input
};

// Called with the session's mutex held.
void happenLocked(Session& s, const ResultEvent& ev) {
  // Events after an end or failure are dropped.
  if (s.over) return;
  // Any kind other than result closes the sequence.
  if (ev.kind != ResultEvent::Kind::result) s.over = true;
  // A waiting callback is taken and run on the session queue, so it never runs under the mutex.
  // Otherwise the event is queued.
  if (s.waiter) {
    auto done = std::move(s.waiter);
    s.waiter = nullptr;
    s.queue->async([done = std::move(done), ev] { done(ev); });
  } else {
    s.ready.push_back(ev);
  }
}

struct State {
  mutable std::mutex mutex;
  std::optional<std::vector<std::string>> locales;
  // An override of format or startError can itself be none, so each is optional twice. An unset
  // override means the scenario is read instead.
  std::optional<std::optional<AudioFormat>> format;
  std::optional<std::optional<std::string>> startError;
  AnalyzerLog log;
  // Sessions in start order; emit targets the last one.
  std::vector<std::shared_ptr<Session>> started;
  // Shared so the wake callback can copy the hook under the lock and run it after releasing the
  // lock.
  std::shared_ptr<const std::function<void()>> inputHook;
};

State& state() {
  static auto* s = new State;
  return *s;
}

// Existing sessions stay alive as long as something still references them.
void reset() {
  auto& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.locales.reset();
  s.format.reset();
  s.startError.reset();
  s.log = AnalyzerLog{};
  s.started.clear();
  s.inputHook.reset();
}
const ResetRegistration kReset(reset);

class SimResults final : public platform::TranscriptionResults {
 public:
  explicit SimResults(std::shared_ptr<Session> s) : session_(std::move(s)) {}
  // Delivers the oldest queued event on the queue. If none is queued, done is stored as the
  // waiter, in place of any earlier one.
  void next(std::function<void(ResultEvent)> done) override {
    std::lock_guard<std::mutex> guard(session_->mutex);
    if (!session_->ready.empty()) {
      ResultEvent ev = session_->ready.front();
      session_->ready.pop_front();
      session_->queue->async([done = std::move(done), ev] { done(ev); });
      return;
    }
    session_->waiter = std::move(done);
  }

 private:
  std::shared_ptr<Session> session_;
};

class SimTranscriber final : public platform::SpeechTranscriber {
 public:
  explicit SimTranscriber(platform::TranscriberConfiguration c)
      : configuration(std::move(c)), session(std::make_shared<Session>()) {
    // The queue is made on the dispatcher that is current when the transcriber is created.
    session->queue = dispatch::current().makeSerialQueue("qln.sim.analyzer");
    results_ = std::make_shared<SimResults>(session);
  }
  std::shared_ptr<platform::TranscriptionResults> results() override { return results_; }

  const platform::TranscriberConfiguration configuration;
  const std::shared_ptr<Session> session;

 private:
  std::shared_ptr<platform::TranscriptionResults> results_;
};

// Counts the consumed audio and lets due afterAudioMs events happen.
void consume(const std::shared_ptr<Session>& s, const platform::AnalyzerInputStreamPtr& input) {
  std::lock_guard<std::mutex> guard(s->mutex);
  // taken receives the new batch, and the return value says whether the input finished.
  const bool finished = input->take(s->taken);
  for (const auto& b : s->taken) {
    if (!b) continue;
    if (!s->log.inputFormat) s->log.inputFormat = b->format();
    s->log.buffersConsumed += 1;
    s->log.framesConsumed += b->frameLength();
    // A buffer with no rate is logged but adds no time. For example, 1600 frames at 16000 Hz add
    // 100 ms.
    if (b->format().sampleRate > 0) s->audioMs += b->frameLength() * 1000.0 / b->format().sampleRate;
  }
  if (finished) s->log.inputFinished = true;
  // Each afterAudioMs event happens once audio reaches it and is then removed. Several can happen
  // in one call, in script order.
  for (auto it = s->script.begin(); it != s->script.end();) {
    if (s->audioMs >= *it->afterAudioMs) {
      happenLocked(*s, it->event);
      it = s->script.erase(it);
    } else {
      ++it;
    }
  }
  // As a real analyzer settles what it heard once its input ends.
  if (finished && !s->inputEndHandled) {
    s->inputEndHandled = true;
    for (const auto& ev : s->atInputEnd) happenLocked(*s, ev.event);
    if (s->endsAtInputEnd) happenLocked(*s, ResultEvent{});
  }
}

class SimSpeechAnalyzer final : public platform::SpeechAnalyzer {
 public:
  SimSpeechAnalyzer(std::vector<std::shared_ptr<SimTranscriber>> modules, platform::AnalyzerOptions options)
      : modules_(std::move(modules)), options_(options) {}

  void start(platform::AnalyzerInputStreamPtr input,
             std::function<void(std::optional<AnalyzerError>)> done) override {
    json sec = section();
    std::optional<std::string> startError;
    std::size_t index = 0;
    // The first transcriber's session is the analyzer's. With no sim transcribers, a fresh session
    // is used that no results object reads.
    std::shared_ptr<Session> s = modules_.empty() ? std::make_shared<Session>() : modules_.front()->session;
    if (!s->queue) s->queue = dispatch::current().makeSerialQueue("qln.sim.analyzer");
    {
      auto& st = state();
      std::lock_guard<std::mutex> guard(st.mutex);
      st.log.startCalls += 1;
      // A set override wins over the scenario's startError, even an override of none.
      if (st.startError)
        startError = *st.startError;
      else if (auto it = sec.find("startError"); it != sec.end() && it->is_string())
        startError = it->get<std::string>();
      // The number of earlier starts, used to pick this session's script.
      index = st.started.size();
    }
    // A start failure is reported on the queue, and the session is never added to started.
    if (startError) {
      s->queue->async([done = std::move(done), e = *startError] { done(AnalyzerError{kSimDomain, 1, e}); });
      return;
    }

    json script = json::array();
    // The script is sessions[index] if present, else default, else empty. For example, with two
    // sessions entries, a third start falls back to default.
    if (auto it = sec.find("sessions"); it != sec.end() && it->is_array() && index < it->size())
      script = (*it)[index];
    else if (auto d = sec.find("default"); d != sec.end() && d->is_array())
      script = *d;
    std::vector<Event> timed;
    {
      std::lock_guard<std::mutex> guard(s->mutex);
      for (const auto& m : modules_) s->log.modules.push_back(m->configuration);
      s->log.options = options_;
      if (script.is_array())
        for (const auto& e : script)
          if (auto ev = parseEvent(e)) (ev->atInputEnd ? s->atInputEnd : ev->atMs ? timed : s->script).push_back(*ev);
      s->endsAtInputEnd = field(sec, "endsAtInputEnd", true);
    }
    {
      auto& st = state();
      std::lock_guard<std::mutex> guard(st.mutex);
      st.started.push_back(s);
    }
    // The wake closure holds the input weakly. A wake after the stream is gone consumes nothing.
    std::weak_ptr<platform::AnalyzerInputStream> weakInput = input;
    input->setWake([s, weakInput] {
      std::shared_ptr<const std::function<void()>> hook;
      {
        auto& st = state();
        std::lock_guard<std::mutex> guard(st.mutex);
        hook = st.inputHook;
      }
      // The test hook runs before consuming, outside the state lock.
      if (hook) (*hook)();
      if (auto in = weakInput.lock()) consume(s, in);
    });
    // Timed events count from start, not from audio, and happen on the session queue.
    for (const auto& ev : timed) {
      auto delay = delayNs(*ev.atMs);
      dispatch::current().asyncAfter(s->queue, delay, [s, e = ev.event] {
        std::lock_guard<std::mutex> guard(s->mutex);
        happenLocked(*s, e);
      });
    }
    // done reports success after startDelayMs, or at once on the queue when the delay is zero or
    // less.
    const double startDelayMs = field(sec, "startDelayMs", 0.0);
    if (startDelayMs > 0)
      dispatch::current().asyncAfter(s->queue, delayNs(startDelayMs), [done = std::move(done)] { done(std::nullopt); });
    else
      s->queue->async([done = std::move(done)] { done(std::nullopt); });
  }

 private:
  std::vector<std::shared_ptr<SimTranscriber>> modules_;
  platform::AnalyzerOptions options_;
};

// A non-object gives no format. Missing fields default to 16 kHz mono int16, not interleaved.
std::optional<AudioFormat> parseFormat(const json& f) {
  if (!f.is_object()) return std::nullopt;
  AudioFormat format;
  format.sampleRate = field(f, "sampleRate", 16000.0);
  format.channelCount = field(f, "channels", 1u);
  format.commonFormat = field(f, "commonFormat", "int16") == "float32" ? CommonFormat::float32 : CommonFormat::int16;
  format.interleaved = field(f, "interleaved", false);
  return format;
}

class SimSpeechAnalysis final : public platform::SpeechAnalysis {
 public:
  // Logs each configuration asked for, then returns a transcriber with its own session.
  platform::SpeechTranscriberPtr makeTranscriber(const platform::TranscriberConfiguration& configuration) override {
    {
      auto& st = state();
      std::lock_guard<std::mutex> guard(st.mutex);
      st.log.transcribers.push_back(configuration);
    }
    return std::make_shared<SimTranscriber>(configuration);
  }

  void bestAvailableAudioFormat(const std::vector<platform::SpeechTranscriberPtr>&,
                                std::function<void(std::optional<AudioFormat>)> done) override {
    // The answer is the override if set, else the scenario's format, else 16 kHz mono int16. A
    // format entry that is not an object gives no format.
    std::optional<AudioFormat> format = AudioFormat{16000, 1, CommonFormat::int16, false};
    {
      auto& st = state();
      std::lock_guard<std::mutex> guard(st.mutex);
      st.log.formatRequests += 1;
      if (st.format) {
        format = *st.format;
      } else {
        json sec = section();
        if (auto it = sec.find("format"); it != sec.end()) format = parseFormat(*it);
      }
    }
    auto queue = dispatch::current().makeSerialQueue("qln.sim.analyzer");
    queue->async([queue, done = std::move(done), format] { done(format); });
  }

  platform::SpeechAnalyzerPtr makeAnalyzer(const std::vector<platform::SpeechTranscriberPtr>& modules,
                                           const platform::AnalyzerOptions& options) override {
    std::vector<std::shared_ptr<SimTranscriber>> sims;
    // Only modules that are sim transcribers are kept; the others are left out.
    for (const auto& m : modules)
      if (auto s = std::dynamic_pointer_cast<SimTranscriber>(m)) sims.push_back(s);
    return std::make_shared<SimSpeechAnalyzer>(std::move(sims), options);
  }

  void installedLocales(std::function<void(std::vector<std::string>)> done) override {
    // en-US, unless an override is set or the scenario lists locales. A list with no strings gives
    // no locales.
    std::vector<std::string> locales{"en-US"};
    {
      auto& st = state();
      std::lock_guard<std::mutex> guard(st.mutex);
      if (st.locales) {
        locales = *st.locales;
      } else {
        json sec = section();
        if (auto it = sec.find("locales"); it != sec.end() && it->is_array()) {
          locales.clear();
          for (const auto& l : *it)
            if (l.is_string()) locales.push_back(l.get<std::string>());
        }
      }
    }
    auto queue = dispatch::current().makeSerialQueue("qln.sim.analyzer");
    queue->async([queue, done = std::move(done), locales] { done(locales); });
  }
};

}  // namespace

// Overrides take effect on the next request and replace the scenario's value until reset.
void SimAnalyzer::setInstalledLocales(std::vector<std::string> locales) {
  std::lock_guard<std::mutex> guard(state().mutex);
  state().locales = std::move(locales);
}
// Setting none makes format requests answer with no format.
void SimAnalyzer::setBestFormat(std::optional<AudioFormat> format) {
  std::lock_guard<std::mutex> guard(state().mutex);
  state().format = format;
}
void SimAnalyzer::setStartError(std::optional<std::string> description) {
  std::lock_guard<std::mutex> guard(state().mutex);
  state().startError = std::move(description);
}

// Injects an event into the most recently started session. Returns false when no session has
// started or that session is already over.
bool SimAnalyzer::emit(ResultEvent event) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> guard(state().mutex);
    if (state().started.empty()) return false;
    s = state().started.back();
  }
  std::lock_guard<std::mutex> guard(s->mutex);
  if (s->over) return false;
  happenLocked(*s, event);
  return true;
}

bool SimAnalyzer::emitResult(std::string text, bool isFinal, std::optional<MediaTimeRange> range) {
  ResultEvent ev;
  ev.kind = ResultEvent::Kind::result;
  ev.result = {std::move(text), isFinal, range};
  return emit(std::move(ev));
}

// A default ResultEvent serves as the end event, here and in consume.
bool SimAnalyzer::endResults() { return emit(ResultEvent{}); }

bool SimAnalyzer::failResults(std::string description) {
  ResultEvent ev;
  ev.kind = ResultEvent::Kind::failure;
  ev.error = AnalyzerError{kSimDomain, 2, std::move(description)};
  return emit(std::move(ev));
}

// Copies the global log, then each session's log under that session's own lock, one lock at a
// time. resultsPending is true while a next call waits.
AnalyzerLog SimAnalyzer::log() const {
  std::vector<std::shared_ptr<Session>> started;
  AnalyzerLog out;
  {
    std::lock_guard<std::mutex> guard(state().mutex);
    out = state().log;
    started = state().started;
  }
  for (const auto& s : started) {
    std::lock_guard<std::mutex> guard(s->mutex);
    AnalyzerSessionLog l = s->log;
    l.resultsPending = static_cast<bool>(s->waiter);
    out.sessions.push_back(std::move(l));
  }
  return out;
}

SimAnalyzer& simAnalyzer() {
  static auto* s = new SimAnalyzer;
  return *s;
}

}  // namespace qln::sim

namespace qln::platform {
// The sim's SpeechAnalysis, made once and never destroyed.
SpeechAnalysis& speechAnalysis() {
  static auto* a = new sim::SimSpeechAnalysis;
  return *a;
}
}  // namespace qln::platform

namespace qln::sim {

void SimAnalyzer::setInputHookForTesting(std::function<void()> hook) {
  auto& st = state();
  std::lock_guard<std::mutex> guard(st.mutex);
  // An empty function clears the hook.
  st.inputHook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

}  // namespace qln::sim
