// PSNR and SSIM of 1080p I420 frames: this library on two raw files against
// ffmpeg's psnr and ssim filters run on the same files (ffmpeg's time
// includes starting the program and reading the files; the report gives the
// ratio per frame).
#include "codec/util/picture_quality.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 10;
constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct files {
    std::string ref, dist;
    bool ok = false;
    files() {
        const std::string dir = "/tmp/codec_quality_bench_" + std::to_string(getpid());
        ref = dir + "_ref.yuv";
        dist = dir + "_dist.yuv";
        const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
        ok = access(kFfmpeg, X_OK) == 0 &&
             run({kFfmpeg, "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=" + size, "-frames:v",
                  std::to_string(kFrames), "-f", "rawvideo", "-pix_fmt", "yuv420p", ref}) == 0 &&
             run({kFfmpeg, "-nostdin", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-i", ref, "-vf",
                  "noise=alls=10:allf=t", "-f", "rawvideo", "-pix_fmt", "yuv420p", dist}) == 0;
    }
    ~files() {
        std::remove(ref.c_str());
        std::remove(dist.c_str());
    }
};

files& shared_files() {
    static files f;
    return f;
}

void BM_OursPsnrSsim1080p(benchmark::State& state) {
    auto& f = shared_files();
    if (!f.ok) {
        state.SkipWithError("ffmpeg is needed to make the test files");
        return;
    }
    for (auto _ : state) {
        ns_util::rvcCQualityAccumulator q;
        std::string error;
        if (!ns_util::rvcCompareYuvFiles(f.ref.c_str(), f.dist.c_str(), kWidth, kHeight, &q, &error))
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(q.Ssim().all);
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_FfmpegPsnrSsim1080p(benchmark::State& state) {
    auto& f = shared_files();
    if (!f.ok) {
        state.SkipWithError("ffmpeg is needed to make the test files");
        return;
    }
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    for (auto _ : state) {
        // Both filters in one run over the same pair, as ours computes both.
        run({kFfmpeg, "-nostdin", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-i", f.dist, "-f",
             "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-i", f.ref, "-lavfi",
             "[0:v]split[a0][a1];[1:v]split[b0][b1];[a0][b0]psnr[p];[a1][b1]ssim[s];[p][s]hstack", "-f", "null",
             "-"});
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

}  // namespace

BENCHMARK(BM_OursPsnrSsim1080p)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegPsnrSsim1080p)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
