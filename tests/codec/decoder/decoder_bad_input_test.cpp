// Hostile and broken macroblock syntax: each row fails with its kind, the
// sequence survives (a following clean picture decodes), and nothing outside a
// buffer is read (the sanitizer builds run these rows).
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/decoder/raw_stream_support.h"
#include "tests/support/skip_or_fail.h"

#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/decoder/decoder_result.h"
#include "codec/util/cpu_flags.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ns_avc;
using dec_test::CleanIdr;
using dec_test::RawSequence;
using dec_test::RawSlice;
using dec_test::SkippedP;
using Writer = rvcCBsWriter;

// Joins Annex B pieces in the order given. The initializer list holds copies, so a call such as
// stream = Cat({stream, unit}) is sound even though the result replaces one of its own inputs.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What one decoder run leaves to check: a result for each access unit (for each slice with slice
// input) and the number of pictures that came out.
struct Outcome {
    std::vector<uint32_t> kinds;  // low half per access unit
    int outputs = 0;
};

// Decodes a whole stream on a fresh core, so no reference picture or parameter set carries over
// from one row to the next. Only the low half of each code is kept, because the expected kinds are
// 16-bit values such as 0xFF3C.
Outcome Decode(const std::vector<uint8_t>& stream, uint32_t sliceInput = 0) {
    Outcome o;
    std::unique_ptr<rvcIDecoderCore> core(rvcCreateDecoderCore(0, 0));
    rvcDecoderCoreSettings settings;
    settings.sliceInput = sliceInput;
    const dec_test::CoreRun run =
        dec_test::RunCore(core.get(), rvcSplitAnnexB(stream.data(), stream.size()), settings);
    for (auto c : run.codes) o.kinds.push_back(rvcLowHalf(c));
    o.outputs = int(run.md5.size());
    return o;
}

struct Row {
    const char* name;
    // Used for both the parameter sets and the slice units, which must agree on the fields the
    // headers depend on.
    RawSequence seq;
    std::vector<RawSlice> before;  // decoded first (must succeed)
    RawSlice bad;
    // Expected low half of the code for the bad unit alone; the units around it must give 0.
    uint32_t kind;
};

