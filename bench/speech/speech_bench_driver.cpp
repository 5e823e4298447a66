// Drives the recognisers in-process for bench/speech-bench: converts the
// bench audio, and runs the analyzer (Moonshine tiny or base) or the legacy
// path (on Moonshine base as speech mode runs it, or on PocketSphinx) over
// it, printing what each produced and what it cost.
// Prints figures only.
//
//   speech_bench_driver convert IN.wav OUT.raw           (22.05 kHz WAV -> 16 kHz raw)
//   speech_bench_driver analyzer-tiny RAW SPEED [ENDS]  (SPEED 0 = as fast as it goes)
//   speech_bench_driver analyzer-base RAW SPEED [ENDS]
//   speech_bench_driver legacy RAW SPEED [ENDS]         (the legacy path on Moonshine base)
//   speech_bench_driver legacy-sphinx RAW SPEED [ENDS]  (the legacy path on PocketSphinx)
//   speech_bench_driver corpus ENGINE LIST SPEED [unpadded|lead=N,tail=N,skip=N]  (ENGINE analyzer-tiny|analyzer-base|legacy|legacy-sphinx)
//   speech_bench_driver whole MODEL LIST [LEAD]       (MODEL tiny|base; LEAD samples of silence first)
//
// ENDS is a file of utterance end times in seconds, one a line: at SPEED 1
// the delay from feeding each end to the next final is reported. With
// "START END" lines, the delay runs to the last final whose audio overlaps
// the utterance. The
// analyzer's volatile results are asked for whenever the feed is paced, as
// in speech mode; as fast as it goes, the decoder never catches up to make
// them.
//
// LIST names one recording a line, "NAME<TAB>RAW" (16 kHz 16-bit mono raw).
// `corpus` runs the engine's path over each recording on its own, with
// silence before and after as a microphone would give, and prints
// "final<TAB>NAME<TAB>TEXT" (the recording's finals joined) and
// "partials<TAB>NAME<TAB>COUNT<TAB>WORDS". `whole` decodes each recording
// in one piece with the same model and the same bound on words per second,
// and prints "whole<TAB>NAME<TAB>TEXT". Both end with the decode time and
// the CPU time spent after the models were loaded.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <ctime>
#include <cmath>
#include <sstream>
#include <vector>

#include "platform/audio_converter.h"
#include "platform/linux/neural/neural_analyzer.h"
#include "platform/linux/neural/neural_recognizer.h"
#include "platform/linux/neural_files.h"
#include "platform/linux/speech/sphinx_model.h"
#include "platform/linux/speech/sphinx_recognizer.h"

namespace {

using namespace qln::platform;
using namespace qln::platform::linux_backend::sphinx;
namespace neural = qln::platform::linux_backend::neural;
using Clock = std::chrono::steady_clock;

const AudioFormat k16k{16000, 1, CommonFormat::int16, false};
constexpr std::uint32_t kBufferFrames = 1600;  // 100 ms, as the tap delivers about

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::size_t countWords(const std::string& text) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

std::vector<std::int16_t> readRaw(const std::string& path) {
  std::string raw = readAll(path);
  std::vector<std::int16_t> samples(raw.size() / 2);
  std::memcpy(samples.data(), raw.data(), samples.size() * 2);
  return samples;
}

int convert(const std::string& in, const std::string& out) {
  std::string wav = readAll(in);
  if (wav.size() < 44) return 1;
  std::uint32_t rate = 0;
  std::memcpy(&rate, wav.data() + 24, 4);
  const std::size_t frames = (wav.size() - 44) / 2;
  auto from = *AudioFormat::make(CommonFormat::int16, rate, 1, false);
  auto converter = AudioConverter::make(from, k16k);
  auto src = PcmBuffer::make(from, static_cast<std::uint32_t>(frames));
  src->setFrameLength(static_cast<std::uint32_t>(frames));
  std::memcpy(src->int16ChannelData()[0], wav.data() + 44, frames * 2);
  auto dst = PcmBuffer::make(k16k, static_cast<std::uint32_t>(frames * 16000 / rate) + 4096);
  int calls = 0;
  converter->convert(*dst, [&](std::uint32_t, InputStatus& st) -> const PcmBuffer* {
    st = calls++ == 0 ? InputStatus::haveData : InputStatus::endOfStream;
    return calls == 1 ? src.get() : nullptr;
  });
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(dst->int16ChannelData()[0]), dst->frameLength() * 2);
  return 0;
}

