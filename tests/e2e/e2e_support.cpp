/*
 * Builds the surroundings of an end-to-end run and drives the programs in it, mostly by starting
 * children and reading their output line by line. Two pieces of state belong to the whole process:
 * the network namespace and PULSE_SERVER. Children inherit both, so the network is entered first
 * and PulseAudio started next, before the programs that use them. The media step makes a clip and
 * sound on disk and keeps digests, thumbnails and PCM in memory as the reference for what is
 * played. Both process wrappers read against one deadline per call and keep what they read, so a
 * failing test can still show the full output.
 */
#include "tests/e2e/e2e_support.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/as/vantor/server/liveplay_graph/media_fixture_support.h"
#include "tests/support/framemd5.h"
#include "tests/support/python.h"

extern char** environ;

namespace e2e {

namespace {

using test_support::run_program;

// Opens without O_CREAT, so the file must already exist, as those under /proc/self do. The text
// goes out in one write because the kernel takes an id map in a single write and refuses a second
// one; a short write therefore counts as failure and is not continued.
bool write_file(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Runs one `ip` command. Its error text is merged into the output so that `why` can quote the full
// command and its complaint; on success `why` is left untouched.
bool ip(const std::vector<std::string>& args, std::string& why) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::run_options o;
    o.err_to_out = true;
    const auto r = run_program(argv, o);
    if (r.status == 0) return true;
    why = "ip";
    for (const auto& a : args) why += " " + a;
    why += ": " + r.out;
    return false;
}

// mkdtemp replaces the trailing XXXXXX inside the string's own buffer, so `path` holds the real
// name afterwards. An empty result means that no folder was made.
std::string make_folder(const char* pattern) {
    std::string path = pattern;
    return ::mkdtemp(path.data()) ? path : std::string();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace

// The outcome is remembered, so later calls repeat the first answer and its reason. Without root
// this must run while the process has a single thread, since the kernel refuses CLONE_NEWUSER to a
// multithreaded one.
bool enter_test_network(std::string& why) {
    static int state = 0;  // 0 not tried, 1 in, 2 failed
    static std::string reason;
    if (state == 0) {
        // Counts as failed until the last step has worked, so each early way out is remembered as
        // a failure and never retried on a half-built network.
        state = 2;
        // The ids are read before unshare, because in a new user namespace they show as the
        // overflow id until the maps are written. For uid 1000 the map is "0 1000 1": one id, seen
        // inside as root, which lets `ip` configure the network. The order of the writes matters
        // too: an unprivileged process may write gid_map only after setgroups is denied.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (uid == 0) {
            if (::unshare(CLONE_NEWNET) != 0) reason = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        } else if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            reason = std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + std::strerror(errno) +
                     " (run as root or allow unprivileged user namespaces)";
        } else if (!write_file("/proc/self/setgroups", "deny") ||
                   !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                   !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            reason = "the user namespace's id maps cannot be written";
        }
        if (reason.empty() && ip({"link", "set", "lo", "up"}, reason) &&
            ip({"link", "add", "e2e0", "type", "veth", "peer", "name", "e2e1"}, reason) &&
            ip({"addr", "add", "10.9.0.1/24", "dev", "e2e0"}, reason) &&
            ip({"addr", "add", "10.9.0.2/24", "dev", "e2e1"}, reason) && ip({"link", "set", "e2e0", "up"}, reason) &&
            ip({"link", "set", "e2e1", "up"}, reason) &&
            ip({"route", "add", "224.0.0.0/4", "dev", "e2e1"}, reason)) {
            state = 1;
        }
    }
    // Empty on success, so this also clears whatever the caller had in `why`.
    why = reason;
    return state == 1;
}

// ------------------------------------------------------------------ media ---

media::~media() {
    // VANTOR_E2E_KEEP=1 keeps the folder (clip, sound, what was played) for a look.
    const char* keep = std::getenv("VANTOR_E2E_KEEP");
    // `dir` is empty when make() was never called or got no folder, and then there is nothing to
    // remove.
    if (!dir.empty() && !(keep && std::string(keep) == "1")) run_program({"rm", "-rf", dir});
}

bool media::make(std::string& why) {
    dir = make_folder("/tmp/vantor-e2e-XXXXXX");
    if (dir.empty()) {
        why = "no scratch folder";
        return false;
    }
    h264 = dir + "/clip.264";
    alac_frames = dir + "/sound.frames";
    test_support::run_options o;
    // Keeps the error text apart from standard output, which carries digests and raw pixels below
    // and would be spoilt by messages mixed into it.
    o.capture_err = true;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // Without B-frames the pictures are coded in the order they are shown, so picture n of the
    // stream is entry n of the digests and thumbnails. `-g` equal to the rate puts a key frame at
    // least once a second, at 30 fps no more than 30 pictures apart.
    auto clip = run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc2=size=" + size + ":rate=" + std::to_string(fps), "-frames:v",
                             std::to_string(frames), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-bf", "0", "-g",
                             std::to_string(fps), "-f", "h264", h264},
                            o);
    if (clip.status != 0) {
        why = "ffmpeg with libx264 could not make the clip (scripts/setup): " + clip.err;
        return false;
    }
    const auto md5 = run_program({"ffmpeg", "-v", "error", "-i", h264, "-f", "framemd5", "-"}, o);
    for (std::string& digest : test_support::framemd5_digests(md5.out)) frame_md5.push_back(std::move(digest));
    const auto small = run_program({"ffmpeg", "-v", "error", "-i", h264, "-vf",
                                    "scale=" + std::to_string(thumb_width) + ":" + std::to_string(thumb_height) +
                                        ":flags=area",
                                    "-pix_fmt", "rgb24", "-f", "rawvideo", "-"},
                                   o);
    // With 64 x 36 in RGB this is 6912 bytes a picture, and 90 pictures give 622080 bytes. The
    // loop cuts the output into such pieces and drops an incomplete one at the end, which the
    // count check below then notices.
    const std::size_t thumb_bytes = static_cast<std::size_t>(thumb_width) * thumb_height * 3;
    for (std::size_t at = 0; at + thumb_bytes <= small.out.size(); at += thumb_bytes)
        thumbs.emplace_back(small.out.begin() + static_cast<std::ptrdiff_t>(at),
                            small.out.begin() + static_cast<std::ptrdiff_t>(at + thumb_bytes));
    // The exit codes of the two reading runs are not looked at; a failed or partial run shows here
    // as a wrong number of pictures.
    if (frame_md5.size() != static_cast<std::size_t>(frames) || thumbs.size() != static_cast<std::size_t>(frames)) {
        why = "ffmpeg did not read the clip back: " + md5.err + small.err;
        return false;
    }

    // Three seconds of sound in ALAC frames of 352 samples, as a device sends
    // them: two sweeps (100 Hz up to 1.5 kHz on the left, 1.2 kHz down to 150 Hz
    // on the right), which look like no other moment of themselves, so the
    // played sound lines up with the source in one place only.
    constexpr std::size_t frames_per_packet = 352, packets = 376;
    // 352 * 376 is 132352 samples per channel, which at 44100 Hz last about 3.001 s. The sweeps
    // are stretched over exactly this length.
    constexpr double rate = 44100, seconds = double(frames_per_packet * packets) / rate, pi = 3.14159265358979323846;
    std::vector<int16_t> samples(frames_per_packet * packets * 2);
    for (std::size_t i = 0; i < frames_per_packet * packets; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The phase is the integral of the frequency, hence the division by 2: its slope is 100 Hz
        // at t = 0 and 100 + 1400 = 1500 Hz at the end. Multiplying the momentary frequency by t
        // instead would sweep twice as fast.
        const double left = 2 * pi * (100 * t + (1500 - 100) / seconds * t * t / 2);
        const double right = 2 * pi * (1200 * t + (150 - 1200) / seconds * t * t / 2);
        // The peaks of 9000 and 7000 stay well inside 16 bits, so the casts cannot overflow. The
        // phase offsets make the sound start away from zero (2659 left, -698 right), and the
        // different size and sign tell the channels apart.
        samples[2 * i] = static_cast<int16_t>(9000 * std::sin(left + 0.3));
        samples[2 * i + 1] = static_cast<int16_t>(-7000 * std::sin(right + 0.1));
    }
    const auto stream = liveplay_test::alac_encode(samples, 2, static_cast<int>(frames_per_packet));
    if (stream.frames.size() != packets) {
        why = "FFmpeg's ALAC encoder is missing";
        return false;
    }
    std::ofstream out(alac_frames, std::ios::binary);
    for (const auto& f : stream.frames) {
        const uint32_t n = static_cast<uint32_t>(f.size());
        // Each frame is preceded by its size in four bytes, lowest first, whatever the host's byte
        // order: 300 bytes give 2C 01 00 00. Without the size a reader could not find the next
        // frame, as ALAC frames vary in length.
        const uint8_t length[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        out.write(reinterpret_cast<const char*>(length), 4);
        out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    }
    // Two bytes for each of the 264704 interleaved samples, 529408 in all, in the host's byte
    // order.
    pcm.resize(samples.size() * 2);
    std::memcpy(pcm.data(), samples.data(), pcm.size());
    std::ofstream(dir + "/source.pcm", std::ios::binary)
        .write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
    return static_cast<bool>(out);
}

