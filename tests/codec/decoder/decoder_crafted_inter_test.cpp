// Inter macroblocks x264 does not write, crafted field by field in CAVLC and
// decoded against ffmpeg: P_8x8ref0 with two references (no ref_idx_l0 is
// read, every quadrant predicts from reference 0), P_8x8, 16x8 and 8x16
// macroblocks whose partitions name different references, every sub-macroblock
// type, and inter residual on top.
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/decoder/raw_stream_support.h"
#include "tests/support/skip_or_fail.h"

#include "codec/avc/decoder/decoder_result.h"
#include "codec/util/cpu_flags.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace ns_avc;
using dec_test::RawSequence;
using dec_test::RawSlice;
using Writer = rvcCBsWriter;

void Append(std::vector<uint8_t>* out, const std::vector<uint8_t>& unit) {
    out->insert(out->end(), unit.begin(), unit.end());
}

// An I_PCM macroblock of a pattern of its own (mb_type 25, plus 5 in P slices).
void WritePcm(Writer* w, int seed, int typeOffset) {
    w->WriteUe(uint32_t(25 + typeOffset));
    w->AlignWithZeros();
    for (int i = 0; i < 384; ++i) w->PutBits(8, uint32_t((i * (31 + 2 * seed) + seed * 97 + (i >> 4) * 13) & 255));
}

// ref_idx_l0 with two references: te(v) of range 1, one inverted bit.
void WriteRef(Writer* w, int ref) { w->PutBits(1, ref == 0 ? 1 : 0); }

void WriteMvd(Writer* w, int x, int y) {
    w->WriteSe(x);
    w->WriteSe(y);
}

// coded_block_pattern (inter code numbers) with mb_qp_delta 0 and empty
// coefficient blocks, or with a few levels in the first 4x4 block of each
// coded quadrant.
void WriteInterResidual(Writer* w, bool coded) {
    if (!coded) {
        w->WriteUe(0);  // code 0: pattern 0
        return;
    }
    w->WriteUe(2);  // code 2: pattern 1 (luma quadrant 0 only)
    w->WriteSe(0);  // mb_qp_delta
    // Quadrant 0's four 4x4 blocks: the first with one trailing one (coeff_token
    // "01" for nC 0 -> TotalCoeff 1, T1s 1), its sign, total_zeros 0 ("1");
    // the other three empty (coeff_token "1").
    w->PutBits(2, 1);
    w->PutBits(1, 0);
    w->PutBits(1, 1);
    for (int b = 1; b < 4; ++b) w->PutBits(1, 1);
}

TEST(DecoderCraftedInter, PartitionsWithTwoReferencesEqualFfmpeg) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "ffmpeg missing";
    RawSequence seq;
    seq.widthMbs = 3;
    seq.heightMbs = 2;
    seq.maxRefFrames = 2;
    std::vector<uint8_t> stream = dec_test::RawParameterSets(seq);
    RawSlice idr;
    idr.body = [](Writer* w) {
        for (int m = 0; m < 6; ++m) WritePcm(w, m, 0);
    };
    Append(&stream, dec_test::RawSliceUnit(seq, idr));
    // A second reference unlike the first: I_PCM macroblocks in a P slice.
    RawSlice p1;
    p1.idr = false;
    p1.pSlice = true;
    p1.frameNum = 1;
    p1.body = [](Writer* w) {
        for (int m = 0; m < 6; ++m) {
            w->WriteUe(0);  // mb_skip_run
            WritePcm(w, 10 + m, 5);
        }
    };
    Append(&stream, dec_test::RawSliceUnit(seq, p1));
    // Two pictures over both references (list 0: the P picture, then the IDR
    // picture), the second with residual.
    for (int frame = 2; frame < 4; ++frame) {
        const bool coded = frame == 3;
        RawSlice p;
        p.idr = false;
        p.pSlice = true;
        p.frameNum = frame;
        p.numRefActive = 2;
        p.body = [coded](Writer* w) {
            // P_8x8ref0: sub-macroblock types 0 to 3, no ref_idx_l0.
            w->WriteUe(0);
            w->WriteUe(4);
            for (int t = 0; t < 4; ++t) w->WriteUe(uint32_t(t));
            const int mvds[9][2] = {{5, -3}, {-9, 6}, {2, 2}, {13, -1}, {-4, 7}, {1, -2}, {-6, 3}, {0, 9}, {7, 0}};
            for (const auto& d : mvds) WriteMvd(w, d[0], d[1]);
            WriteInterResidual(w, coded);
            // P_8x8 over 8x8 sub-macroblocks, references 1, 0, 1, 0.
            w->WriteUe(0);
            w->WriteUe(3);
            for (int t = 0; t < 4; ++t) w->WriteUe(0);
            for (int q = 0; q < 4; ++q) WriteRef(w, (q + 1) % 2);
            for (int q = 0; q < 4; ++q) WriteMvd(w, 3 * q - 4, 5 - 2 * q);
            WriteInterResidual(w, coded);
            // P_L0_L0_16x8, references 1 and 0.
            w->WriteUe(0);
            w->WriteUe(1);
            WriteRef(w, 1);
            WriteRef(w, 0);
            WriteMvd(w, -11, 4);
            WriteMvd(w, 6, -8);
            WriteInterResidual(w, coded);
            // P_L0_L0_8x16, references 0 and 1.
            w->WriteUe(0);
            w->WriteUe(2);
            WriteRef(w, 0);
            WriteRef(w, 1);
            WriteMvd(w, 9, 9);
            WriteMvd(w, -3, -14);
            WriteInterResidual(w, coded);
            w->WriteUe(2);  // the last two skipped
        };
        Append(&stream, dec_test::RawSliceUnit(seq, p));
    }
    std::string err;
    const std::vector<std::string> expected = dec_test::FfmpegFrameMd5(stream, &err);
    ASSERT_EQ(expected.size(), 4u) << err;
    for (const uint32_t cpu : {0u, ns_util::rvc_cpu_flags()}) {
        rvcDecoderCoreSettings settings;
        const dec_test::CoreRun run = dec_test::RunCore(stream, settings, cpu);
        for (size_t i = 0; i < run.codes.size(); ++i)
            EXPECT_EQ(run.codes[i], 0) << "cpu " << cpu << " call " << i << std::hex << ": "
                                       << rvcLowHalf(run.codes[i]);
        ASSERT_EQ(run.md5.size(), expected.size()) << "cpu " << cpu;
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(run.md5[i], expected[i]) << "cpu " << cpu << " frame " << i;
    }
}

}  // namespace
