// The encoder with its mode decision against x264 on the same raw input:
// 60 frames of testsrc2, mandelbrot and a scrolling text page (screen
// content) at 720p and 1080p, QP 22, 27, 32 and 37, one IDR then P pictures,
// one reference, High profile with the 8x8 transform; our encoder codes
// 1080p as 1088 lines cropped to 1080 (the input's last rows repeated).
// - BM_levels: decision levels 2 to 5 (motion level equal), one thread,
//   CABAC (the fifth argument: 0 codes CAVLC);
// - BM_x264: libx264 in this process, `--preset veryfast|ultrafast --tune
//   zerolatency --bframes 0 --qp N --threads 1` through its public API.
// Both sides are timed alike: the encoder's opening, each picture's copy in
// and its encode into an Annex B stream in memory; the reconstruction (ours)
// or the decode of the stream by ffmpeg (x264's) is outside the timing. Pin
// the process to one core (taskset -c N) for comparable speeds.
// Counters: frames per second, bytes per frame (of the Annex B stream), the
// luma PSNR (mean squared error over all frames) and the luma SSIM (mean of
// the frames' values, codec_util's 8x8 windows stepped by 4) of the decoded
// pictures against the source. For x264 the pictures are ffmpeg's decode,
// with ffmpeg's ssim filter on it beside (ssim_y_ffmpeg), an outside check of
// the SSIM; for ours the reconstruction, with recon_is_decode 1 when ffmpeg's
// decode of our stream equals it. The size and quality pairs over the four
// QPs are the points of a BD-rate comparison (enc_md_bdrate.py,
// docs/encoder-levels.md). A missing ffmpeg skips.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_nal_output.h"
#include "codec/enc_core/mode_decision.h"
#include "codec/util/cpu_flags.h"
#include "codec/util/picture_quality.h"

namespace {

constexpr int kFrames = 60;
// Benchmark argument 0: the source.
const char* const kSources[] = {"testsrc2", "mandelbrot", "screen"};

int WidthOf(int height) { return height * 16 / 9; }

std::string TempPath(const std::string& what) {
    return "/tmp/vantor_enc_md_bench_" + std::to_string(getpid()) + "_" + what;
}

// A page of numbered lines of words for the screen-content source; fixed
// words from a fixed generator, so every run draws the same page.
std::string WriteTextPage() {
    static const char* const kWords[] = {"buffer", "frame",  "queue",  "packet", "session", "render", "audio",
                                         "video",  "timer",  "socket", "stream", "decode",  "encode", "table",
                                         "index",  "value",  "result", "error",  "state",   "mutex",  "thread"};
    const std::string path = TempPath("page.txt");
    std::ofstream out(path);
    uint32_t seed = 7;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int line = 1; line <= 120; ++line) {
        char number[16];
        std::snprintf(number, sizeof number, "%4d ", line);
        out << number;
        const uint32_t words = 3 + next(7);
        for (uint32_t w = 0; w < words; ++w) out << ' ' << kWords[next(std::size(kWords))];
        out << '\n';
    }
    return path;
}

// The lavfi graph of a source at a size. The screen source is a text page
// three pictures high drawn in a monospaced font, scrolled up a fixed number
// of rows per picture under a fixed title bar.
std::string SourceGraph(int source, int height) {
    const int width = WidthOf(height);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (source != 2) return std::string(kSources[source]) + "=size=" + size + ":rate=30";
    const int font = height / 36, step = height / 120, bar = height / 20;
    return "color=c=0xf4f4f4:s=" + std::to_string(width) + "x" + std::to_string(3 * height) +
           ":r=30,drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf:textfile=" + WriteTextPage() +
           ":fontsize=" + std::to_string(font) + ":fontcolor=0x202020:x=" + std::to_string(font) +
           ":y=8:line_spacing=" + std::to_string(font / 5) + ",crop=" + std::to_string(width) + ":" +
           std::to_string(height) + ":0:'mod(n*" + std::to_string(step) + "," + std::to_string(2 * height) +
           ")',drawbox=x=0:y=0:w=" + std::to_string(width) + ":h=" + std::to_string(bar) + ":color=0x3050a0:t=fill";
}

struct Input {
    int source = -1, height = 0;
    std::string path;
    std::vector<uint8_t> frames;
    // The frames at the encoder's coded height (a multiple of 16, the last
    // rows repeated), made on first use when the height is not one.
    std::vector<uint8_t> coded;
};