// -------------------------------------------------------------- pulseaudio ---

bool pulse_server::start(std::string& why) {
    if (::access("/usr/bin/pulseaudio", X_OK) != 0) {
        why = "pulseaudio is not installed (scripts/setup)";
        return false;
    }
    dir_ = make_folder("/tmp/vantor-e2e-pulse-XXXXXX");
    if (dir_.empty()) {
        why = "no folder for PulseAudio";
        return false;
    }
    const std::string socket = dir_ + "/native";
    test_support::spawn_options o;
    o.out = test_support::stream::null;
    o.err = test_support::stream::null;
    o.env = environment_with({"PULSE_RUNTIME_PATH=" + dir_, "HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_});
    // `--daemonize=no` keeps the server itself as our direct child, so that stopping `server_`
    // ends it and not just a launcher. `-n` skips the default script, leaving only the two modules
    // loaded here, and the idle time of -1 keeps it from quitting while no client is connected.
    server_ = test_support::child_process({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                           "--use-pid-file=no", "--load=module-null-sink sink_name=e2e",
                                           "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1"},
                                          o);
    // The socket's appearance is the sign that the server is up. Waits at most 200 * 50 ms = 10 s,
    // and gives up early when the server has already ended.
    for (int i = 0; i < 200 && !exists(socket) && !server_.try_wait(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!exists(socket)) {
        why = "PulseAudio did not start";
        return false;
    }
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    return true;
}

pulse_server::~pulse_server() {
    // The server goes before its folder, which holds the socket it listens on.
    if (server_.started()) server_.stop(SIGTERM);
    ::unsetenv("PULSE_SERVER");
    if (!dir_.empty()) run_program({"rm", "-rf", dir_});
}

// ---------------------------------------------------------------- stand-in ---

bool stand_in::start(const std::vector<std::string>& extra, std::string& why) {
    const char* client = std::getenv("VANTOR_MEETING_CLIENT");
    const char* vantor = std::getenv("VANTOR_BIN");
    if (!client || !vantor) {
        why = "the programs are not built (VANTOR_MEETING_CLIENT, VANTOR_BIN)";
        return false;
    }
    std::vector<std::string> argv = {client, "--vantor", vantor};
    argv.insert(argv.end(), extra.begin(), extra.end());
    test_support::spawn_options o;
    o.in = test_support::stream::pipe;
    o.err = test_support::stream::to_out;  // vantor's and the sanitizers' reports too
    process_ = test_support::child_process(argv, o);
    // Longer than the stand-in itself waits for the host's start event.
    const std::string launched = wait_for("launched vantor pid=", 150000);
    // A timeout or an early end gives an empty line, which number_after turns into 0, so the one
    // check below covers those and a line without a number. "launched vantor pid=4242" gives 4242.
    host_pid_ = static_cast<pid_t>(number_after(launched, "pid="));
    if (host_pid_ <= 0) {
        why = "the stand-in did not start vantor:\n" + transcript();
        return false;
    }
    return true;
}

void stand_in::command(const std::string& line) { process_.write_input(line + "\n"); }

size_t line_prefix_at(const std::string& line, const std::string& prefix) {
    if (line.rfind(prefix, 0) == 0) return 0;
    if (line.empty() || line[0] != '[') return std::string::npos;
    // Looks behind the first "] " only. For "[h264 @ 0x55] launched" the bracket closes at 12 and
    // the result is 14, where "launched" begins.
    const size_t close = line.find("] ");
    if (close == std::string::npos || line.compare(close + 2, prefix.size(), prefix) != 0) return std::string::npos;
    return close + 2;
}

// The time limit covers the whole call, not each line. Lines passed over on the way are used up: a
// later call will not return them, and only lines() or transcript() still finds them. The result
// starts at the prefix, without a log tag in front of it.
std::string stand_in::wait_for(const std::string& prefix, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        std::string line;
        if (!process_.read_line(line, static_cast<int>(left.count()))) {
            // An unfinished last line is kept for the transcript but not compared with the prefix.
            if (!line.empty()) seen_.push_back(line);
            return "";
        }
        seen_.push_back(line);
        if (const size_t at = line_prefix_at(line, prefix); at != std::string::npos) return line.substr(at);
    }
}

void stand_in::read_to_end(int timeout_ms) {
    // No line starts with this: everything is read until the output ends.
    wait_for("\x01", timeout_ms);
}

std::vector<std::string> stand_in::lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : seen_)
        if (const size_t at = line_prefix_at(l, prefix); at != std::string::npos) out.push_back(l.substr(at));
    return out;
}