TEST(DecoderBadInput, MacroblockSyntaxFaultsFailWithTheirKindAndTheSequenceSurvives) {
    RawSequence seq;
    // The two variants change one field each: three reference frames for the rows that ask for
    // more than one reference, and permitted gaps for the row whose frame number jumps from 0 to
    // 2.
    RawSequence three = seq;
    three.maxRefFrames = 3;
    RawSequence gaps = seq;
    gaps.gapsAllowed = true;
    auto idrWith = [](std::function<void(Writer*)> body) {
        RawSlice s;
        s.body = std::move(body);
        return s;
    };
    // Keeps the P slice header that SkippedP sets up and replaces the macroblock data, so a body
    // must begin with its own skip run.
    auto pWith = [](int frameNum, int numRef, std::function<void(Writer*)> body) {
        RawSlice s = SkippedP(frameNum, numRef);
        s.body = std::move(body);
        return s;
    };
    const std::vector<Row> rows = {
        {"I mb_type 26", seq, {}, idrWith([](Writer* w) { w->WriteUe(26); }), 0xFF3C},
        {"P mb_type 31", seq, {CleanIdr()}, pWith(1, 1, [](Writer* w) { w->WriteUe(0), w->WriteUe(31); }), 0xFF3C},
        {"sub_mb_type 4",
         seq,
         {CleanIdr()},
         pWith(1, 1,
               [](Writer* w) {
                   w->WriteUe(0), w->WriteUe(3), w->WriteUe(4), w->WriteUe(0), w->WriteUe(0), w->WriteUe(0);
               }),
         0xFF3B},
        {"ref_idx beyond the list",
         three,
         {CleanIdr(), SkippedP(1), SkippedP(2)},
         pWith(3, 3, [](Writer* w) { w->WriteUe(0), w->WriteUe(0), w->WriteUe(5); }),
         0xFF39},
        {"more references than pictures", three, {CleanIdr()}, SkippedP(1, 2), 0xFF61},
        {"reference to a gap frame", gaps, {CleanIdr()}, SkippedP(2), 0xFF4E},
        {"vertical 16x16 without a top", seq, {}, idrWith([](Writer* w) { w->WriteUe(1), w->WriteUe(0); }), 0xFF3A},
        {"vertical 4x4 without a top",
         seq,
         {},
         idrWith([](Writer* w) { w->WriteUe(0), w->PutBits(1, 0), w->PutBits(3, 0); }),
         0xFF3A},
        {"chroma mode 4", seq, {}, idrWith([](Writer* w) { w->WriteUe(3), w->WriteUe(4); }), 0xFF34},
        {"horizontal chroma without a left", seq, {}, idrWith([](Writer* w) { w->WriteUe(3), w->WriteUe(1); }), 0xFF3A},
        {"coded_block_pattern code 48",
         seq,
         {},
         idrWith([](Writer* w) {
             w->WriteUe(0);
             // A flag of 1 takes the predicted mode and adds no mode bits. Without neighbours that
             // mode is DC, which needs no samples from them, so the availability fault of the rows
             // above cannot come first.
             for (int b = 0; b < 16; ++b) w->PutBits(1, 1);
             // Chroma mode 0 is DC and also valid here. Coded block pattern codes run from 0 to
             // 47, which makes 48 the first bad one.
             w->WriteUe(0), w->WriteUe(48);
         }),
         0xFF38},
        {"mb_qp_delta 26", seq, {}, idrWith([](Writer* w) { w->WriteUe(3), w->WriteUe(0), w->WriteSe(26); }), 0xFF37},
        {"mb_qp_delta -27", seq, {}, idrWith([](Writer* w) { w->WriteUe(3), w->WriteUe(0), w->WriteSe(-27); }), 0xFF37},
        {"short I_PCM",
         seq,
         {},
         idrWith([](Writer* w) { w->WriteUe(25), w->AlignWithZeros(), w->PutBits(8, 7); }),
         0xFF3C},
        // 383 sample bytes and the stop bit's byte: exactly 3072 bits left.
        {"I_PCM with exactly 3072 bits left",
         seq,
         {},
         idrWith([](Writer* w) {
             w->WriteUe(25), w->AlignWithZeros();
             // The bits left include the byte with the stop bit: 383 * 8 + 8 = 3072. That equals
             // the size of a full macroblock (256 luma and 2 * 64 chroma bytes), yet one sample is
             // missing, so a plain "at least 3072" test would accept it.
             for (int i = 0; i < 383; ++i) w->PutBits(8, 128);
         }),
         0xFF3C},
        // 384 sample bytes are read; the slice then ends three macroblocks short.
        {"I_PCM with 3080 bits left",
         seq,
         {},
         idrWith([](Writer* w) {
             w->WriteUe(25), w->AlignWithZeros();
             for (int i = 0; i < 384; ++i) w->PutBits(8, 128);
         }),
         0xFF3E},
        {"slice running past the picture",
         seq,
         {},
         idrWith([](Writer* w) {
             // The default picture has four macroblocks, so the fifth is the first with no place
             // in it.
             for (int i = 0; i < 6; ++i) dec_test::WriteFlatIntraMb(w);
         }),
         0xFF3D},
        {"skip run past the picture", seq, {CleanIdr()}, pWith(1, 1, [](Writer* w) { w->WriteUe(9); }), 0xFF3D},
        {"P before any IDR", seq, {}, SkippedP(1), 0xFF41},
    };
    for (const Row& row : rows) {
        std::vector<uint8_t> stream = dec_test::RawParameterSets(row.seq);
        // Units go in decoding order; a P slice in this list needs the IDR before it as its
        // reference.
        for (const RawSlice& s : row.before) stream = Cat({stream, dec_test::RawSliceUnit(row.seq, s)});
        stream = Cat({stream, dec_test::RawSliceUnit(row.seq, row.bad)});
        // A clean IDR afterwards decodes: the sequence survived.
        stream = Cat({stream, dec_test::RawSliceUnit(row.seq, CleanIdr())});
        const Outcome o = Decode(stream);
        // Parameter sets give no entry of their own, so the count is the good units, the bad one
        // and the closing IDR. It has to be an ASSERT because the checks below index by these
        // positions.
        ASSERT_EQ(o.kinds.size(), row.before.size() + 2) << row.name;
        for (size_t i = 0; i < row.before.size(); ++i) EXPECT_EQ(o.kinds[i], 0u) << row.name << " unit " << i;
        EXPECT_EQ(o.kinds[row.before.size()], row.kind)
            << row.name << std::hex << ": got " << o.kinds[row.before.size()];
        EXPECT_EQ(o.kinds.back(), 0u) << row.name << ": the next IDR";
        // The failed picture must not be output. In the gap row this means two pictures: the first
        // IDR and the last.
        EXPECT_EQ(o.outputs, int(row.before.size()) + 1) << row.name;
    }
}

