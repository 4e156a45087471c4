/*
 * Runs one mirroring session from start to shutdown and turns what it printed and logged into
 * per-picture latencies. A world prepares the network namespace and the sound server and keeps the
 * clips; core_split divides the CPUs between host and sender. run_session returns the raw record
 * lines, read_sent_log loads the sender's times, and match_records joins the two by picture MD5
 * and stream index. The sent log must therefore be read after the session has ended.
 */
#include "bench/host/mirror_world.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unordered_map>

namespace mirror_bench {

// An empty result means the affinity could not be read.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
}

// Pid 0 means the calling thread alone; threads and processes it starts afterwards inherit the
// mask, so the call has to come before they are started.
void run_on(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

core_split::core_split() : all(allowed_cpus()) {
    // CPUs 0-3 give host {0,1} and others {2,3}; CPUs 6 and 7 alone give host {6,7} and, through
    // the fallback below, the same two for the others.
    host.assign(all.begin(), all.begin() + std::min<std::ptrdiff_t>(2, std::ssize(all)));
    others.assign(all.begin() + std::ssize(host), all.end());
    if (others.empty()) others = all;
}

world::world() {
    // The programs the e2e support finds in the environment, from the build when unset.
    ::setenv("VANTOR_BIN", VANTOR_BIN_PATH, 0);
    ::setenv("VANTOR_MEETING_CLIENT", MEETING_CLIENT_PATH, 0);
    ::setenv("VANTOR_SOURCE_DIR", SOURCE_DIR_PATH, 0);
    ::unsetenv("DISPLAY");  // headless: the window's drawing is not what is measured
    if (!e2e::enter_test_network(why_)) return;
    pulse_ = std::make_unique<e2e::pulse_server>();
    ready_ = pulse_->start(why_);
}

// The world owns the clip and later calls with the same four values get the same pointer. A failed
// make empties the slot, so the next call tries again.
const e2e::media* world::clip(int width, int height, int fps, int frames) {
    auto& slot = clips_[std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(fps) + "/" +
                        std::to_string(frames)];
    if (!slot) {
        slot = std::make_unique<e2e::media>();
        slot->width = width, slot->height = height, slot->fps = fps, slot->frames = frames;
        if (!slot->make(why_)) {
            slot.reset();
            return nullptr;
        }
    }
    return slot.get();
}

// The calling thread is left on cores.others; a caller that needs its full mask back calls
// run_on(cores.all) itself.
session_outcome run_session(const session_plan& plan, const core_split& cores) {
    session_outcome out;
    const e2e::media& clip = *plan.clip;
    e2e::stand_in client;
    run_on(cores.host);
    const bool started = client.start({}, out.error);
    run_on(cores.others);
    if (!started) return out;
    out.host = client.host_pid();
    client.command("connect");
    client.wait_for("connect:");
    client.command("start " + plan.receiver + " - " + std::to_string(clip.width) + "x" + std::to_string(clip.height));
    if (client.wait_for("start:") != "start: status=0 result=true") {
        out.error = "sharing did not start:\n" + client.transcript();
        client.kill_now();
        return out;
    }
    if (plan.before_sender) plan.before_sender(out.host);
    e2e::sender device;
    device.start({"--discover", plan.receiver, "--h264", clip.h264, "--realtime", "--feedback", "2", "--fps",
                  std::to_string(clip.fps), "--loop", std::to_string(plan.loops), "--sent-log", plan.sent_log});
    // The stand-in prints lines for every record and would block on a full
    // output pipe (64 KiB: about 270 records), and with it the host's data
    // call: its output is read while the sender runs, not only afterwards.
    std::atomic<bool> sender_done{false};
    int status = -1;
    // finish blocks until the sender ends or times out, so it has a thread of its own. status is
    // read only after the join.
    std::thread finishing([&] {
        status = device.finish(plan.sender_timeout_ms);
        sender_done.store(true, std::memory_order_release);
    });
    while (!sender_done.load(std::memory_order_acquire)) {
        client.wait_for("frame record:", 100);
        if (plan.while_sending) plan.while_sending(out.host);
    }
    finishing.join();
    // The last pictures are on their way still: read until none comes for 3 s.
    while (!client.wait_for("frame record:", 3000).empty()) {
    }
    // Must precede the stop and quit commands, as the callback may look at a host that still runs.
    if (plan.after_sender) plan.after_sender(out.host);
    client.command("stop");
    client.wait_for("stop:");
    client.command("disconnect");
    client.wait_for("disconnect:");
    client.command("quit");
    client.wait_for("vantor exited:");
    client.read_to_end();
    client.reap();
    if (status != 0) {
        out.error = (status < 0 ? "the sender did not finish in time" : "the sender failed (" + std::to_string(status) + ")") +
                    ":\n" + device.output() + "\nthe stand-in:\n" + client.transcript();
        return out;
    }
    out.records = client.lines("frame record:");
    out.sender_output = device.output();
    out.transcript = client.transcript();
    return out;
}

std::map<int, uint64_t> read_sent_log(const std::string& path) {
    std::map<int, uint64_t> out;
    std::ifstream in(path);
    std::string word;
    int n = 0;
    uint64_t ns = 0;
    // A later line for the same picture replaces the earlier one; reading ends at the first entry
    // that does not parse.
    while (in >> word >> n >> ns)
        if (word == "sent" && n >= 0) out[n] = ns;
    return out;
}

match_result match_records(const std::vector<std::string>& records, const std::vector<std::string>& clip_md5,
                           const std::map<int, uint64_t>& sent) {
    match_result r;
    const int frames = static_cast<int>(clip_md5.size());
    std::unordered_map<std::string, int> picture_of;
    // Walks backwards so that pictures with equal MD5 map to their earliest index.
    for (int i = frames - 1; i >= 0; --i) picture_of[clip_md5[static_cast<size_t>(i)]] = i;
    int next = 0;  // the first stream index the next record may show
    for (const std::string& line : records) {
        const auto it = picture_of.find(e2e::word_after(line, "md5="));
        if (it == picture_of.end()) {
            std::fprintf(stderr, "no picture of the clip: %s\n", line.c_str());
            ++r.unknown;
            continue;
        }
        const int picture = it->second;
        // The first index at or after next that shows this picture, across loops: with 300 frames,
        // next 298 and picture 2, the step is 4 and the index 302.
        const int index = next + ((picture - next % frames) % frames + frames) % frames;
        const auto at = sent.find(index);
        if (at == sent.end()) {
            ++r.unsent;
            continue;
        }
        // Advances for early records too, but not for unknown or unsent ones, so those cannot
        // shift later matches.
        next = index + 1;
        const uint64_t received = e2e::number_after(line, "received-ns=");
        if (received < at->second) {
            ++r.before_sent;
            r.before_sent_indices.push_back(index);
            continue;
        }
        r.pictures.push_back({index, at->second, received, e2e::number_after(line, "sequence=")});
    }
    return r;
}

double percentile(std::vector<double> v, int p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // 300 values at p 99 give index 297; the min keeps p 100 on the last element.
    return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

}  // namespace mirror_bench