Input& Current() {
    static Input input;
    return input;
}

void DropInput() {
    Input& in = Current();
    if (!in.path.empty()) std::remove(in.path.c_str());
    in = Input{};
}

// The raw I420 frames of a source at a size, made by ffmpeg; one input is
// kept at a time (1080p inputs are large).
Input& Raw(int source, int height) {
    Input& in = Current();
    if (in.source == source && in.height == height) return in;
    DropInput();
    in.source = source;
    in.height = height;
    in.path = TempPath(std::to_string(source) + "_" + std::to_string(height) + ".yuv");
    const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i \"" + SourceGraph(source, height) +
                             "\" -frames:v " + std::to_string(kFrames) + " -pix_fmt yuv420p -f rawvideo " + in.path;
    if (std::system(make.c_str()) == 0) {
        std::ifstream f(in.path, std::ios::binary);
        in.frames.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return in;
}

size_t FrameBytes(int height) { return size_t(WidthOf(height)) * height * 3 / 2; }

int CodedHeight(int height) { return (height + 15) / 16 * 16; }

// The input's frames at the coded height (1080 -> 1088): every plane's last
// row repeated below it, as the picture the core codes and crops.
const std::vector<uint8_t>& CodedFrames(Input& in) {
    const int height = in.height, coded = CodedHeight(height), width = WidthOf(height);
    if (coded == height) return in.frames;
    if (!in.coded.empty()) return in.coded;
    const size_t frame = FrameBytes(height);
    for (size_t f = 0; (f + 1) * frame <= in.frames.size(); ++f) {
        const uint8_t* src = in.frames.data() + f * frame;
        const int widths[3] = {width, width / 2, width / 2}, heights[3] = {height, height / 2, height / 2};
        for (int p = 0; p < 3; ++p) {
            const size_t plane = size_t(widths[p]) * heights[p];
            in.coded.insert(in.coded.end(), src, src + plane);
            const int rows = (p == 0 ? coded : coded / 2) - heights[p];
            for (int r = 0; r < rows; ++r)
                in.coded.insert(in.coded.end(), src + plane - widths[p], src + plane);
            src += plane;
        }
    }
    return in.coded;
}

// ffmpeg's decode of an Annex B stream as packed I420 frames (empty when
// ffmpeg fails); `decoded`, when given, receives the decode's file name and
// the file is kept for the caller to remove.
std::vector<uint8_t> FfmpegDecode(const std::vector<uint8_t>& stream, int height, std::string* decoded = nullptr) {
    const std::string out = TempPath("stream.264"), dec = TempPath("decoded.yuv");
    {
        std::ofstream s(out, std::ios::binary);
        s.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    }
    const std::string decode = "ffmpeg -nostdin -loglevel error -y -i " + out + " -vf crop=" +
                               std::to_string(WidthOf(height)) + ":" + std::to_string(height) +
                               ":0:0 -f rawvideo -pix_fmt yuv420p " + dec;
    std::vector<uint8_t> frames;
    if (std::system(decode.c_str()) == 0) {
        std::ifstream f(dec, std::ios::binary);
        frames.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::remove(out.c_str());
    if (decoded != nullptr)
        *decoded = dec;
    else
        std::remove(dec.c_str());
    return frames;
}

struct LumaQuality {
    double psnr = 0, ssim = 0;
};

// Luma PSNR from the squared error over all frames, luma SSIM the mean of
// the frames' values; over the frames both sequences hold.
LumaQuality MeasureLuma(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int height) {
    const int width = WidthOf(height);
    const size_t frame = FrameBytes(height);
    double sse = 0, ssim = 0;
    size_t samples = 0, frames = 0;
    for (size_t f = 0; (f + 1) * frame <= a.size() && (f + 1) * frame <= b.size(); ++f) {
        const uint8_t* pa = a.data() + f * frame;
        const uint8_t* pb = b.data() + f * frame;
        sse += double(ns_util::rvcPlaneSse(pa, width, pb, width, width, height));
        ssim += ns_util::rvcPlaneSsim(pa, width, pb, width, width, height);
        samples += size_t(width) * height;
        ++frames;
    }
    LumaQuality q;
    if (frames == 0) return q;
    q.psnr = sse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(samples) / sse);
    q.ssim = ssim / double(frames);
    return q;
}

void SetCounters(benchmark::State& state, double bytes, const LumaQuality& q) {
    state.counters["fps"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes/frame"] = bytes / double(state.iterations() * kFrames);
    state.counters["psnr_y"] = q.psnr;
    state.counters["ssim_y"] = q.ssim;
}

// args: source, height, level, QP, CABAC.
void BM_levels(benchmark::State& state) {
    const int source = int(state.range(0)), height = int(state.range(1)), level = int(state.range(2));
    const int qp = int(state.range(3)), cabac = int(state.range(4));
    const int width = WidthOf(height), codedHeight = CodedHeight(height);
    Input& in = Raw(source, height);
    if (in.frames.size() < FrameBytes(height) * kFrames) {
        state.SkipWithError("ffmpeg missing");
        return;
    }
    const std::vector<uint8_t>& coded = CodedFrames(in);
    const size_t frameBytes = size_t(width) * codedHeight * 3 / 2;
    ns_avc::rvcEncStreamConfig cfg;
    cfg.width = width;
    cfg.height = codedHeight;
    cfg.displayHeight = height;
    cfg.profile_idc = 100;
    cfg.transform_mode = 2;
    cfg.level_idc = 40;
    cfg.qp = qp;
    cfg.entropy_cabac = cabac;
    ns_avc::rvcModeDecisionConfig mc;
    mc.decisionLevel = level;
    mc.motionLevel = level;
    mc.cabac = cabac;
    std::vector<uint8_t> buffer(size_t(width / 16) * (codedHeight / 16) * 800 + 4096);
    int64_t bytes = 0;
    std::vector<uint8_t> recon, stream;
    for (auto _ : state) {
        ns_avc::rvcCEncoderCore core;
        // The process's CPU word, as the encode session builds it: the
        // decision's kernels in their vector forms (same bytes as plain).
        ns_avc::rvcCModeDecisionSet decision(ns_util::rvc_cpu_flags());
        if (core.Configure(cfg, 1) != 0 || decision.Configure(mc) != 0) {
            state.SkipWithError("configuration refused");
            return;
        }
        recon.clear();
        stream.clear();
        for (int n = 0; n < kFrames; ++n) {
            ns_avc::rvcEncPicture* src = nullptr;
            core.AcquireSourcePicture(&src);
            src->CopyFromI420(coded.data() + frameBytes * size_t(n));
            ns_avc::rvcCBsWriter writer(buffer.data(), uint32_t(buffer.size()), nullptr);
            ns_avc::rvcEncPictureResult result;
            ns_avc::rvcEncReconExport target;
            state.PauseTiming();
            core.Control(ns_avc::enc_control::kExportRecon, nullptr, &target);
            state.ResumeTiming();
            if (core.EncodePicture(n == 0 ? ns_avc::rvcEncPictureType::Idr : ns_avc::rvcEncPictureType::P,
                                   &decision, &writer, &result) != 0) {
                state.SkipWithError("encode failed");
                return;
            }
            if (ns_avc::rvcPackAnnexB(writer, &stream) != 0) {
                state.SkipWithError("packing failed");
                return;
            }
            state.PauseTiming();
            recon.insert(recon.end(), target.i420.begin(), target.i420.end());
            state.ResumeTiming();
        }
        bytes += int64_t(stream.size());
    }
    SetCounters(state, double(bytes), MeasureLuma(recon, in.frames, height));
    state.counters["recon_is_decode"] = FfmpegDecode(stream, height) == recon ? 1 : 0;
}

// One libx264 encode of the frames into `stream`; false when the encoder
// refuses the parameters or a picture.
bool EncodeX264(const Input& in, int height, const char* preset, int qp, std::vector<uint8_t>* stream) {
    const int width = WidthOf(height);
    x264_param_t param;
    if (x264_param_default_preset(&param, preset, "zerolatency") != 0) return false;
    param.i_threads = 1;
    param.b_sliced_threads = 0;
    param.i_lookahead_threads = 1;
    param.i_bframe = 0;
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = 30;
    param.i_fps_den = 1;
    param.rc.i_rc_method = X264_RC_CQP;
    param.rc.i_qp_constant = qp;
    param.i_log_level = X264_LOG_NONE;
    if (x264_param_apply_profile(&param, "high") != 0) return false;
    x264_t* encoder = x264_encoder_open(&param);
    if (encoder == nullptr) return false;
    stream->clear();
    const size_t frameBytes = FrameBytes(height), luma = size_t(width) * height;
    x264_picture_t out;
    bool ok = true;
    for (int n = 0; n <= kFrames && ok; ++n) {
        x264_nal_t* nals = nullptr;
        int count = 0;
        int size;
        if (n < kFrames) {
            x264_picture_t pic;
            x264_picture_init(&pic);
            pic.img.i_csp = X264_CSP_I420;
            pic.img.i_plane = 3;
            uint8_t* base = const_cast<uint8_t*>(in.frames.data()) + frameBytes * size_t(n);
            pic.img.plane[0] = base;
            pic.img.plane[1] = base + luma;
            pic.img.plane[2] = base + luma + luma / 4;
            pic.img.i_stride[0] = width;
            pic.img.i_stride[1] = pic.img.i_stride[2] = width / 2;
            pic.i_pts = n;
            size = x264_encoder_encode(encoder, &nals, &count, &pic, &out);
        } else {
            size = 0;
            while (ok && x264_encoder_delayed_frames(encoder) > 0) {
                const int more = x264_encoder_encode(encoder, &nals, &count, nullptr, &out);
                if (more < 0) ok = false;
                if (more > 0) stream->insert(stream->end(), nals[0].p_payload, nals[0].p_payload + more);
            }
        }
        if (size < 0) ok = false;
        if (size > 0) stream->insert(stream->end(), nals[0].p_payload, nals[0].p_payload + size);
    }
    x264_encoder_close(encoder);
    return ok;
}

// ffmpeg's luma SSIM of two raw files (the "Y:" figure of its ssim filter), or
// -1 when ffmpeg fails.
double FfmpegSsimY(const std::string& reference, const std::string& distorted, int height) {
    const std::string size = std::to_string(WidthOf(height)) + "x" + std::to_string(height);
    const std::string cmd = "ffmpeg -nostdin -hide_banner -f rawvideo -pix_fmt yuv420p -s " + size + " -i " +
                            distorted + " -f rawvideo -pix_fmt yuv420p -s " + size + " -i " + reference +
                            " -lavfi \"[0:v][1:v]ssim\" -f null - 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    double y = -1;
    char line[1024];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        const char* at = std::strstr(line, "SSIM Y:");
        if (at != nullptr) y = std::atof(at + 7);
    }
    pclose(p);
    return y;
}

// args: source, height, preset (0 veryfast, 1 ultrafast), QP.
void BM_x264(benchmark::State& state) {
    const int source = int(state.range(0)), height = int(state.range(1)), preset = int(state.range(2));
    const int qp = int(state.range(3));
    const Input& in = Raw(source, height);
    if (in.frames.size() < FrameBytes(height) * kFrames) {
        state.SkipWithError("ffmpeg missing");
        return;
    }
    std::vector<uint8_t> stream;
    for (auto _ : state) {
        if (!EncodeX264(in, height, preset == 0 ? "veryfast" : "ultrafast", qp, &stream)) {
            state.SkipWithError("x264 refused the encode");
            return;
        }
    }
    std::string dec;
    const std::vector<uint8_t> decoded = FfmpegDecode(stream, height, &dec);
    SetCounters(state, double(stream.size()) * double(state.iterations()), MeasureLuma(decoded, in.frames, height));
    state.counters["ssim_y_ffmpeg"] = FfmpegSsimY(in.path, dec, height);
    std::remove(dec.c_str());
}

constexpr int kHeights[] = {720, 1080};

void LevelArgs(benchmark::internal::Benchmark* b) {
    for (int height : kHeights)
        for (int source = 0; source < int(std::size(kSources)); ++source)
            for (int level = 2; level <= 5; ++level)
                for (int qp : {22, 27, 32, 37}) b->Args({source, height, level, qp, 1});
    // Level 2 with CAVLC beside (the same decisions and reconstruction).
    for (int height : kHeights)
        for (int source = 0; source < int(std::size(kSources)); ++source)
            for (int qp : {22, 27, 32, 37}) b->Args({source, height, 2, qp, 0});
}

void X264Args(benchmark::internal::Benchmark* b) {
    for (int height : kHeights)
        for (int source = 0; source < int(std::size(kSources)); ++source)
            for (int preset : {0, 1})
                for (int qp : {22, 27, 32, 37}) b->Args({source, height, preset, qp});
}

BENCHMARK(BM_levels)->Apply(LevelArgs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_x264)->Apply(X264Args)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    DropInput();
    std::remove(TempPath("page.txt").c_str());
    return 0;
}