TEST(DecoderBadInput, OverlappingSlicesFailWhenTheSecondMeetsADecodedMacroblock) {
    RawSequence seq;
    // Slice a covers macroblocks 0 to 2 and slice b covers 1 to 3, so they share 1 and 2. Both
    // start from the same IDR header and therefore belong to one access unit.
    RawSlice a = CleanIdr();
    a.body = [](Writer* w) {
        for (int i = 0; i < 3; ++i) dec_test::WriteFlatIntraMb(w);
    };
    RawSlice b = CleanIdr();
    b.firstMb = 1;
    b.body = [](Writer* w) {
        for (int i = 0; i < 3; ++i) dec_test::WriteFlatIntraMb(w);
    };
    const std::vector<uint8_t> stream =
        Cat({dec_test::RawParameterSets(seq), dec_test::RawSliceUnit(seq, a), dec_test::RawSliceUnit(seq, b)});
    // Whole access units: the first slice runs into the second's range.
    Outcome whole = Decode(stream);
    // Both slices are handed over together, hence one code. The kind is the one a slice gets for
    // running past the picture, as the next slice's start also bounds it.
    ASSERT_EQ(whole.kinds.size(), 1u);
    EXPECT_EQ(whole.kinds[0], 0xFF3Du);
    // Slice input: the second slice finds its first macroblock decoded.
    Outcome slices = Decode(stream, 1);
    // Here each slice gets its own code. The first is valid by itself, and the overlap shows only
    // when the second starts at macroblock 1.
    ASSERT_EQ(slices.kinds.size(), 2u);
    EXPECT_EQ(slices.kinds[0], 0u);
    EXPECT_EQ(slices.kinds[1], 0xFF67u);
}

TEST(DecoderBadInput, WavefrontSlicesThatFailOrEndEarlyFinishWithoutHanging) {
    RawSequence seq;
    seq.widthMbs = 40;
    seq.heightMbs = 24;  // 640 x 384: large enough for wavefront rows
    struct Case {
        const char* name;
        // Valid macroblocks before the slice stops, out of 40 * 24 = 960. With 500 the fault falls
        // in the middle of row 12, at column 20, when earlier rows may still be in progress.
        int goodMbs;
        // Adds an mb_type of 26 after the good macroblocks; without it the slice simply ends
        // there.
        bool badTail;
        uint32_t kind;
    };
    for (const Case c : {Case{"ends early", 100, false, 0xFF3E}, Case{"fails mid-slice", 500, true, 0xFF3C},
                         Case{"fails at once", 0, true, 0xFF3C}, Case{"complete", 960, false, 0}}) {
        RawSlice idr;
        const int good = c.goodMbs;
        const bool bad = c.badTail;
        idr.body = [good, bad](Writer* w) {
            for (int i = 0; i < good; ++i) dec_test::WriteFlatIntraMb(w);
            if (bad) w->WriteUe(26);
        };
        const std::vector<uint8_t> stream = Cat({dec_test::RawParameterSets(seq), dec_test::RawSliceUnit(seq, idr),
                                                 dec_test::RawSliceUnit(seq, CleanIdr())});
        // Decode() is not used because the core must be prepared, and threads and wavefront set,
        // before the run.
        std::unique_ptr<rvcIDecoderCore> core(rvcCreateDecoderCore(0, 0));
        // The cast relies on the factory returning an rvcCDecoderCore. The core count is fixed
        // before RunCore so that the request for 4 threads does not depend on the machine running
        // the test.
        static_cast<rvcCDecoderCore*>(core.get())->threads().SetCoresForTest(8);
        rvcDecoderCoreSettings settings;
        settings.threadRequest = 4;
        settings.wavefront = 1;
        const dec_test::CoreRun run =
            dec_test::RunCore(core.get(), rvcSplitAnnexB(stream.data(), stream.size()), settings);
        // Getting here at all is the check against hanging: a row left waiting for a failed one
        // would keep RunCore from returning.
        ASSERT_EQ(run.codes.size(), 2u) << c.name;
        EXPECT_EQ(rvcLowHalf(run.codes[0]), c.kind) << c.name << std::hex << ": got " << rvcLowHalf(run.codes[0]);
        // CleanIdr codes four macroblocks whatever the sequence size, so in this picture of 960 it
        // must fail as too short, also after a complete first picture. It shows that the core
        // still answers after each case.
        EXPECT_EQ(rvcLowHalf(run.codes[1]), 0xFF3Eu) << c.name << ": the clean 4-macroblock slice is too short";
    }
}

