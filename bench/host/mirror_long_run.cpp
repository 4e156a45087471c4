// A long mirroring session through the whole host, in the latency bench's
// world: the meeting-client stand-in starts vantor and starts sharing, the
// AirPlay test sender finds it by mDNS, pairs and mirrors in real time at 30
// fps for an hour (a one-minute x264 clip sent again and again, its times
// going on), with POST /feedback every two seconds, as a device keeps a
// session alive. It reports:
//   - pictures sent and delivered (every picture is to reach the meeting
//     client unchanged: its MD5 is FFmpeg's framemd5 of the clip);
//   - latency (the sender's socket took a picture's last byte to the meeting
//     client got its frame record), p50 and p99 of the first ten minutes
//     and of the last ten, which are to stay within 10 % of each other;
//   - the host's resident memory and thread count, read each minute, which
//     are to stay flat.
//
// Usage (root: it runs in a network namespace of its own):
//   host_mirror_long_run [--minutes N] [--width W --height H] [--fps F]
// N is 60 unless given; with fewer than 20 minutes the windows are the
// first and last half. vantor and the stand-in run on the first two CPUs the
// program is given, the sender on the others (all share with fewer than
// three): `taskset -c 6,7 host_mirror_long_run` keeps the run on two cores.
// MIRROR_LONG_RUN_TRANSCRIPT=FILE keeps the sender's output and everything
// the stand-in printed in FILE.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/host/mirror_world.h"

namespace {

struct options {
    int minutes = 60, width = 1280, height = 720, fps = 30;
};

bool parse(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const int v = std::atoi(argv[++i]);
        if (v <= 0) return false;
        if (a == "--minutes")
            o.minutes = v;
        else if (a == "--width")
            o.width = v;
        else if (a == "--height")
            o.height = v;
        else if (a == "--fps")
            o.fps = v;
        else
            return false;
    }
    return true;
}

// The host's resident memory (kB) and thread count from /proc; zeros once it ended.
struct host_sample {
    int minute = 0;
    long rss_kb = 0, threads = 0;
};

host_sample read_host(pid_t pid, int minute) {
    host_sample s;
    s.minute = minute;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
    }
    return s;
}

struct window_figures {
    size_t pictures = 0;
    double p50 = 0, p99 = 0;
};

