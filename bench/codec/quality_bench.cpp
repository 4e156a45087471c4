// PSNR and SSIM of 1080p I420 frames: this library against ffmpeg's psnr and
// ssim filters (libavfilter in this process, both filters in one graph as
// ours computes both) on the same pictures held in memory. Both sides are
// timed alike: wall time of in-process calls, the filter graph built once and
// warmed by one untimed pass. The pictures (testsrc and the same with noise)
// are made by ffmpeg at start-up; without it the bench is skipped.
#include "codec/util/picture_desc.h"
#include "codec/util/picture_quality.h"
#include "lavfi_graph.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Two benchmarks score the same ten distorted frames against their references, one through the
// quality accumulator, the other through a libavfilter graph. Both get the frames from
// shared_pictures(), whose first call runs ffmpeg twice, loads the two raw files into memory and
// deletes them; later calls reuse that result. Each benchmark checks the ok flag first, because
// every frame offset computed afterwards relies on full-sized buffers.
extern char** environ;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 10;
// I420 holds full-size luma plus two quarter-size chroma planes: 1920 * 1080 * 3 / 2 = 3,110,400
// bytes a frame, so 31,104,000 for ten.
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 3 / 2;
constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// Returns the child's exit code, or -1 when it could not be started or did not exit normally.
// posix_spawn does not search PATH, so args[0] has to be a path to the program. The argv pointers
// borrow from args, which stays alive for the whole call.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 goes to /dev/null, which keeps ffmpeg's log out of the benchmark's own output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // Waiting here also guarantees that the output file is finished before the caller reads it.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct Pictures {
    std::vector<uint8_t> ref, dist;
    bool ok = false;
    Pictures() {
        const std::string dir = "/tmp/codec_quality_bench_" + std::to_string(getpid());
        const std::string refPath = dir + "_ref.yuv", distPath = dir + "_dist.yuv";
        const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
        // The order matters: the second command reads the file the first one wrote, and && stops
        // at the first failure, leaving ok false.
        if (access(kFfmpeg, X_OK) == 0 &&
            run({kFfmpeg, "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=" + size, "-frames:v",
                 std::to_string(kFrames), "-f", "rawvideo", "-pix_fmt", "yuv420p", refPath}) == 0 &&
            run({kFfmpeg, "-nostdin", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-i", refPath, "-vf",
                 "noise=alls=10:allf=t", "-f", "rawvideo", "-pix_fmt", "yuv420p", distPath}) == 0) {
            ref = ReadAll(refPath);
            dist = ReadAll(distPath);
            // A truncated file must not pass, since Describe() and the graph pushes index whole
            // frames without any bounds check.
            ok = ref.size() == kFrameBytes * kFrames && dist.size() == ref.size();
        }
        // Runs on failure too, so a half-written file does not stay in /tmp.
        std::remove(refPath.c_str());
        std::remove(distPath.c_str());
    }
};

const Pictures& shared_pictures() {
    static Pictures p;
    return p;
}

// The descriptor borrows the vector's memory, so the vector must outlive it; i must be below
// kFrames. For i = 2 the luma starts at byte 6,220,800, the second plane 2,073,600 bytes later and
// the third another 518,400 after that.
ns_util::rvcVppPicDesc Describe(const std::vector<uint8_t>& frames, int i) {
    auto* base = const_cast<uint8_t*>(frames.data()) + kFrameBytes * size_t(i);
    ns_util::rvcVppPicDesc d;
    d.plane[0] = base;
    d.plane[1] = base + size_t(kWidth) * kHeight;
    d.plane[2] = d.plane[1] + size_t(kWidth) * kHeight / 4;
    d.stride[0] = kWidth;
    d.stride[1] = d.stride[2] = kWidth / 2;
    d.width = d.cropWidth = kWidth;
    d.height = d.cropHeight = kHeight;
    d.format = ns_util::VIDEOFMT_I420;
    return d;
}

void BM_OursPsnrSsim1080p(benchmark::State& state) {
    const Pictures& p = shared_pictures();
    if (!p.ok) {
        state.SkipWithError("ffmpeg is needed to make the test pictures");
        return;
    }
    auto pass = [&] {
        // A new accumulator for each pass keeps totals from one pass out of the next.
        ns_util::rvcCQualityAccumulator q;
        for (int i = 0; i < kFrames; ++i)
            if (!q.AddFrame(Describe(p.ref, i), Describe(p.dist, i))) state.SkipWithError("comparison refused");
        benchmark::DoNotOptimize(q.Ssim().all);
    };
    pass();
    for (auto _ : state) pass();
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_FfmpegPsnrSsim1080p(benchmark::State& state) {
    const Pictures& p = shared_pictures();
    if (!p.ok) {
        state.SkipWithError("ffmpeg is needed to make the test pictures");
        return;
    }
    // psnr passes its main picture on, so ssim follows it in the same chain.
    bench_peers::LavfiGraph graph;
    if (!graph.Open(kWidth, kHeight, "yuv420p", 2, "[in1]split[b0][b1];[in0][b0]psnr[p];[p][b1]ssim[out]")) {
        state.SkipWithError("libavfilter refused the graph");
        return;
    }
    auto pass = [&] {
        for (int i = 0; i < kFrames; ++i) {
            // Input 1 is the reference, which split hands to both filters; input 0 is the
            // distorted picture that psnr takes as its main input.
            if (graph.PushContiguous(1, p.ref.data() + kFrameBytes * size_t(i)) < 0 ||
                graph.PushContiguous(0, p.dist.data() + kFrameBytes * size_t(i)) < 0)
                state.SkipWithError("libavfilter failed");
        }
    };
    pass();
    for (auto _ : state) pass();
    // Luma SSIM from the last frame's metadata, shown beside the timing; atof gives 0 for text
    // that is not a number.
    state.counters["ssim_y_last"] = std::atof(graph.LastMetadata("lavfi.ssim.Y").c_str());
    state.SetItemsProcessed(state.iterations() * kFrames);
}

}  // namespace

// Wall time also covers work done on threads other than the benchmark's own, which its CPU time
// would miss.
BENCHMARK(BM_OursPsnrSsim1080p)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegPsnrSsim1080p)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