TEST(DecoderBadInput, ParameterSetsOutOfRangeFail) {
    RawSequence big;
    big.widthMbs = 1056;  // one more than a side may have
    Outcome o = Decode(Cat({dec_test::RawParameterSets(big), dec_test::RawSliceUnit(big, CleanIdr())}));
    // The exact kind is left open; some unit must report a failure and no picture may come out.
    ASSERT_FALSE(o.kinds.empty());
    EXPECT_NE(o.kinds[0], 0u);
    EXPECT_EQ(o.outputs, 0);
    RawSequence pps256;
    // Picture parameter set ids run from 0 to 255. No slice follows, so the failure has to come
    // from the parameter sets themselves.
    pps256.ppsId = 256;
    o = Decode(Cat({dec_test::RawParameterSets(pps256)}));
    ASSERT_FALSE(o.kinds.empty());
    EXPECT_NE(o.kinds[0], 0u);
}

TEST(DecoderBadInput, VectorsFarOutsideThePictureEqualFfmpeg) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "ffmpeg missing";
    RawSequence seq;
    seq.widthMbs = 3;
    RawSlice idr;
    idr.body = [](Writer* w) {
        // Textured I_PCM macroblocks so that edge replication shows.
        for (int m = 0; m < 6; ++m) {
            w->WriteUe(25);
            w->AlignWithZeros();
            // Since 37 is odd, the pattern takes all 256 values before it repeats, and m * 91
            // shifts it for each macroblock. A fetch from a wrong place therefore gives other
            // samples.
            for (int i = 0; i < 384; ++i) w->PutBits(8, uint32_t((i * 37 + m * 91) & 255));
        }
    };
    std::vector<uint8_t> stream = Cat({dec_test::RawParameterSets(seq), dec_test::RawSliceUnit(seq, idr)});
    // Quarter-sample units: -8000 is 2000 whole samples to the left, while 16001 and 12003 leave
    // fractions of 1/4 and 3/4, so the interpolation also runs far outside. The last pair holds
    // the limits of a 16-bit vector.
    const int mvds[][2] = {{-8000, 0}, {8000, -8000}, {16001, 12003}, {-30000, 30000}, {5, -7}, {-32768, 32767}};
    int frame = 1;
    for (const auto& d : mvds) {
        RawSlice p = SkippedP(frame++ % 16);
        const int dx = d[0], dy = d[1];
        p.body = [dx, dy](Writer* w) {
            w->WriteUe(0);   // skip run
            w->WriteUe(0);   // P_L0_16x16
            w->WriteSe(dx);
            w->WriteSe(dy);
            w->WriteUe(0);   // coded_block_pattern 0
            // Macroblocks 1 to 5 get zero vectors, as each lacks a left or upper neighbour or has
            // a left one with a zero vector. Only macroblock 0 uses the tested vector.
            w->WriteUe(5);   // the rest skipped
        };
        stream = Cat({stream, dec_test::RawSliceUnit(seq, p)});
    }
    std::string err;
    const std::vector<std::string> expected = dec_test::FfmpegFrameMd5(stream, &err);
    // The IDR and six P pictures. Each P predicts from the picture before it, so one wrong picture
    // usually spoils the later ones too.
    ASSERT_EQ(expected.size(), 7u) << err;
    rvcDecoderCoreSettings settings;
    const dec_test::CoreRun run = dec_test::RunCore(stream, settings);
    ASSERT_EQ(run.md5.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.md5[i], expected[i]) << "frame " << i;
}

