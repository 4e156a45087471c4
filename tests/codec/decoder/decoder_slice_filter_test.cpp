// The deblocking of pictures whose slices decode on several threads, which
// runs behind the slice jobs: on one thread and on four, with the plain core
// and the screen-content core (the transcoder's decoder), every frame must
// carry ffmpeg's per-frame MD5. Slices that start mid-row, one-macroblock
// slices, and slices whose headers were rewritten to mix
// disable_deblocking_filter_idc 0, 1 and 2 with their own offsets (x264
// writes one setting for every slice).
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/decoder/raw_stream_support.h"
#include "tests/support/skip_or_fail.h"

#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/decoder/decoder_result.h"
#include "codec/base/slice_header.h"
#include "codec/util/cpu_flags.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace ns_avc;

struct Row {
    const char* name;
    std::string lavfi;
    int frames;
    std::vector<std::string> x264;
    bool mixedFilter;  // rewrite each slice's deblocking settings
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const std::vector<std::string> kCavlc = {"--no-cabac", "--weightp", "0"};
const std::string kCif = "testsrc2=size=352x288:rate=25";
const std::string kCifNoise = "testsrc2=size=352x288:rate=25,noise=alls=30:allf=t";

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Row> Rows() {
    return {
        {"slices5_mid_row", kCif, 6, With(kCavlc, {"--slices", "5"}), false},
        {"slices4_noise_partitions", kCifNoise, 5, With(kCavlc, {"--slices", "4", "--partitions", "all"}), false},
        {"one_mb_slices", "testsrc2=size=176x144:rate=25", 4, With(kCavlc, {"--slice-max-mbs", "1"}), false},
        {"slice_max_mbs_29", kCifNoise, 5, With(kCavlc, {"--slice-max-mbs", "29"}), false},
        {"mixed_filter_slices6", kCif, 8, With(kCavlc, {"--slices", "6", "--deblock", "1:-1"}), true},
        {"mixed_filter_half_rows", kCifNoise, 5, With(kCavlc, {"--slice-max-mbs", "11"}), true},
        {"mixed_filter_one_mb", "mandelbrot=size=96x64:rate=25", 4, With(kCavlc, {"--slice-max-mbs", "1"}), true},
    };
}

// The stream with slice k of each picture set to idc {2, 0, 2, 1}[k % 4] and
// offsets that change from slice to slice; the slice data is copied.
std::vector<uint8_t> MixFilterSettings(const std::vector<uint8_t>& stream) {
    const auto units = rvcSplitAnnexB(stream.data(), stream.size());
    rvcCParamSetStore store;
    std::shared_ptr<rvcCSpsParser> sps;
    std::shared_ptr<rvcCPpsParser> pps;
    std::vector<uint8_t> out;
    int slice = 0;
    for (const auto& u : units) {
        const int type = u[0] & 31;
        if (type == 7 && (sps = dec_test::ParseSps(u))) store.StoreSps(sps->seq_parameter_set_id, sps);
        if (type == 8 && (pps = dec_test::ParsePps(u, &store))) store.StorePps(pps->pic_parameter_set_id, pps);
        std::vector<uint8_t> packed;
        if ((type == 1 || type == 5) && sps && pps && pps->deblocking_filter_control_present_flag) {
            rvcCBsReader r;
            r.Attach(u.data(), int32_t(u.size()));
            rvcCNalHdrParser nh;
            if (nh.Process(&r) != 0) return {};
            rvcCSliceHdrParser parsed(0, &store);
            parsed.CopyHeader(nh);
            if (parsed.Process(&r) != 0) return {};
            if (parsed.first_mb_in_slice == 0) slice = 0;
            rvcCSliceHdrWriter h;
            static_cast<rvcCSliceNalHeader&>(h) = parsed;
            h.sps = sps.get();
            h.pps = pps.get();
            static const int kIdc[4] = {2, 0, 2, 1};
            h.disable_deblocking_filter_idc = kIdc[slice % 4];
            h.slice_alpha_c0_offset_div2 = slice % 5 - 2;
            h.slice_beta_offset_div2 = 3 - slice % 7;
            ++slice;
            packed = dec_test::PackNal(u[0], [&](rvcCBsWriter* w) {
                h.Process(w);
                dec_test::CopyTail(&r, u, w);
            });
        } else if (type == 1 || type == 5) {
            return {};
        } else {
            packed = dec_test::Repack(u);
        }
        out.insert(out.end(), packed.begin(), packed.end());
    }
    return out;
}

class DecoderSliceFilter : public ::testing::TestWithParam<Row> {};

TEST_P(DecoderSliceFilter, OneAndFourThreadsEqualFfmpeg) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    const Row& row = GetParam();
    std::string err;
    std::vector<uint8_t> stream = dec_test::MakeStream(row.lavfi, row.frames, row.x264, &err);
    ASSERT_FALSE(stream.empty()) << err;
    if (row.mixedFilter) {
        stream = MixFilterSettings(stream);
        ASSERT_FALSE(stream.empty()) << "rewrite failed";
    }
    const std::vector<std::string> expected = dec_test::FfmpegFrameMd5(stream, &err);
    ASSERT_EQ(expected.size(), size_t(row.frames)) << err;
    const auto units = rvcSplitAnnexB(stream.data(), stream.size());
    for (const int32_t codecId : {0x00, 0x01}) {
        for (const uint32_t threads : {1u, 4u}) {
            const std::string mode = "core " + std::to_string(codecId) + ", threads " + std::to_string(threads);
            std::unique_ptr<rvcIDecoderCore> core(rvcCreateDecoderCore(codecId, ns_util::rvc_cpu_flags()));
            auto* plain = dynamic_cast<rvcCDecoderCore*>(core.get());
            ASSERT_NE(plain, nullptr) << mode;
            rvcDecoderCoreSettings settings;
            settings.threadRequest = threads;
            const dec_test::CoreRun run = dec_test::RunCore(core.get(), units, settings);
            for (size_t i = 0; i < run.codes.size(); ++i)
                EXPECT_EQ(run.codes[i], 0) << mode << ": call " << i << " low half " << std::hex
                                           << rvcLowHalf(run.codes[i]);
            ASSERT_EQ(run.md5.size(), expected.size()) << mode;
            for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.md5[i], expected[i]) << mode << ": frame " << i;
            // Every picture has several slices: on four threads the last one
            // was filtered behind its jobs, on one after them.
            EXPECT_EQ(plain->filteredBehindJobs(), plain->threadsForJob() > 1) << mode;
            if (threads == 4) {
                EXPECT_GT(plain->threadsForJob(), 1) << mode;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(X264, DecoderSliceFilter, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
