// A stream's first pictures through the pipeline's H.264 decoder
// (ff_videodec_t, as the router opens it): the open and the first four
// pictures of an x264 clip (testsrc2, no B pictures, as the latency bench
// sends), wall time and the process's fresh pages (minor faults), for
//   - BM_FreshDecoder: a decoder that opens a context of its own, and
//   - BM_PreparedDecoder: one that takes the decoder prepared for the clip's
//     size while sharing (ff_prepared_decoder.h; the preparing not timed).
// The memory a process wrote once is cheap to write again, so every
// measurement runs in a child forked from a process that has not decoded
// anything, as a stream's first decoder meets the host. The clip is 1080p
// (the size the host asks senders for without a display) and 720p (another
// size: the prepared decoder then makes new tables, as a fresh one does).
// Both on one core, the decoding thread's own.
//
// Numbers from a sanitizer build say little: configure an optimised build
// with -DVANTOR_BENCH=ON for them.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "as/vantor/server/liveplay/decoder_base.h"
#include "as/vantor/server/liveplay/ff_prepared_decoder.h"
#include "as/vantor/contract/liveplay.h"
#include "tests/support/child_process.h"

namespace {

using namespace ns_liveplay;

constexpr int first_pictures = 4;

// The clip's access units: one begins at a sequence parameter set or at a
// picture's first slice that follows another picture's slice; parameter
// sets and SEI go with the picture after them.
std::vector<std::vector<uint8_t>> access_units(const std::vector<uint8_t>& data) {
    std::vector<size_t> starts;
    int previous = 0;  // the type of the NAL unit before
    for (size_t i = 0; i + 4 < data.size(); ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const int type = data[i + 3] & 31;
        const bool slice = type == 1 || type == 5;
        const bool first_slice = slice && (data[i + 4] & 0x80) != 0;  // first_mb_in_slice 0
        if (type == 7 || (first_slice && (previous == 1 || previous == 5 || starts.empty())))
            starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
        previous = type;
        i += 3;
    }
    std::vector<std::vector<uint8_t>> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t to = k + 1 < starts.size() ? starts[k + 1] : data.size();
        out.emplace_back(data.begin() + long(starts[k]), data.begin() + long(to));
    }
    return out;
}

struct world {
    std::string dir;
    std::map<int, std::vector<std::vector<uint8_t>>> clips;  // by height
    std::string why;
    world() {
        char name[] = "/tmp/decoder_start_XXXXXX";
        if (::mkdtemp(name) != nullptr) dir = name;
    }
    ~world() {
        if (!dir.empty()) test_support::run_program({"rm", "-rf", dir});
    }
    const std::vector<std::vector<uint8_t>>* clip(int width, int height) {
        auto& units = clips[height];
        if (!units.empty()) return &units;
        const std::string file = dir + "/clip" + std::to_string(height) + ".264";
        const auto r = test_support::run_program(
            {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=60", "-frames:v", "8",
             "-pix_fmt", "yuv420p", "-c:v", "libx264", "-bf", "0", "-g", "60", "-f", "h264", file});
        if (r.status != 0) {
            why = "ffmpeg with libx264 could not make the clip (scripts/setup)";
            return nullptr;
        }
        std::ifstream in(file, std::ios::binary);
        units = access_units(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
        if (units.size() < size_t(first_pictures)) {
            why = "the clip has too few pictures";
            return nullptr;
        }
        return &units;
    }
};

world& the_world() {
    static world w;
    return w;
}

long minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

struct result {
    double ms = -1;
    double faults = 0;
};

// In the child: the open and the first pictures.
result first_pictures_of(const std::vector<std::vector<uint8_t>>& units, bool prepared) {
    if (prepared) {
        prepare_h264_decoder(1920, 1080);
        if (!wait_prepared_h264_decoder()) return {};
    }
    std::vector<AVPacket*> packets;
    for (int i = 0; i < first_pictures; ++i) {
        AVPacket* p = av_packet_alloc();
        if (p == nullptr || av_new_packet(p, int(units[size_t(i)].size())) < 0) return {};
        std::copy(units[size_t(i)].begin(), units[size_t(i)].end(), p->data);
        packets.push_back(p);
    }
    const long faults0 = minor_faults();
    const auto t0 = std::chrono::steady_clock::now();
    std::shared_ptr<decoder_base_t> d;
    if (decoder_create(liveplay_h264_mirror, &d) != 0 || d->open(liveplay_h264_mirror, nullptr) != 0) return {};
    int pictures = 0;
    for (AVPacket* p : packets) {
        liveplay_stream_info info;
        liveplay_record in;
        in.type = liveplay_h264_mirror;
        in.info = &info;
        in.data.packet = p;
        liveplay_record out, picture;
        d->decode(in, out);
        if (d->get_frame(picture) == 0) ++pictures;
    }
    result r;
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    r.faults = double(minor_faults() - faults0);
    if (pictures != first_pictures) r.ms = -1;
    for (AVPacket*& p : packets) av_packet_free(&p);
    return r;
}

void first_pictures_bench(benchmark::State& state, bool prepared) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const auto* units = the_world().clip(width, height);
    if (units == nullptr) {
        state.SkipWithError(the_world().why.c_str());
        return;
    }
    double total_ms = 0, total_faults = 0;
    for (auto _ : state) {
        int channel[2];
        if (::pipe(channel) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(channel[0]);
            const result r = first_pictures_of(*units, prepared);
            const ssize_t n = ::write(channel[1], &r, sizeof r);
            ::_exit(n == ssize_t(sizeof r) ? 0 : 1);
        }
        ::close(channel[1]);
        result r;
        const bool read = child > 0 && ::read(channel[0], &r, sizeof r) == ssize_t(sizeof r);
        ::close(channel[0]);
        int status = 0;
        if (child > 0) ::waitpid(child, &status, 0);
        if (!read || r.ms < 0) {
            state.SkipWithError("the child decoded nothing");
            return;
        }
        state.SetIterationTime(r.ms / 1000.0);
        total_ms += r.ms;
        total_faults += r.faults;
    }
    state.counters["ms_open_and_first_4"] = total_ms / double(state.iterations());
    state.counters["fresh_pages"] = total_faults / double(state.iterations());
}

void BM_FreshDecoder(benchmark::State& state) { first_pictures_bench(state, false); }
void BM_PreparedDecoder(benchmark::State& state) { first_pictures_bench(state, true); }

// The prepared decoder is made for 1920x1080 in both: the size the host asks for.
void sizes(benchmark::internal::Benchmark* b) {
    b->Args({1920, 1080})->Args({1280, 720})->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_FreshDecoder)->Apply(sizes);
BENCHMARK(BM_PreparedDecoder)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