window_figures figures_of(const std::vector<mirror_bench::matched_picture>& pictures, int first, int last) {
    std::vector<double> ms;
    for (const auto& p : pictures)
        if (p.index >= first && p.index < last) ms.push_back(p.latency_ms());
    return {ms.size(), mirror_bench::percentile(ms, 50), mirror_bench::percentile(ms, 99)};
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--minutes N] [--width W --height H] [--fps F]\n", argv[0]);
        return 2;
    }
    const mirror_bench::core_split cores;
    mirror_bench::world w;
    if (!w.ready()) {
        std::fprintf(stderr, "no world to run in: %s\n", w.why().c_str());
        return 1;
    }
    const int clip_seconds = 60;
    const e2e::media* clip = w.clip(o.width, o.height, o.fps, o.fps * clip_seconds);
    if (!clip) {
        std::fprintf(stderr, "no clip: %s\n", w.why().c_str());
        return 1;
    }
    std::printf("mirroring %dx%d at %d fps for %d minutes (host on CPUs", o.width, o.height, o.fps, o.minutes);
    for (int c : cores.host) std::printf(" %d", c);
    std::printf(")\n");
    std::fflush(stdout);

    std::vector<host_sample> samples;
    std::chrono::steady_clock::time_point started;
    mirror_bench::session_plan plan;
    plan.receiver = "LongRun";
    plan.clip = clip;
    plan.loops = o.minutes * 60 / clip_seconds;
    plan.sent_log = clip->dir + "/sent.log";
    plan.sender_timeout_ms = (o.minutes + 10) * 60 * 1000;
    auto sample = [&](pid_t host, int minute) {
        samples.push_back(read_host(host, minute));
        const host_sample& s = samples.back();
        std::printf("minute %d rss_kb=%ld threads=%ld\n", s.minute, s.rss_kb, s.threads);
        std::fflush(stdout);
    };
    plan.before_sender = [&](pid_t host) {
        started = std::chrono::steady_clock::now();
        sample(host, 0);
    };
    plan.while_sending = [&](pid_t host) {
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started);
        if (minutes.count() >= static_cast<long>(samples.size())) sample(host, static_cast<int>(minutes.count()));
    };
    const mirror_bench::session_outcome run = mirror_bench::run_session(plan, cores);
    if (!run.error.empty()) {
        std::fprintf(stderr, "the session failed: %s\n", run.error.c_str());
        return 1;
    }
    if (const char* keep = std::getenv("MIRROR_LONG_RUN_TRANSCRIPT")) {
        std::ofstream(keep) << "the sender:\n" << run.sender_output << "\nthe stand-in:\n" << run.transcript;
    }
    const auto sent = mirror_bench::read_sent_log(plan.sent_log);
    const auto matched = mirror_bench::match_records(run.records, clip->frame_md5, sent);
    const int total = clip->frames * plan.loops;
    int sent_pictures = 0;
    for (const auto& [n, ns] : sent) sent_pictures += n < total ? 1 : 0;

    const int window_minutes = o.minutes >= 20 ? 10 : std::max(1, o.minutes / 2);
    const int window = window_minutes * 60 * o.fps;
    const window_figures first = figures_of(matched.pictures, 0, window);
    const window_figures last = figures_of(matched.pictures, total - window, total);
    std::vector<double> all_ms;
    for (const auto& p : matched.pictures) all_ms.push_back(p.latency_ms());

    // Minute 0 is the host before the stream; the figures are of the stream's minutes.
    long rss_min = 0, rss_max = 0, threads_min = 0, threads_max = 0;
    for (const host_sample& s : samples) {
        if (s.rss_kb == 0 || s.minute == 0) continue;
        if (rss_min == 0 || s.rss_kb < rss_min) rss_min = s.rss_kb;
        rss_max = std::max(rss_max, s.rss_kb);
        if (threads_min == 0 || s.threads < threads_min) threads_min = s.threads;
        threads_max = std::max(threads_max, s.threads);
    }
    const size_t delivered = matched.pictures.size() + matched.before_sent;
    std::printf("pictures sent=%d logged=%d delivered=%zu (matched=%zu before_sent=%zu) unmatched=%zu unsent=%zu\n",
                total, sent_pictures, delivered, matched.pictures.size(), matched.before_sent, matched.unknown,
                matched.unsent);
    std::printf("latency all p50_ms=%.2f p99_ms=%.2f\n", mirror_bench::percentile(all_ms, 50),
                mirror_bench::percentile(all_ms, 99));
    std::printf("latency first %d min: pictures=%zu p50_ms=%.2f p99_ms=%.2f\n", window_minutes, first.pictures,
                first.p50, first.p99);
    std::printf("latency last %d min: pictures=%zu p50_ms=%.2f p99_ms=%.2f\n", window_minutes, last.pictures, last.p50,
                last.p99);
    const double p99_change = first.p99 > 0 ? (last.p99 - first.p99) / first.p99 * 100 : 0;
    std::printf("p99 last against first: %+.1f %% (goal within 10 %%)\n", p99_change);
    std::printf("host from minute 1 on: rss_kb min=%ld max=%ld (minute 1 %ld, last %ld); threads min=%ld max=%ld\n",
                rss_min, rss_max, samples.size() > 1 ? samples[1].rss_kb : 0, samples.empty() ? 0 : samples.back().rss_kb,
                threads_min, threads_max);
    // Which pictures never came (the first few of them): where in the stream the losses are.
    std::vector<bool> came(static_cast<size_t>(total), false);
    for (const auto& p : matched.pictures) came[static_cast<size_t>(p.index)] = true;
    for (const int index : matched.before_sent_indices) came[static_cast<size_t>(index)] = true;
    int missing_shown = 0;
    std::printf("missing pictures:");
    for (int i = 0; i < total && missing_shown < 40; ++i)
        if (!came[static_cast<size_t>(i)]) {
            std::printf(" %d", i);
            ++missing_shown;
        }
    std::printf("%s\n", missing_shown ? "" : " none");
    // Where they were lost. The host numbers every frame record it announces:
    // between two pictures that came, a missing picture with no record number
    // left for it never reached the hand-off to the meeting client (lost inside
    // the host: replaced in the delivery stage while the meeting client's data
    // call was held up, or dropped before it); one with a number was announced
    // and not matched (a changed picture or one the sent log lacks).
    // (Pictures that came before the sender logged them took a number too.)
    size_t never_announced = 0, announced = 0, at_the_ends = 0;
    for (size_t k = 1; k < matched.pictures.size(); ++k) {
        const auto& a = matched.pictures[k - 1];
        const auto& b = matched.pictures[k];
        uint64_t lost = 0;
        for (int i = a.index + 1; i < b.index; ++i) lost += came[static_cast<size_t>(i)] ? 0 : 1;
        const uint64_t came_early = static_cast<uint64_t>(b.index - a.index - 1) - lost;
        const uint64_t between = b.sequence > a.sequence ? b.sequence - a.sequence - 1 : 0;
        const uint64_t numbered = between > came_early ? between - came_early : 0;
        never_announced += lost > numbered ? lost - numbered : 0;
        announced += std::min(lost, numbered);
    }
    for (int i = 0; i < total; ++i) {
        const bool outside = matched.pictures.empty() || i < matched.pictures.front().index ||
                             i > matched.pictures.back().index;
        at_the_ends += outside && !came[static_cast<size_t>(i)] ? 1 : 0;
    }
    std::printf("missing: never announced to the meeting client=%zu announced but unmatched=%zu before the first or "
                "after the last=%zu\n",
                never_announced, announced, at_the_ends);
    const bool all_delivered = delivered == static_cast<size_t>(total) && matched.unknown == 0;
    std::printf("every picture delivered: %s\n", all_delivered ? "yes" : "no");
    return all_delivered ? 0 : 3;
}
