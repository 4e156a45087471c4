// The world of the end-to-end tests: a network of the test's own, the
// media a device would send (an x264 clip and ALAC frames, with what FFmpeg
// says about them), PulseAudio with a null sink, the meeting-client stand-in
// (which starts vantor) and the AirPlay test sender.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace e2e {

// How long one step of a session may take before a test gives up on it: the
// host, built with sanitizers, shares a busy machine with other builds and
// tests, so a step that takes a second alone may take a minute there. Every
// wait ends as soon as what it waits for comes; only a step that never comes
// waits this long.
inline constexpr int patient_ms = 180000;

// Moves this test program into a network namespace of its own (as root, or
// in a user namespace of its own otherwise) with the loopback up and a veth
// pair 10.9.0.1 / 10.9.0.2, on which multicast discovery works. Everything
// the program starts afterwards shares it: the receiver's fixed ports and
// announcements never meet another program's. Once per process; false with
// the reason when it cannot be done.
bool enter_test_network(std::string& why);

// What the sender sends and what it must become.
struct media {
    std::string dir;          // a scratch folder, removed by the destructor
    std::string h264;         // Annex-B x264 stream of width x height, `frames` pictures at `fps`, no B-frames
    std::string alac_frames;  // ALAC frames of 352 samples (see air_sender.py)
    std::vector<std::string> frame_md5;  // ffmpeg -f framemd5 of the clip, per picture
    std::vector<uint8_t> pcm;            // the stereo 16-bit 44.1 kHz source of the ALAC frames
    // Every picture at 64 x 36 in RGB (ffmpeg, area scaling), for looking at windows.
    static constexpr int thumb_width = 64, thumb_height = 36;
    std::vector<std::vector<uint8_t>> thumbs;
    // Set before make(); 640 x 360 at 30 fps for 3 s unless changed.
    int width = 640, height = 360, fps = 30, frames = 90;

    ~media();
    bool make(std::string& why);
};

// PulseAudio with one null sink, on a socket of its own; PULSE_SERVER names it
// for every program started afterwards.
class pulse_server {
public:
    bool start(std::string& why);
    ~pulse_server();

private:
    std::string dir_;
    test_support::child_process server_;
};

// Where `prefix` starts a line of output that the stand-in (or the run
// command) and the host share: at the line's start, or right after a log
// line the host's FFmpeg began on its standard error ("[h264 @ 0x...] ") and
// finished after the other program wrote its line. npos when it does not.
size_t line_prefix_at(const std::string& line, const std::string& prefix);

// The meeting-client stand-in, driven line by line on its standard input;
// every line it prints is kept.
class stand_in {
public:
    // Starts it (it starts vantor at once); extra arguments go before the commands.
    bool start(const std::vector<std::string>& extra, std::string& why);
    // One command line.
    void command(const std::string& line);
    // The next printed line that starts with `prefix` (everything read is
    // kept), or "" when the output ends or nothing came for `timeout_ms`.
    std::string wait_for(const std::string& prefix, int timeout_ms = patient_ms);
    // Reads until the output ends (the stand-in ended).
    void read_to_end(int timeout_ms = patient_ms);
    // The lines read so far that start with `prefix`.
    std::vector<std::string> lines(const std::string& prefix) const;
    std::string transcript() const;
    pid_t pid() const { return process_.pid(); }
    pid_t host_pid() const { return host_pid_; }
    void kill_now();
    int reap() { return process_.wait(); }

private:
    test_support::child_process process_;
    std::vector<std::string> seen_;
    pid_t host_pid_ = 0;
};

// The AirPlay test sender as a child, its output kept.
class sender {
public:
    void start(const std::vector<std::string>& args);
    // The next printed line that starts with `prefix`, or "" (as stand_in::wait_for).
    std::string wait_for(const std::string& prefix, int timeout_ms = patient_ms);
    // Ends a --hold: the sender goes on to end its session.
    void release() { process_.write_input("\n"); }
    // Waits up to `timeout_ms` for its end; its exit code, or -1 when it was
    // still running (it is then killed).
    int finish(int timeout_ms = patient_ms);
    void kill_now();
    pid_t pid() const { return process_.pid(); }
    const std::string& output() const { return output_; }

private:
    test_support::child_process process_;
    std::string output_;
};

// The value after `key` in a line ("pid=" -> the number), 0 when absent.
uint64_t number_after(const std::string& line, const std::string& key);
// The word after `key` ("md5=" -> the hex), "" when absent.
std::string word_after(const std::string& line, const std::string& key);
// The codes of the sink's notifications in a transcript, in order.
std::vector<uint32_t> notification_codes(const std::vector<std::string>& notify_lines);
// Waits for an orphaned vantor (re-parented to this process, the sub-reaper) to end.
bool collected(pid_t pid, int seconds, int& status);

}  // namespace e2e