// Finals as they arrive, with their arrival time.
struct Finals {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<double, std::string>> items;
  std::vector<std::pair<double, double>> spans;  // each final's audio, seconds; -1 when unknown
  std::size_t partials = 0;
  std::size_t partialWords = 0;
  bool ended = false;
  void add(double at, std::string text, std::optional<MediaTimeRange> range = std::nullopt) {
    std::lock_guard<std::mutex> g(mutex);
    items.emplace_back(at, std::move(text));
    spans.emplace_back(range ? range->startSeconds : -1, range ? range->endSeconds() : -1);
    cv.notify_all();
  }
  void addPartial(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex);
    ++partials;
    partialWords += countWords(text);
  }
  std::string joined() {
    std::lock_guard<std::mutex> g(mutex);
    std::string text;
    for (const auto& [at, t] : items) {
      if (t.empty()) continue;
      if (!text.empty()) text += ' ';
      text += t;
    }
    return text;
  }
};

struct Feeder {
  std::vector<std::int16_t> samples;
  std::vector<double> starts;  // utterance starts, seconds of audio, when known
  std::vector<double> ends;  // utterance ends, seconds of audio
  std::vector<double> endFedAt;  // wall seconds since start when each end was fed
  double speed = 0;
  Clock::time_point start;

  // Feeds every buffer to `sink`, paced at `speed` times real time.
  template <class Sink>
  void run(Sink&& sink) {
    start = Clock::now();
    std::size_t nextEnd = 0;
    for (std::size_t at = 0; at < samples.size(); at += kBufferFrames) {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kBufferFrames, samples.size() - at));
      const double audioT = static_cast<double>(at + n) / 16000.0;
      if (speed > 0) std::this_thread::sleep_until(start + std::chrono::duration<double>(audioT / speed));
      auto b = PcmBuffer::make(k16k, n);
      b->setFrameLength(n);
      std::memcpy(b->int16ChannelData()[0], samples.data() + at, n * 2);
      sink(b);
      while (nextEnd < ends.size() && ends[nextEnd] <= audioT) {
        endFedAt.push_back(since(start));
        ++nextEnd;
      }
    }
  }
};

