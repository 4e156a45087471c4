// The end-to-end world of the host's mirroring benches: the end-to-end
// tests' network namespace and PulseAudio, x264 clips with FFmpeg's framemd5,
// one mirroring session through the real host (the meeting-client stand-in
// starts vantor and starts sharing, the AirPlay test sender finds it by mDNS,
// pairs and mirrors in real time with POST /feedback every two seconds), and
// the matching of the frame records the meeting client got to the pictures
// the sender sent.
//
// Thread: one thread drives a session; the callbacks run on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace mirror_bench {

// The CPUs this program may use, in order.
std::vector<int> allowed_cpus();
// Runs this thread (and what it starts from now on) on `cpus`.
void run_on(const std::vector<int>& cpus);

// The host's two cores and the rest, from the CPUs this program was given;
// with fewer than three CPUs everything shares.
struct core_split {
    std::vector<int> all, host, others;
    core_split();
};

// The network namespace (entered once), PulseAudio and the clips, by size and length.
class world {
public:
    // Points the e2e support at the programs of this build and enters the
    // network namespace; ready() tells whether that and PulseAudio worked.
    world();
    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    // A testsrc2 clip of `frames` pictures (x264, no B-frames, an IDR each
    // second), made once; null (and why()) when it could not be made.
    const e2e::media* clip(int width, int height, int fps, int frames);

private:
    bool ready_ = false;
    std::string why_;
    std::unique_ptr<e2e::pulse_server> pulse_;
    std::map<std::string, std::unique_ptr<e2e::media>> clips_;
};

struct session_plan {
    std::string receiver = "Latency";
    const e2e::media* clip = nullptr;
    int loops = 1;  // the clip sent this many times in a row
    std::string sent_log;
    int sender_timeout_ms = 300000;
    // After sharing started, before the sender starts (the host's pid).
    std::function<void(pid_t)> before_sender;
    // While the sender runs, after each line the stand-in printed and at
    // least every 100 ms.
    std::function<void(pid_t)> while_sending;
    // Once the sender has finished, before sharing stops.
    std::function<void(pid_t)> after_sender;
};

struct session_outcome {
    std::string error;  // empty when the session ran to its end
    std::vector<std::string> records;  // the stand-in's "frame record:" lines, in order
    std::string sender_output, transcript;  // the sender's output and everything the stand-in printed
    pid_t host = 0;
};

// One session through the real host, vantor and the stand-in on `cores.host`.
session_outcome run_session(const session_plan& plan, const core_split& cores);

// "sent <n> <ns>" lines: the time of each access unit's last byte, by index.
std::map<int, uint64_t> read_sent_log(const std::string& path);

// A frame record matched to the picture sent: its index in the whole
// stream (loops of the clip included) and the times.
struct matched_picture {
    int index = 0;
    uint64_t sent_ns = 0, received_ns = 0;
    uint64_t sequence = 0;  // the frame record's: the host numbers every record it announces
    double latency_ms() const { return static_cast<double>(received_ns - sent_ns) / 1e6; }
};

// The records matched to the sent pictures, in order. A record's MD5 names
// a picture of the clip; with loops, the stream's index is the first one at
// or after the previous record's that shows that picture. Records that match
// nothing are counted apart: an MD5 no picture of the clip has (the host
// changed a picture: a fault), a picture the sent log does not list, or one
// that reached the meeting client before the sender logged its last byte
// (the sender takes the time after its send returns and Python's threads
// take turns: not a fault).
struct match_result {
    std::vector<matched_picture> pictures;
    size_t unknown = 0, unsent = 0, before_sent = 0;
    std::vector<int> before_sent_indices;  // the stream indices of the before_sent ones
};
match_result match_records(const std::vector<std::string>& records, const std::vector<std::string>& clip_md5,
                           const std::map<int, uint64_t>& sent);

double percentile(std::vector<double> v, int p);

}  // namespace mirror_bench