// Vectors that bring a block exactly to the edge of the references'
// 32-sample border (whole-sample vectors are read in place there, fractional
// ones through the edge-extended copy) and one sample beyond it, for whole
// macroblocks and for 4x4 sub-partitions; and CAVLC skip runs of 0, 2 and 3,
// one ending the slice. Every picture must equal ffmpeg's.
TEST(DecoderBadInput, VectorsAtTheBorderEdgeAndSkipRunsEqualFfmpeg) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "ffmpeg missing";
    RawSequence seq;
    seq.widthMbs = 3;  // 48 x 32
    RawSlice idr;
    idr.body = [](Writer* w) {
        for (int m = 0; m < 6; ++m) {
            w->WriteUe(25);
            w->AlignWithZeros();
            // The term (i >> 4) * 29 adds a step for each luma row of 16 samples, so vertical
            // displacement shows as well as horizontal.
            for (int i = 0; i < 384; ++i) w->PutBits(8, uint32_t((i * 53 + m * 71 + (i >> 4) * 29) & 255));
        }
    };
    std::vector<uint8_t> stream = Cat({dec_test::RawParameterSets(seq), dec_test::RawSliceUnit(seq, idr)});
    // Macroblock 0 at (0, 0), vectors in quarter samples: x0 = mv.x / 4, so
    // -128 puts the block's left edge on the border's, 256 its right edge
    // (x0 + 16 = 48 + 32), 192 its bottom edge (y0 + 16 = 32 + 32).
    const int vectors[][2] = {{-128, 0},  {-127, 0},  {-132, 0},    {0, -128},    {0, -125},   {0, -132},
                              {256, 0},   {257, 0},   {260, 0},     {0, 192},     {0, 194},    {0, 196},
                              {256, 192}, {255, 191}, {-128, -128}, {-126, -127}, {-128, 192}, {256, -128}};
    // Counts the pictures so far, the IDR being the first, and supplies frame_num modulo 16. It
    // ends at 1 + 18 * 2 + 2 = 39, the number of frames expected from ffmpeg.
    int frame = 1;
    // For example, -132 is 33 whole samples to the left, one past the border. At -127 the whole
    // part is -32 with a fraction of 1/4, and the six-tap filter starts two samples earlier, at
    // -34, also past it.
    for (const auto& v : vectors) {
        RawSlice p = SkippedP(frame++ % 16);
        const int dx = v[0], dy = v[1];
        p.body = [dx, dy](Writer* w) {
            w->WriteUe(0);  // skip run
            w->WriteUe(0);  // P_L0_16x16; the first macroblock's prediction is 0
            w->WriteSe(dx);
            w->WriteSe(dy);
            w->WriteUe(0);  // coded_block_pattern 0
            w->WriteUe(5);  // the rest skipped
        };
        stream = Cat({stream, dec_test::RawSliceUnit(seq, p)});
        // The same vector for the first 4x4 block of a P_8x8 macroblock whose
        // sub-macroblocks are all 4x4; the other blocks predict from it.
        RawSlice q = SkippedP(frame++ % 16);
        q.body = [dx, dy](Writer* w) {
            w->WriteUe(0);
            w->WriteUe(3);  // P_8x8
            for (int k = 0; k < 4; ++k) w->WriteUe(3);
            for (int b = 0; b < 16; ++b) {
                // The other 15 blocks add small differences to their prediction, -1 to 1 across
                // and -2 to 2 down, to mix whole and fractional positions. Block 5, for instance,
                // adds (1, -2).
                w->WriteSe(b == 0 ? dx : (b % 3) - 1);
                w->WriteSe(b == 0 ? dy : (b % 5) - 2);
            }
            w->WriteUe(0);
            w->WriteUe(5);
        };
        stream = Cat({stream, dec_test::RawSliceUnit(seq, q)});
    }
    // Skip runs: 2, a coded macroblock, 0, a coded macroblock, then a run of 2
    // that ends the slice; and 0, a coded macroblock, then a final run of 5.
    for (const std::vector<int>& runs : {std::vector<int>{2, 0, 2}, std::vector<int>{0, 5}}) {
        // The runs and the coded macroblocks between them must add up to the six of the picture: 2
        // + 1 + 0 + 1 + 2, and 0 + 1 + 5.
        RawSlice p = SkippedP(frame++ % 16);
        p.body = [runs](Writer* w) {
            for (size_t i = 0; i < runs.size(); ++i) {
                w->WriteUe(uint32_t(runs[i]));
                // No macroblock follows the last run; the slice ends with it.
                if (i + 1 == runs.size()) break;
                w->WriteUe(0);  // P_L0_16x16
                // Gives differences of (3, -5) for the first coded macroblock and (7, -7) for the
                // second, so the two vectors are distinct and fractional.
                w->WriteSe(int(4 * i) + 3);
                w->WriteSe(-int(2 * i) - 5);
                w->WriteUe(0);
            }
        };
        stream = Cat({stream, dec_test::RawSliceUnit(seq, p)});
    }
    std::string err;
    const std::vector<std::string> expected = dec_test::FfmpegFrameMd5(stream, &err);
    ASSERT_EQ(expected.size(), size_t(frame)) << err;
    // The same stream runs with plain code and with the machine's vector code, both against one
    // ffmpeg result, since border handling may differ between kernels.
    for (const uint32_t cpu : {0u, ns_util::rvc_cpu_flags()}) {
        rvcDecoderCoreSettings settings;
        const dec_test::CoreRun run = dec_test::RunCore(stream, settings, cpu);
        for (size_t i = 0; i < run.codes.size(); ++i) EXPECT_EQ(run.codes[i], 0) << "call " << i;
        ASSERT_EQ(run.md5.size(), expected.size()) << "cpu " << cpu;
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(run.md5[i], expected[i]) << "cpu " << cpu << " frame " << i;
    }
}

}  // namespace