void report(const char* path, Feeder& feeder, Finals& finals, double decodeSeconds, long rssLoadedKb,
            double cpuLoaded) {
  const double audio = static_cast<double>(feeder.samples.size()) / 16000.0;
  std::string text;
  std::size_t finalWords = 0;
  std::size_t finalsWithText = 0;
  {
    std::lock_guard<std::mutex> g(finals.mutex);
    for (const auto& [at, t] : finals.items) {
      text += t + " ";
      finalWords += countWords(t);
      finalsWithText += t.empty() ? 0 : 1;
    }
  }
  std::printf("path %s\naudio_seconds %.2f\ndecode_seconds %.2f\nrtf %.3f\n", path, audio, decodeSeconds,
              decodeSeconds / audio);
  std::printf("cpu_seconds %.2f\ncpu_per_audio_second %.3f\n", cpuSeconds() - cpuLoaded,
              (cpuSeconds() - cpuLoaded) / audio);
  std::printf("rss_loaded_kb %ld\nrss_peak_kb %ld\n", rssLoadedKb, statusKb("VmHWM:"));
  {
    std::lock_guard<std::mutex> g(finals.mutex);
    std::printf("finals %zu\nfinal_words %zu\npartials %zu\npartial_words %zu\n", finalsWithText, finalWords,
                finals.partials, finals.partialWords);
  }
  if (feeder.speed == 1 && !feeder.endFedAt.empty()) {
    std::vector<double> delays;
    std::lock_guard<std::mutex> g(finals.mutex);
    if (feeder.starts.size() == feeder.ends.size()) {
      // Each utterance's delay: from feeding its end to the last final whose
      // audio overlaps it. A final that came before the end was fed counts as
      // no delay (the end of speech was placed late).
      std::size_t early = 0;
      for (std::size_t u = 0; u < feeder.endFedAt.size(); ++u) {
        double last = -1;
        for (std::size_t f = 0; f < finals.items.size(); ++f)
          if (!finals.items[f].second.empty() && finals.spans[f].first < feeder.ends[u] &&
              finals.spans[f].second > feeder.starts[u])
            last = std::max(last, finals.items[f].first);
        if (last < 0) continue;
        early += last < feeder.endFedAt[u] ? 1 : 0;
        delays.push_back(std::max(0.0, last - feeder.endFedAt[u]));
      }
      std::printf("final_delay_early %zu\nfinal_delay_unheard %zu\n", early,
                  feeder.endFedAt.size() - delays.size());
    } else {
      // Each end's delay: to the first final that arrives after it was fed.
      std::size_t f = 0;
      for (double fed : feeder.endFedAt) {
        while (f < finals.items.size() && finals.items[f].first < fed) ++f;
        if (f == finals.items.size()) break;
        delays.push_back(finals.items[f].first - fed);
        ++f;
      }
    }
    std::sort(delays.begin(), delays.end());
    if (!delays.empty()) {
      double sum = 0;
      for (double d : delays) sum += d;
      const std::size_t p95 = std::min(delays.size() - 1, (delays.size() * 95 + 99) / 100 - 1);
      std::printf(
          "final_delay_count %zu\nfinal_delay_mean %.3f\nfinal_delay_median %.3f\nfinal_delay_p95 %.3f\n"
          "final_delay_max %.3f\n",
          delays.size(), sum / static_cast<double>(delays.size()), delays[delays.size() / 2], delays[p95],
          delays.back());
    }
  }
  std::printf("hypothesis %s\n", text.c_str());
}

using qln::platform::linux_backend::MoonshineSize;

// The analyzer engine as speech mode loads it: the model once, a session per
// stretch of input.
struct Neural {
  explicit Neural(MoonshineSize size)
      : models(neural::defaultSettings(qln::platform::linux_backend::modelFiles(QLN_NEURAL_MODELS, size))),
        analysis(models),
        recognition(models) {}
  neural::MoonshineDecoder* load() {
    std::string error;
    auto* decoder = models.decoder(error);
    if (!decoder) std::fprintf(stderr, "speech_bench_driver: %s\n", error.c_str());
    return decoder;
  }
  neural::NeuralModels models;
  neural::NeuralAnalysis analysis;
  neural::NeuralRecognition recognition;
};

// One analyzer session over the feeder's audio, through the classes speech
// mode uses; volatile results whenever the feed is paced. False when the
// session failed.
bool runAnalyzer(neural::NeuralAnalysis& analysis, Feeder& feeder, Finals& finals) {
  auto transcriber = analysis.makeTranscriber({"en-US", feeder.speed > 0, true, true});
  auto session = analysis.makeAnalyzer({transcriber}, {});
  auto input = std::make_shared<AnalyzerInputStream>();
  std::string failure;
  std::function<void(ResultEvent)> read;
  auto results = transcriber->results();
  read = [&](ResultEvent ev) {
    if (ev.kind == ResultEvent::Kind::result) {
      if (ev.result.isFinal)
        finals.add(since(feeder.start), ev.result.text, ev.result.range);
      else
        finals.addPartial(ev.result.text);
      results->next(read);
      return;
    }
    std::lock_guard<std::mutex> g(finals.mutex);
    if (ev.kind == ResultEvent::Kind::failure) failure = ev.error.localizedDescription;
    finals.ended = true;
    finals.cv.notify_all();
  };
  session->start(input, [&](std::optional<AnalyzerError> e) {
    if (!e) return;
    std::lock_guard<std::mutex> g(finals.mutex);
    failure = e->localizedDescription;
    finals.ended = true;
    finals.cv.notify_all();
  });
  results->next(read);
  const auto format = neural::NeuralAnalysis::analyzerFormat();
  feeder.run([&](const PcmBufferPtr& b) {
    auto f = PcmBuffer::make(format, b->frameLength());
    f->setFrameLength(b->frameLength());
    for (std::uint32_t i = 0; i < b->frameLength(); ++i)
      f->floatChannelData()[0][i] = static_cast<float>(b->int16ChannelData()[0][i]) / 32768.0f;
    input->yield(f);
  });
  input->finish();
  std::unique_lock<std::mutex> l(finals.mutex);
  finals.cv.wait(l, [&] { return finals.ended; });
  if (!failure.empty()) std::fprintf(stderr, "speech_bench_driver: %s\n", failure.c_str());
  return failure.empty();
}

