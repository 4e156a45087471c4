// CABAC context coverage: a handful of x264 CABAC streams, decoded equal to
// ffmpeg frame by frame, together read a bin with every context the decoder
// can use (I and P slices, frame macroblocks, 4:2:0). A context of that
// range that no stream reaches would be a context whose initialisation and
// selection no real stream has checked.
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/support/skip_or_fail.h"

#include "codec/avc/cabac_contexts.h"
#include "codec/avc/mb_syntax_reader.h"
#include "codec/util/cpu_flags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Stream {
    const char* name;
    std::string lavfi;
    int frames;
    std::vector<std::string> x264;
};

// The contexts the decoder's syntax can reach: the SI prefix (0-2), B
// slices (24-39), field decoding (70-72, 277-398, 436-459) and the
// terminating bin (276) are outside it.
bool Reachable(int ctx) {
    return (ctx >= 3 && ctx <= 23) || (ctx >= 40 && ctx <= 69) || (ctx >= 73 && ctx <= 275) ||
           (ctx >= 399 && ctx <= 435);
}

// Installs the marks for the life of the object.
class UseMarks {
public:
    UseMarks() {
        for (auto& m : marks_) m.store(0);
        ns_avc::rvcSetCabacContextUseMarks(marks_);
    }
    ~UseMarks() { ns_avc::rvcSetCabacContextUseMarks(nullptr); }
    bool Used(int ctx) const { return marks_[ctx].load() != 0; }

private:
    std::atomic<uint8_t> marks_[ns_avc::kCabacContexts];
};

TEST(DecoderCabacContexts, EveryReachableContextIsReadByARealStream) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    const std::string noise = "testsrc2=size=352x288:rate=25,noise=alls=60:allf=t+u";
    const std::vector<Stream> streams = {
        // Low QP: long significance maps, large levels (EG0 suffixes), all
        // level contexts; I16x16 with chroma; several references.
        {"noise_qp10_ref4", noise, 6, {"--qp", "10", "--ref", "4", "--partitions", "all"}},
        // Every partition size and sub-macroblock type, large vectors.
        {"moving_partitions_all", "mandelbrot=size=352x288:rate=25", 8,
         {"--partitions", "all", "--ref", "3", "--no-8x8dct", "--crf", "20"}},
        // Adaptive quantisation: mb_qp_delta of both signs and sizes.
        {"aq_crf", "testsrc2=size=352x288:rate=25,noise=alls=20:allf=t", 8, {"--aq-mode", "2", "--aq-strength", "2"}},
        // The 8x8 transform, intra and inter.
        {"dct8x8_qp20", noise, 6, {"--8x8dct", "--qp", "20"}},
        // Intra 16x16 only, at a QP low enough for long runs of large AC levels.
        {"i16x16_qp4", noise, 3, {"--partitions", "none", "--no-8x8dct", "--qp", "4"}},
        // High QP: sparse blocks, skipped macroblocks next to coded ones.
        {"qp40", "testsrc2=size=352x288:rate=25", 8, {"--qp", "40"}},
    };
    UseMarks marks;
    for (const Stream& s : streams) {
        std::string err;
        const std::vector<uint8_t> stream = dec_test::MakeStream(s.lavfi, s.frames, s.x264, &err);
        ASSERT_FALSE(stream.empty()) << s.name << ": " << err;
        const std::vector<std::string> expected = dec_test::FfmpegFrameMd5(stream, &err);
        ASSERT_EQ(expected.size(), size_t(s.frames)) << s.name << ": " << err;
        const dec_test::CoreRun run = dec_test::RunCore(stream, {}, ns_util::rvc_cpu_flags());
        for (size_t i = 0; i < run.codes.size(); ++i) EXPECT_EQ(run.codes[i], 0) << s.name << ": call " << i;
        ASSERT_EQ(run.md5.size(), expected.size()) << s.name;
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.md5[i], expected[i]) << s.name << ": frame " << i;
    }
    std::string missing;
    for (int ctx = 0; ctx < ns_avc::kCabacContexts; ++ctx) {
        if (Reachable(ctx) && !marks.Used(ctx)) missing += " " + std::to_string(ctx);
        // Nothing outside the range may be read either.
        if (!Reachable(ctx)) {
            EXPECT_FALSE(marks.Used(ctx)) << "ctxIdx " << ctx << " read";
        }
    }
    EXPECT_TRUE(missing.empty()) << "contexts no stream read:" << missing;
}

}  // namespace
