/*
 * Runs a throwaway PulseAudio server out of its own directory, and generates and measures the
 * tones that tests send through it. Constructing PrivatePulse creates the directories, starts the
 * daemon and polls it with pactl until it answers; destruction terminates it. Child processes
 * start in spawn() and are collected by wait_pid(), which polls because it has to honour a time
 * limit. env() ties the parts together: the daemon and its clients get the same socket path, home
 * and runtime directory, so they meet on the private server.
 */
#include "pulse_testing/private_pulse.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pulse_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// `extra` entries "KEY=VALUE" set a variable; "-KEY" removes it from the child's environment.
std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  // Reduces both entry forms to the bare name: "HOME=/tmp/x" gives "HOME" and "-DISPLAY" gives
  // "DISPLAY".
  auto key_of = [](const std::string& kv) {
    const auto name = kv.substr(0, kv.find('='));
    return name.starts_with('-') ? name.substr(1) : name;
  };
  // Inherited variables named in `extra` are dropped here, whether they are to be set or removed.
  // Without that, a set variable would appear twice in the child's environment.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || key_of(x) == key_of(kv);
    if (!replaced) out.push_back(std::move(kv));
  }
  for (const auto& x : extra)
    if (!x.starts_with('-')) out.push_back(x);
  return out;
}

// Starts argv[0], looked up on PATH, and returns its pid, or -1 when it could not be started. argv
// must not be empty. The caller owns the child and has to reap it through wait_pid().
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const char* stdout_path) {
  std::vector<std::string> envs = merged_env(env);
  std::vector<char*> args, envp;
  // The pointer arrays borrow the characters of `argv` and `envs`, which both stay alive and
  // unchanged until posix_spawnp has returned. Each array needs its closing null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions run in the child before the program starts. Output replaces what an earlier run
  // left in stdout_path, and stderr is discarded.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so zero is the one success value.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}


// Asks politely first, so the process can clean up, and forces the end after five seconds. The
// wait after SIGKILL collects the exit status, so no zombie is left behind.
void kill_and_reap(pid_t pid) {
  kill(pid, SIGTERM);
  if (!wait_pid(pid, 5s)) {
    kill(pid, SIGKILL);
    wait_pid(pid, 5s);
  }
}

}  // namespace

// Gives the exit code, 128 plus the signal number for a killed child (SIGKILL, 9, gives 137), -1
// when waitpid fails, or nullopt when the child still runs at the limit. Once a status has been
// returned the pid is reaped and must not be signalled again, because the system may reuse it.
std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (got < 0) return -1;
    // Tested after waitpid, so even a limit of zero polls the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Runs a command to its end and returns its status as wait_pid() encodes it. A command that cannot
// start or outlives `limit` gives -1; in the second case it is killed first.
int run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                std::chrono::milliseconds limit) {
  const pid_t pid = spawn(argv, env, "/dev/null");
  if (pid < 0) return -1;
  if (auto status = wait_pid(pid, limit)) return *status;
  kill_and_reap(pid);
  return -1;
}

// A failed start does not throw: pid_ stays -1, wait_for() then answers -1 and the destructor does
// nothing.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : pid_(spawn(argv, env, "/dev/null")) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) kill_and_reap(pid_);
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto status = wait_pid(pid_, limit);
  // Remembered so that the destructor does not signal a pid that no longer belongs to this child.
  // After a timeout it stays false and the child can be waited for again.
  if (status) reaped_ = true;
  return status;
}

PrivatePulse::PrivatePulse() {
  fs::create_directories(dir_.path() / "run");
  fs::create_directories(dir_.path() / "home");
  // A runtime directory is meant to be accessible to its owner alone.
  fs::permissions(dir_.path() / "run", fs::perms::owner_all);
  if (!start()) throw std::runtime_error("private PulseAudio did not start");
}

PrivatePulse::~PrivatePulse() { stop(); }

std::string PrivatePulse::server() const {
  // The daemon derives this same socket path from the XDG_RUNTIME_DIR that env() hands it, so the
  // two functions have to agree.
  return "unix:" + (dir_.path() / "run" / "pulse" / "native").string();
}

std::vector<std::string> PrivatePulse::env() const {
  return {"PULSE_SERVER=" + server(), "HOME=" + (dir_.path() / "home").string(),
          "XDG_RUNTIME_DIR=" + (dir_.path() / "run").string()};
}

int PrivatePulse::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, env());
}