int analyzer(Feeder& feeder, MoonshineSize size) {
  Neural neural(size);
  if (!neural.load()) return 1;
  const long rssLoaded = statusKb("VmRSS:");
  const double cpuLoaded = cpuSeconds();
  Finals finals;
  if (!runAnalyzer(neural.analysis, feeder, finals)) return 1;
  report(size == MoonshineSize::tiny ? "analyzer-tiny" : "analyzer-base", feeder, finals, since(feeder.start),
         rssLoaded, cpuLoaded);
  return 0;
}

// The legacy runner's way: a request per utterance, replaced at each final
// and rolled over every 8 s of audio with its last partial as the final.
// What the recogniser's handler touches lives here, held by the handler
// weakly: an answer decided before a cancel may still arrive after it, when
// the run is over, and must find the run marked done rather than a freed
// stack frame.
struct LegacyRun {
  std::mutex m;
  std::condition_variable answered;
  std::shared_ptr<SpeechRecognizer> recognizer;
  RecognitionRequestPtr request;
  RecognitionTaskPtr task;
  std::string lastPartial;
  int generation = 0;
  bool done = false;  // finals and feeder are no longer to be touched
  Finals* finals = nullptr;
  Feeder* feeder = nullptr;

  // Called with m held.
  static void startRequest(const std::shared_ptr<LegacyRun>& run) {
    const int g = ++run->generation;
    run->lastPartial.clear();
    run->request = run->recognizer->makeRequest();
    run->request->setShouldReportPartialResults(true);
    std::weak_ptr<LegacyRun> weak = run;
    run->task = run->recognizer->startTask(
        run->request, [weak, g](std::optional<RecognitionResult> r, std::optional<RecognitionError>) {
          auto self = weak.lock();
          if (!self) return;
          std::lock_guard<std::mutex> guard(self->m);
          if (self->done || g != self->generation) return;
          if (r && !r->isFinal) {
            self->lastPartial = r->formattedString;
            self->finals->addPartial(self->lastPartial);
          }
          if (r && r->isFinal) self->finals->add(since(self->feeder->start), r->formattedString);
          // A final, or no speech: the next request takes over.
          if ((r && r->isFinal) || !r) {
            self->task->cancel();
            startRequest(self);
            self->answered.notify_all();
          }
        });
  }
};

void runLegacy(const std::shared_ptr<SpeechRecognizer>& recognizer, Feeder& feeder, Finals& finals) {
  auto run = std::make_shared<LegacyRun>();
  run->recognizer = recognizer;
  run->finals = &finals;
  run->feeder = &feeder;
  {
    std::lock_guard<std::mutex> guard(run->m);
    LegacyRun::startRequest(run);
  }
  std::size_t fed = 0;
  const std::size_t rollover = 8 * 16000;
  feeder.run([&](const PcmBufferPtr& b) {
    std::lock_guard<std::mutex> guard(run->m);
    run->request->append(*b);
    fed += b->frameLength();
    if (fed % rollover < b->frameLength()) {
      if (!run->lastPartial.empty()) finals.add(since(feeder.start), run->lastPartial);
      run->task->cancel();
      LegacyRun::startRequest(run);
    }
  });
  // The last request answers with its final or with no speech, which
  // starts the next request.
  std::unique_lock<std::mutex> lock(run->m);
  const int last = run->generation;
  run->request->endAudio();
  run->answered.wait(lock, [&] { return run->generation != last; });
  run->task->cancel();
  run->done = true;
}

