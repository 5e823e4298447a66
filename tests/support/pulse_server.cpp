/*
 * Runs a throwaway sound server for tests, either PulseAudio or PipeWire, inside a fresh temporary
 * folder that holds its config, sockets, runtime state and logs. The constructor makes the folder
 * and, for PipeWire, a session bus that lives as long as the object; start() then launches the
 * chosen kind and sets ok_ and why_. kill() and restart() stop and relaunch the servers while the
 * folder, socket and bus stay. Each client launched here (pactl, paplay, parecord) gets env(),
 * whose PULSE_SERVER names this server's socket. The destructor kills the servers, stops the bus
 * and removes the folder.
 */
#include "pulse_server.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace qln::testing {

namespace {

// The devices every test finds, as pulse module arguments.
const std::vector<std::string> kDevices = {
    "module-null-sink sink_name=call sink_properties=device.description=Call",
    "module-null-sink sink_name=micfeed sink_properties=device.description=MicFeed",
    "module-remap-source source_name=mic master=micfeed.monitor source_properties=device.description=TestMicrophone",
    "module-null-sink sink_name=mic2feed sink_properties=device.description=Mic2Feed",
    "module-remap-source source_name=mic2 master=mic2feed.monitor "
    "source_properties=device.description=SecondMicrophone",
};

// Splits on single spaces and keeps the text between them: "module-null-sink sink_name=call" gives
// {"module-null-sink", "sink_name=call"}, and empty text gives no words.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find(' ', at);
    // When no space follows, substr takes the rest of the text.
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// Whether a stream socket at `path` takes a connection within ten seconds.
bool socketAccepts(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address keeps the last byte of sun_path a terminator, because the copy stops one
  // byte short of it.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try uses a fresh socket, since one whose connect failed is not reused; if a socket
    // cannot be made at all, the wait ends at once.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (accepted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the next try
  }
  return false;
}

}  // namespace

// An empty result from programOnPath counts as absent. Both kinds need pactl, paplay and parecord;
// PipeWire also needs its graph, session manager, pulse server and dbus-daemon.
bool PulseServer::installed(SoundServerKind kind) {
  const bool tools = !programOnPath("pactl").empty() && !programOnPath("paplay").empty() &&
                     !programOnPath("parecord").empty();
  if (kind == SoundServerKind::pulseaudio) return tools && !programOnPath("pulseaudio").empty();
  return tools && !programOnPath("pipewire").empty() && !programOnPath("wireplumber").empty() &&
         !programOnPath("pipewire-pulse").empty() && !programOnPath("dbus-daemon").empty();
}

PulseServer::PulseServer(SoundServerKind kind) : kind_(kind) {
  char dir[] = "/tmp/qln-pulse-XXXXXX";
  // mkdtemp fills in the XXXXXX in place. On failure ok_ stays false and folder_ stays empty, so
  // the destructor removes nothing.
  if (::mkdtemp(dir) == nullptr) {
    why_ = "mkdtemp failed";
    return;
  }
  folder_ = dir;
  if (kind_ == SoundServerKind::pulseaudio) {
    socket_ = folder_ + "/native";
    std::ofstream config(folder_ + "/default.pa");
    // The pulse socket is put at socket_ with anonymous access, which lets any client that reaches
    // that socket in.
    config << "load-module module-native-protocol-unix socket=" << socket_ << " auth-anonymous=1\n";
    for (const auto& device : kDevices) config << "load-module " << device << "\n";
    config << "set-default-source mic\n"
           << "set-default-sink call\n";
  } else {
    // pipewire-pulse listens in the runtime folder, as on a desktop.
    socket_ = folder_ + "/pulse/native";
    // The bus outlives restarts of the servers, as a login's does.
    bus_ = std::make_unique<RunningProcess>(
        ProcessOptions{.args = {programOnPath("dbus-daemon"), "--session", "--nofork", "--nopidfile",
                                "--address=unix:path=" + folder_ + "/bus", "--print-address=1"},
                       .env = {{"HOME", folder_}, {"XDG_RUNTIME_DIR", folder_}}});
    // --print-address=1 writes the bus address to stdout as one line. Without that line
    // busAddress_ stays empty and startPipeWire does nothing.
    if (!bus_->waitForLines(1)) {
      why_ = "dbus-daemon did not start: " + bus_->errSoFar();
      return;
    }
    busAddress_ = bus_->outSoFar();
    // Drops the line's newline so the address can go into DBUS_SESSION_BUS_ADDRESS as it is.
    busAddress_.erase(busAddress_.find('\n'));
  }
  start();
}

bool PulseServer::restart() {
  kill();
  // ok_ is cleared before start so a failed start reports false rather than the earlier result;
  // the folder, socket, config and bus are all reused.
  ok_ = false;
  start();
  return ok_;
}

void PulseServer::start() {
  if (kind_ == SoundServerKind::pulseaudio) startPulseAudio();
  else startPipeWire();
}