std::string PrivatePulse::pactl_output(const std::vector<std::string>& args) const {
  const auto out = dir_.path() / "pactl.out";
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The listing goes through a file that each call truncates. It is read after the child has
  // ended, so the text is complete. A failed start or a timeout gives an empty string; the exit
  // status of pactl is not looked at.
  const pid_t pid = spawn(argv, env(), out.c_str());
  if (pid < 0 || !wait_pid(pid, 10s)) return {};
  std::ifstream in(out);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool PrivatePulse::unload_module_with(const std::string& needle) const {
  // Takes the first module whose line contains `needle`, in its name or its arguments. The id is
  // the text from the line start to the first tab: "7\tmodule-null-sink\t..." gives "7".
  const auto modules = pactl_output({"list", "short", "modules"});
  const auto at = modules.find(needle);
  if (at == std::string::npos) return false;
  const auto line = modules.rfind('\n', at) + 1;  // npos + 1 == 0 for the first line
  const auto id = modules.substr(line, modules.find('\t', line) - line);
  return pactl({"unload-module", id}) == 0;
}

std::unique_ptr<ChildProcess> PrivatePulse::play_tone(const std::string& sink, unsigned rate,
                                                      unsigned channels, double hz, double seconds,
                                                      double silence) const {
  // A fresh number per tone keeps a new file from overwriting one that an earlier paplay may still
  // be reading.
  static int serial = 0;
  const auto wav = dir_.path() / ("tone" + std::to_string(++serial) + ".wav");
  write_tone_wav(wav, rate, channels, hz, seconds, 0.5, silence);
  // The caller has to keep the returned child for as long as the tone should sound, since
  // destroying it kills paplay.
  return std::make_unique<ChildProcess>(std::vector<std::string>{"paplay", "-d", sink, wav.string()},
                                        env());
}

bool PrivatePulse::start() {
  if (pid_ > 0) return true;
  // -n skips the default startup script, so the modules come from this list. Its order matters: a
  // null sink has to exist before the remap source that reads its monitor. --daemonize=no keeps
  // the spawned pid the server's own, which stop() relies on, and the idle time of -1 keeps the
  // server up while no client is connected.
  const std::vector<std::string> argv{
      "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
      "--use-pid-file=no", "--log-target=file:" + (dir_.path() / "pulse.log").string(),
      "-L", "module-native-protocol-unix auth-anonymous=1",
      "-L", "module-null-sink sink_name=speakers rate=48000 channels=2",
      "-L", "module-null-sink sink_name=micfeed rate=48000 channels=1",
      "-L", "module-remap-source master=micfeed.monitor source_name=testmic "
            "source_properties=device.description=TestMic",
      "-L", "module-null-sink sink_name=micfeed44 rate=44100 channels=2",
      "-L", "module-remap-source master=micfeed44.monitor source_name=testmic44 rate=44100 "
            "channels=2 source_properties=device.description=TestMic44"};
  // Off the session bus: a PulseAudio that reaches it claims org.PulseAudio1, and every other
  // private server started beside it (tests run in parallel) would then refuse to start.
  auto server_env = env();
  server_env.push_back("-DBUS_SESSION_BUS_ADDRESS");
  server_env.push_back("-DISPLAY");
  pid_ = spawn(argv, server_env, "/dev/null");
  if (pid_ < 0) return false;
  // The daemon's start is noticed by asking it: pactl fails until the socket accepts clients. The
  // defaults are set once it answers, and start() succeeds only if both settings do.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pactl({"info"}) == 0) {
      return pactl({"set-default-sink", "speakers"}) == 0 &&
             pactl({"set-default-source", "testmic"}) == 0;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void PrivatePulse::stop() {
  if (pid_ <= 0) return;
  kill_and_reap(pid_);
  // Makes a second stop() do nothing and lets start() launch a new server.
  pid_ = -1;
}

void write_tone_wav(const fs::path& path, unsigned rate, unsigned channels, double hz,
                    double seconds, double amplitude, double silence) {
  // Leading silence counts as frames of its own: at 48000 Hz, 0.5 s of silence and 1 s of tone
  // give quiet = 24000 and frames = 72000. The buffer starts zeroed, so the loop fills just the
  // tone.
  const auto quiet = static_cast<size_t>(silence * rate);
  const auto frames = quiet + static_cast<size_t>(seconds * rate);
  std::vector<int16_t> pcm(frames * channels, 0);
  for (size_t i = quiet; i < frames; ++i) {
    // The phase counts from the end of the silence, so the tone begins at a zero crossing.
    // `amplitude` must stay within 1 for the scaled sample to fit 16 bits.
    const double v = amplitude * std::sin(2 * std::numbers::pi * hz * double(i - quiet) / rate);
    for (unsigned c = 0; c < channels; ++c) pcm[i * channels + c] = int16_t(std::lround(v * 32767));
  }
  auto le32 = [](std::ofstream& o, uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
  auto le16 = [](std::ofstream& o, uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data_bytes = uint32_t(pcm.size() * 2);
  std::ofstream o(path, std::ios::binary);
  o.write("RIFF", 4);
  // The RIFF size leaves out its own 8-byte header: 4 bytes for "WAVE", 24 for the format chunk
  // and 8 for the data chunk header make 36, plus the samples.
  le32(o, 36 + data_bytes);
  o.write("WAVEfmt ", 8);
  le32(o, 16);
  le16(o, 1);
  le16(o, uint16_t(channels));
  le32(o, rate);
  // Bytes per second, then bytes per frame: 48000 Hz stereo gives 192000 and 4.
  le32(o, rate * channels * 2);
  le16(o, uint16_t(channels * 2));
  le16(o, 16);
  o.write("data", 4);
  le32(o, data_bytes);
  o.write(reinterpret_cast<const char*>(pcm.data()), data_bytes);
}

// Goertzel's algorithm: the power at a single frequency, without a full Fourier transform.
// Dividing by n squared makes the result independent of the length: over many cycles, a sine of
// amplitude A at `hz` gives about A²/4, so 0.5 gives about 0.0625.
double tone_power(std::span<const float> samples, unsigned rate, double hz) {
  if (samples.empty()) return 0;
  const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  const double n = double(samples.size());
  return power / (n * n);
}

std::vector<float> channel_of(std::span<const float> interleaved, unsigned channels, unsigned channel) {
  std::vector<float> out;
  // Channel 1 of a stereo buffer takes samples 1, 3, 5 and so on. `channels` must not be zero, or
  // the index would not advance.
  for (size_t i = channel; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

}  // namespace pulse_testing