int legacy(Feeder& feeder, bool sphinx) {
  std::unique_ptr<Neural> neural;
  std::unique_ptr<SphinxRecognition> recognition;
  if (sphinx) {
    SphinxModel::shared().load();
    recognition = std::make_unique<SphinxRecognition>(SphinxModel::shared());
  } else {
    neural = std::make_unique<Neural>(MoonshineSize::base);
    if (!neural->load()) return 1;
  }
  const long rssLoaded = statusKb("VmRSS:");
  const double cpuLoaded = cpuSeconds();
  Finals finals;
  runLegacy(sphinx ? recognition->recognizer("en-US") : neural->recognition.recognizer("en-US"), feeder, finals);
  report(sphinx ? "legacy-sphinx" : "legacy", feeder, finals, since(feeder.start), rssLoaded, cpuLoaded);
  return 0;
}

std::vector<std::pair<std::string, std::string>> readList(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> list;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) list.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return list;
}

std::string oneLine(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\t' || c == '\r'; }, ' ');
  return text;
}

// Each recording with `lead` samples of silence before it (half a second
// unless asked otherwise) and `tail` after, as a microphone that was open
// before the person spoke would give; or as it is, for mixes that carry
// their own lead and tail; its first `skip` samples left out. A few
// milliseconds more or less before the speech move every boundary the
// detector's windows set, which changes a word here and there: the bench
// runs several such phases and reports their mean.
int corpus(const std::string& engine, const std::string& listPath, double speed, std::size_t lead, std::size_t tail,
           std::size_t skip) {
  const auto list = readList(listPath);
  std::unique_ptr<Neural> neural;
  std::unique_ptr<SphinxRecognition> recognition;
  if (engine == "legacy-sphinx") {
    SphinxModel::shared().load();
    recognition = std::make_unique<SphinxRecognition>(SphinxModel::shared());
  } else if (engine == "legacy") {
    neural = std::make_unique<Neural>(MoonshineSize::base);
    if (!neural->load()) return 1;
  } else if (engine == "analyzer-tiny" || engine == "analyzer-base") {
    neural = std::make_unique<Neural>(engine == "analyzer-tiny" ? MoonshineSize::tiny : MoonshineSize::base);
    if (!neural->load()) return 1;
  } else {
    return 64;
  }
  const double cpuLoaded = cpuSeconds();
  double audio = 0, decode = 0;
  for (const auto& [name, raw] : list) {
    Feeder feeder;
    feeder.speed = speed;
    feeder.samples.assign(lead, 0);
    const auto samples = readRaw(raw);
    feeder.samples.insert(feeder.samples.end(), samples.begin() + static_cast<std::ptrdiff_t>(std::min(skip, samples.size())),
                          samples.end());
    feeder.samples.insert(feeder.samples.end(), tail, 0);
    Finals finals;
    if (recognition) {
      runLegacy(recognition->recognizer("en-US"), feeder, finals);
    } else if (engine == "legacy") {
      runLegacy(neural->recognition.recognizer("en-US"), feeder, finals);
    } else if (!runAnalyzer(neural->analysis, feeder, finals)) {
      return 1;
    }
    const double seconds = since(feeder.start);
    audio += static_cast<double>(feeder.samples.size()) / 16000.0;
    decode += seconds;
    std::printf("final\t%s\t%s\n", name.c_str(), oneLine(finals.joined()).c_str());
    std::printf("partials\t%s\t%zu\t%zu\n", name.c_str(), finals.partials, finals.partialWords);
    // Each final's audio and words, for reading where a recording was cut.
    for (std::size_t i = 0; i < finals.items.size(); ++i)
      std::printf("segment\t%s\t%.2f\t%.2f\t%s\n", name.c_str(), finals.spans[i].first, finals.spans[i].second,
                  oneLine(finals.items[i].second).c_str());
    std::fflush(stdout);
  }
  std::printf("audio_seconds %.2f\ndecode_seconds %.2f\ncpu_seconds %.2f\nrss_peak_kb %ld\n", audio, decode,
              cpuSeconds() - cpuLoaded, statusKb("VmHWM:"));
  return 0;
}