std::string stand_in::transcript() const {
    std::string t;
    for (const auto& l : seen_) t += l + "\n";
    return t;
}

void stand_in::kill_now() {
    // Only sends the signal; reap() still has to collect the process. The check matters because
    // ::kill with a pid of 0 or below addresses whole groups of processes.
    if (process_.started()) ::kill(process_.pid(), SIGKILL);
}

// ------------------------------------------------------------------ sender ---

void sender::start(const std::vector<std::string>& args) {
    // `-u` turns off Python's output buffering. Into a pipe it would otherwise hold lines back,
    // and wait_for would time out on lines already printed.
    std::vector<std::string> argv = {test_support::python_path(), "-u",
                                     test_support::source_path("tools/airplay_sender/air_sender.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::spawn_options o;
    o.in = test_support::stream::pipe;
    o.err = test_support::stream::to_out;
    process_ = test_support::child_process(argv, o);
}

std::string sender::wait_for(const std::string& prefix, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        std::string line;
        const bool whole = process_.read_line(line, static_cast<int>(left.count()));
        // A complete empty line is kept as a blank line, while a failed read that brought nothing
        // adds nothing.
        if (!line.empty() || whole) output_ += line + "\n";
        if (!whole) return "";
        if (line.rfind(prefix, 0) == 0) return line;
    }
}

int sender::finish(int timeout_ms) {
    // Its output first, to its end: collecting it closes the pipe, and its
    // last words (why it failed) would be lost with it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (bool ended = false; !ended;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        std::string line;
        const bool whole = process_.read_line(line, static_cast<int>(left.count()));
        if (!line.empty() || whole) output_ += line + "\n";
        // A failed read means either the end of the output or a timeout; only one that comes
        // before the deadline is the end.
        ended = !whole && std::chrono::steady_clock::now() < end;
    }
    int status = -1;
    while (!process_.try_wait(&status)) {
        // The same deadline as for the reading, so a sender that used up its time there gets no
        // second allowance here.
        if (std::chrono::steady_clock::now() >= end) {
            process_.stop(SIGKILL);
            output_ += process_.read_rest();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
}

void sender::kill_now() {
    if (process_.started()) ::kill(process_.pid(), SIGKILL);
}

// ----------------------------------------------------------------- helpers ---

uint64_t number_after(const std::string& line, const std::string& key) {
    // Takes the first place where `key` occurs, even inside a longer word, and reads digits up to
    // the first other character. A result of 0 may also be a real 0 in the line.
    const std::size_t at = line.find(key);
    return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
}

std::string word_after(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(key);
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size();
    // When no space follows, find gives npos and the count becomes huge, which substr cuts to the
    // end of the line. "md5=ab12 n=3" gives "ab12".
    return line.substr(from, line.find(' ', from) - from);
}

std::vector<uint32_t> notification_codes(const std::vector<std::string>& notify_lines) {
    std::vector<uint32_t> codes;
    // The space in the key keeps it from matching the tail of a longer word. A line without a code
    // still adds an entry, 0, so entries and lines stay in step.
    for (const auto& l : notify_lines) codes.push_back(static_cast<uint32_t>(number_after(l, " code=")));
    return codes;
}

namespace {
// The state letter follows the program's name, which stands in parentheses and may itself contain
// spaces or ")", hence the search from the end: "77 (a) b) S 1" gives S. A zombie counts as ended,
// and so does a pid without a stat file, whose text stays empty.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}
}  // namespace

// Polls 20 times a second. Until the process is re-parented here, waitpid answers ECHILD although
// it still runs, so that alone proves nothing and alive() decides. When it ended but was collected
// elsewhere the result is true with `status` not filled in, so the caller should set it
// beforehand.
bool collected(pid_t pid, int seconds, int& status) {
    for (int i = 0; i < seconds * 20; ++i) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno == ECHILD && !alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace e2e
