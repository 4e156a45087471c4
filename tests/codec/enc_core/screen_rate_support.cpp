#include "tests/codec/enc_core/screen_rate_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <sstream>

#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_nal_output.h"
#include "codec/enc_core/mode_decision.h"
#include "tests/codec/base/annexb_support.h"
#include "tests/codec/enc_core/desktop_clip_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"
#include "tests/support/framemd5.h"

namespace screen_rate {

namespace {

constexpr int kWidth = 1280, kHeight = 720, kFps = 30, kFrames = 10 * kFps;

std::string Md5(const std::vector<uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

struct RateRun {
    std::vector<uint8_t> stream;
    std::vector<std::string> reconMd5;  // per coded picture, when asked for
    std::vector<int> qps;               // per coded picture
    std::vector<int64_t> bits;          // per source frame (0: left out)
    int skipped = 0;
};

// Codes the clip with the video rate controller; an empty stream when a call failed.
RateRun EncodeDesktop(const desktop_clip::Desktop& desktop, int mode, int kbits, bool hashRecon) {
    RateRun run;
    ns_avc::rvcEncStreamConfig cfg;
    cfg.width = kWidth;
    cfg.height = kHeight;
    cfg.profile_idc = 77;
    cfg.level_idc = 40;
    cfg.qp = 28;
    cfg.layer.ratectrl_mode = mode;
    cfg.layer.bitrate = uint32_t(kbits) * 1000u;
    cfg.layer.frame_rate = kFps;
    cfg.layer.max_frame_rate = kFps * 1024;
    cfg.layer.ratectrl_flags = 4 | 1;  // the clock advances one frame per picture; frames may be skipped
    ns_avc::rvcCEncoderCore core;
    if (core.Configure(cfg, 1) != 0) return {};
    ns_avc::rvcCModeDecisionSet decision(0);
    ns_avc::rvcModeDecisionConfig mc;
    mc.decisionLevel = 3;
    mc.motionLevel = 3;
    mc.screenContent = 1;
    if (decision.Configure(mc) != 0) return {};
    std::vector<uint8_t> frame, buffer(size_t(kWidth / 16) * (kHeight / 16) * 512 + 4096);
    run.bits.assign(kFrames, 0);
    int skip = 0;
    for (int t = 0; t < kFrames; ++t) {
        if (skip > 0) {
            --skip;  // the controller asked to leave this frame out
            ++run.skipped;
            continue;
        }
        desktop.Frame(t, &frame);
        ns_avc::rvcEncPicture* src = nullptr;
        if (core.AcquireSourcePicture(&src) != 0) return {};
        src->CopyFromI420(frame.data());
        ns_avc::rvcCBsWriter writer(buffer.data(), uint32_t(buffer.size()), nullptr);
        ns_avc::rvcEncReconExport target;
        if (hashRecon && core.Control(ns_avc::enc_control::kExportRecon, nullptr, &target) != 0) return {};
        ns_avc::rvcEncPictureInput input;
        input.type = t == 0 ? ns_avc::rvcEncPictureType::Idr : ns_avc::rvcEncPictureType::P;
        input.picture_id = t & 0xFFFF;
        ns_avc::rvcEncPictureResult result;
        if (core.EncodePicture(input, &decision, &writer, &result) != 0) return {};
        if (ns_avc::rvcPackAnnexB(writer, &run.stream) != 0) return {};
        run.qps.push_back(result.qp);
        run.bits[size_t(t)] = int64_t(result.bytes) * 8;
        skip = result.skip_frames;
        if (hashRecon) run.reconMd5.push_back(Md5(target.i420));
    }
    return run;
}

// ffmpeg's MD5 of every decoded picture (empty when ffmpeg complained).
std::vector<std::string> FfmpegFrameMd5(const std::vector<uint8_t>& stream) {
    test_support::temp_dir dir;
    const std::string in = dir.path() + "/in.264", out = dir.path() + "/out.md5";
    test_support::write_file(in, stream);
    test_support::run_options quiet;
    quiet.capture_err = true;
    const auto r = test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-err_detect",
                                              "explode", "-xerror", "-threads", "1", "-i", in, "-fps_mode",
                                              "passthrough", "-f", "framemd5", "-pix_fmt", "yuv420p", out},
                                             quiet);
    if (r.status != 0 || !r.err.empty()) {
        ADD_FAILURE() << "ffmpeg: " << r.err;
        return {};
    }
    const std::vector<uint8_t> text = test_support::read_file(out);
    return test_support::framemd5_digests(std::string(text.begin(), text.end()));
}

}  // namespace

Result CodeDesktop(int mode, int kbits, bool check) {
    static const desktop_clip::Desktop desktop(kWidth, kHeight);
    Result r;
    const RateRun run = EncodeDesktop(desktop, mode, kbits, check);
    if (run.stream.empty()) return r;
    r.ok = true;
    r.rate = double(run.stream.size()) * 8 / (kFrames / double(kFps));
    int64_t typing = 0;
    for (int t = 90; t < 150; ++t) typing += run.bits[size_t(t)];
    r.steady = double(typing) / 2.0;
    r.first = double(run.bits[0]);
    r.skipped = run.skipped;
    if (check) {
        const std::vector<std::string> decoded = FfmpegFrameMd5(run.stream);
        EXPECT_EQ(decoded.size(), run.reconMd5.size());
        for (size_t i = 0; i < decoded.size() && i < run.reconMd5.size(); ++i)
            if (decoded[i] != run.reconMd5[i]) {
                ADD_FAILURE() << "picture " << i << " decodes differently";
                break;
            }
    }
    return r;
}

void ExpectRatesOfMode(int mode) {
    double previous = 0;
    for (const int kbits : {500, 1000, 2000}) {
        const std::string what = "mode " + std::to_string(mode) + " at " + std::to_string(kbits) + " kbit/s";
        const Result r = CodeDesktop(mode, kbits, kbits == 1000);
        ASSERT_TRUE(r.ok) << what;
        const double target = kbits * 1000.0;
        const double rest = (r.rate * kFrames / kFps - r.first) / ((kFrames - 1) / double(kFps));
        std::printf(
            "%s: %.0f bit/s over the clip, %.0f bit/s after the first picture (%.0f bits), %.0f bit/s while "
            "typing, %d frames left out\n",
            what.c_str(), r.rate, rest, r.first, r.steady, r.skipped);
        // While typing: at most 5 % above the target at 0.5 Mbit/s and 15 %
        // above it at 1 and 2; below it by at most a fifth while the first
        // picture's debt is paid back.
        EXPECT_LT(r.steady, (kbits == 500 ? 1.05 : 1.15) * target) << what;
        EXPECT_GT(r.steady, 0.8 * target) << what;
        // Over the clip: within 10 % of the target at 1 and 2 Mbit/s. At
        // 0.5 Mbit/s the first picture alone takes 1.7 s of the rate and the
        // scroll back up costs 1.6 times the rate at the QP ceiling with the
        // most frames left out (see md_screen_rate_mode1_test.cpp): at most
        // 35 % above.
        EXPECT_GT(r.rate, 0.9 * target) << what;
        EXPECT_LT(r.rate, (kbits == 500 ? 1.35 : 1.1) * target) << what;
        EXPECT_GT(r.rate, previous) << what;
        previous = r.rate;
    }
}

}  // namespace screen_rate