// The same model on each recording in one piece, its words bounded as the
// engine bounds a segment's.
int whole(const std::string& size, const std::string& listPath, std::size_t lead) {
  Neural neural(size == "tiny" ? MoonshineSize::tiny : MoonshineSize::base);
  auto* decoder = neural.load();
  if (!decoder) return 1;
  const double cpuLoaded = cpuSeconds();
  const auto start = Clock::now();
  double audio = 0;
  for (const auto& [name, raw] : readList(listPath)) {
    const auto samples = readRaw(raw);
    std::vector<float> f(lead + samples.size(), 0.0f);
    for (std::size_t i = 0; i < samples.size(); ++i) f[lead + i] = static_cast<float>(samples[i]) / 32768.0f;
    const double seconds = static_cast<double>(f.size()) / 16000.0;
    audio += seconds;
    std::string error;
    auto text = decoder->decode(f, error);
    if (!text) {
      std::fprintf(stderr, "speech_bench_driver: %s: %s\n", name.c_str(), error.c_str());
      return 1;
    }
    const auto bound =
        static_cast<std::size_t>(std::ceil(seconds * neural.models.settings().maxWordsPerSecond)) + 2;
    std::printf("whole\t%s\t%s\n", name.c_str(), oneLine(neural::boundWords(*text, bound)).c_str());
    std::fflush(stdout);
  }
  std::printf("audio_seconds %.2f\ndecode_seconds %.2f\ncpu_seconds %.2f\n", audio, since(start),
              cpuSeconds() - cpuLoaded);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "convert") return convert(argv[2], argv[3]);
  if (argc >= 5 && std::string(argv[1]) == "corpus") {
    // "unpadded", or any of lead=N,tail=N,skip=N (samples).
    std::size_t lead = 8000, tail = 16000, skip = 0;
    std::istringstream how(argc >= 6 ? argv[5] : "");
    for (std::string item; std::getline(how, item, ',');) {
      const auto eq = item.find('=');
      const std::string key = item.substr(0, eq);
      const std::size_t value = eq == std::string::npos ? 0 : std::stoul(item.substr(eq + 1));
      if (key == "unpadded") lead = tail = 0;
      else if (key == "lead") lead = value;
      else if (key == "tail") tail = value;
      else if (key == "skip") skip = value;
    }
    return corpus(argv[2], argv[3], std::stod(argv[4]), lead, tail, skip);
  }
  if (argc >= 4 && std::string(argv[1]) == "whole") return whole(argv[2], argv[3], argc >= 5 ? std::stoul(argv[4]) : 0);
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: speech_bench_driver convert IN OUT | analyzer-tiny|analyzer-base|legacy|legacy-sphinx RAW SPEED [ENDS]"
                 " | corpus ENGINE LIST SPEED [unpadded|lead=N,tail=N,skip=N] | whole tiny|base LIST [LEAD]\n");
    return 64;
  }
  Feeder feeder;
  feeder.samples = readRaw(argv[2]);
  feeder.speed = std::stod(argv[3]);
  if (argc >= 5) {
    // "END" or "START END" a line, seconds of audio.
    std::ifstream in(argv[4]);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      double a = 0, b = 0;
      if (!(fields >> a)) continue;
      if (fields >> b) {
        feeder.starts.push_back(a);
        feeder.ends.push_back(b);
      } else {
        feeder.ends.push_back(a);
      }
    }
    if (feeder.starts.size() != feeder.ends.size()) feeder.starts.clear();
  }
  const std::string mode = argv[1];
  if (mode == "analyzer-tiny") return analyzer(feeder, MoonshineSize::tiny);
  if (mode == "analyzer-base") return analyzer(feeder, MoonshineSize::base);
  if (mode == "legacy" || mode == "legacy-sphinx") return legacy(feeder, mode == "legacy-sphinx");
  return 64;
}