void PulseServer::startPulseAudio() {
  // -n skips the default startup script and -F loads only the generated default.pa. The
  // environment keeps runtime and config paths inside folder_.
  server_ = std::make_unique<RunningProcess>(ProcessOptions{
      .args = {programOnPath("pulseaudio"), "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
               "--disallow-exit", "--log-target=stderr", "-F", folder_ + "/default.pa"},
      .env = {{"HOME", folder_}, {"XDG_RUNTIME_DIR", folder_}, {"PULSE_RUNTIME_PATH", folder_ + "/runtime"},
              {"XDG_CONFIG_HOME", folder_ + "/config"}}});
  ok_ = answers();
  if (!ok_) why_ = "pulseaudio did not answer";
}

// Its three processes log to files in the folder: a pipe nobody reads
// would stall them once full.
std::unique_ptr<RunningProcess> PulseServer::launchLogged(const std::string& program) const {
  const std::string log = folder_ + "/" + program + ".log";
  // The shell execs the program in its own place, so the returned process is the program itself
  // and kill() signals it directly. $0 is the program path and $1 the log, which is appended to so
  // a restart keeps earlier output.
  return std::make_unique<RunningProcess>(ProcessOptions{
      .args = {"/bin/sh", "-c", "exec \"$0\" >>\"$1\" 2>&1", programOnPath(program.c_str()), log},
      .env = {{"HOME", folder_},
              {"XDG_RUNTIME_DIR", folder_},
              {"PIPEWIRE_RUNTIME_DIR", folder_},
              {"XDG_CONFIG_HOME", folder_ + "/config"},
              {"XDG_STATE_HOME", folder_ + "/state"},
              {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
              {"PULSE_SERVER", std::nullopt},
              {"DISPLAY", std::nullopt}}});
}

void PulseServer::startPipeWire() {
  // An empty bus address means dbus-daemon did not start in the constructor; its why_ stands and
  // ok_ stays false.
  if (busAddress_.empty()) return;
  // The session manager gives up at once when the graph does not answer,
  // so the graph's socket must take connections first.
  server_ = launchLogged("pipewire");
  // pipewire-0 is the graph's socket under PIPEWIRE_RUNTIME_DIR. If it never takes a connection,
  // the graph's log becomes why_.
  if (!socketAccepts(folder_ + "/pipewire-0")) {
    std::ifstream log(folder_ + "/pipewire.log");
    why_ = "pipewire did not answer: " + std::string(std::istreambuf_iterator<char>(log), {});
    return;
  }
  helpers_.push_back(launchLogged("wireplumber"));
  helpers_.push_back(launchLogged("pipewire-pulse"));
  // answers() polls pactl through env(), so this waits for pipewire-pulse to serve socket_.
  if (!answers()) {
    std::ifstream log(folder_ + "/pipewire-pulse.log");
    why_ = "pipewire-pulse did not answer: " + std::string(std::istreambuf_iterator<char>(log), {});
    return;
  }
  // The devices are made through the pulse server, as a user would.
  for (const auto& device : kDevices) {
    auto args = words(device);
    // For the first device the command becomes: pactl load-module module-null-sink sink_name=call
    // sink_properties=device.description=Call.
    args.insert(args.begin(), "load-module");
    if (!pactl(args)) {
      why_ = "pipewire-pulse refused " + device;
      return;
    }
  }
  // The defaults live in the session manager's metadata, which it may not
  // have made yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // ok_ takes each try's result. && sets the sink only once the source took; both are retried
  // every 50 ms until they succeed or ten seconds pass.
  while (!(ok_ = pactl({"set-default-source", "mic"}) && pactl({"set-default-sink", "call"})) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the next try
  if (!ok_) {
    std::ifstream log(folder_ + "/wireplumber.log");
    why_ = "pipewire-pulse took no defaults: " + std::string(std::istreambuf_iterator<char>(log), {});
  }
  // A pulseaudio left on the machine could have answered instead.
  if (ok_ && pactl({"info"}).value_or("").find("PipeWire") == std::string::npos) {
    ok_ = false;
    why_ = "the server that answered is not PipeWire";
  }
}

bool PulseServer::answers() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try may take up to three seconds, so the wait can run past the ten-second deadline by
    // that much.
    auto r = runProcess({.args = {programOnPath("pactl"), "info"}, .env = env(), .timeout = std::chrono::milliseconds(3000)});
    if (r.status == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the next try
  }
  return false;
}

PulseServer::~PulseServer() {
  kill();
  // The servers go first, then the bus gets SIGTERM and a wait that reaps it. The error_code
  // overload keeps a failed removal from throwing.
  if (bus_) {
    bus_->signal(SIGTERM);
    bus_->wait();
  }
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

std::map<std::string, std::optional<std::string>> PulseServer::env() const {
  // PULSE_SERVER names socket_, and the runtime, cookie, XDG_RUNTIME_DIR and HOME paths all point
  // inside folder_.
  return {{"PULSE_SERVER", "unix:" + socket_},
          {"PULSE_RUNTIME_PATH", folder_ + "/runtime"},
          {"PULSE_COOKIE", folder_ + "/cookie"},
          {"XDG_RUNTIME_DIR", folder_},
          {"HOME", folder_}};
}

// The stream properties name the stream; the client's own come from here.
std::map<std::string, std::optional<std::string>> PulseServer::clientEnv(const std::string& appId) const {
  auto e = env();
  // Replaces whatever PULSE_PROP env() had; record() appends to this value.
  e["PULSE_PROP"] = "application.id=" + appId;
  return e;
}

std::unique_ptr<RunningProcess> PulseServer::play(const std::string& wav, const std::string& sink,
                                                  const std::string& appId) const {
  // The stream gets application.id and application.name on the command line, and the client gets
  // the id through PULSE_PROP. The run is bounded at two minutes.
  return std::make_unique<RunningProcess>(ProcessOptions{
      .args = {programOnPath("paplay"), "--device=" + sink, "--property=application.id=" + appId,
               "--property=application.name=" + appId, wav},
      .env = clientEnv(appId),
      .timeout = std::chrono::milliseconds(120000)});
}

int PulseServer::playDetached(const std::string& wav, const std::string& sink, const std::string& appId) const {
  // The shell backgrounds paplay with & and prints its pid with echo $!. paplay's streams go to
  // /dev/null, so the shell's output closes when the shell exits and runProcess returns, leaving
  // paplay reparented. Here only PULSE_PROP carries the application id.
  auto r = runProcess({.args = {"/bin/sh", "-c", "\"$0\" --device=\"$1\" \"$2\" </dev/null >/dev/null 2>&1 & echo $!",
                                programOnPath("paplay"), sink, wav},
                       .env = clientEnv(appId)});
  try {
    // stoi reads the leading digits and stops at the newline; output that is not a number gives
    // -1.
    return std::stoi(r.out);
  } catch (...) {
    return -1;
  }
}

std::unique_ptr<RunningProcess> PulseServer::record(const std::string& appId, const std::string& clientProps) const {
  auto e = clientEnv(appId);
  // clientEnv always sets PULSE_PROP, so the dereference has a value and the result reads
  // "application.id=a key=value".
  if (!clientProps.empty()) e["PULSE_PROP"] = *e["PULSE_PROP"] + " " + clientProps;
  return std::make_unique<RunningProcess>(ProcessOptions{
      .args = {programOnPath("parecord"), "--device=mic", "--raw", "--property=application.id=" + appId, "/dev/null"},
      .env = e,
      .timeout = std::chrono::milliseconds(120000)});
}

std::unique_ptr<RunningProcess> PulseServer::clockSink(const std::string& sink) const {
  // Callers get nullptr on PipeWire and must check for it.
  if (kind_ == SoundServerKind::pipewire) return nullptr;
  // For "micfeed" this reads "micfeed.monitor", the master of the virtual microphone "mic".
  return std::make_unique<RunningProcess>(ProcessOptions{
      .args = {programOnPath("parecord"), "--device=" + sink + ".monitor", "--raw", "--latency-msec=10", "/dev/null"},
      .env = clientEnv("org.example.clock"),
      .timeout = std::chrono::milliseconds(120000)});
}

std::optional<std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> all{programOnPath("pactl")};
  all.insert(all.end(), args.begin(), args.end());
  auto r = runProcess({.args = all, .env = env(), .timeout = std::chrono::milliseconds(10000)});
  // A nonzero exit gives nullopt; otherwise the result is pactl's stdout, which may be empty.
  if (r.status != 0) return std::nullopt;
  return r.out;
}

void PulseServer::kill() {
  // PipeWire dies whole: the graph, its session manager, its pulse server.
  helpers_.push_back(std::move(server_));
  // Moving server_ in leaves it null and lets one loop kill it with the helpers. Null entries,
  // from a server never started or already killed, are skipped. The bus is left running.
  for (auto& p : helpers_) {
    if (!p) continue;
    // SIGKILL gives the process no chance to clean up, and wait then reaps it.
    p->signal(SIGKILL);
    p->wait();
  }
  helpers_.clear();
}

// Writes the 44-byte header of a plain PCM WAV, then the samples as they sit in memory. The rate
// is cut to an integer, so 44100.7 is written as 44100.
void writeWav16(const std::string& path, double rate, const std::vector<std::int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  const auto r = static_cast<std::uint32_t>(rate);
  out.write("RIFF", 4);
  // The RIFF size counts everything after its own eight bytes: 36 header bytes plus the data, so
  // 48000 samples give 96036.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  // Format 1 is PCM, followed by a channel count of one.
  u16(1);
  u16(1);
  u32(r);
  // Byte rate and block align for one channel of two-byte samples: 48000 Hz gives 96000 bytes a
  // second.
  u32(r * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(bytes));
}

}  // namespace qln::testing
