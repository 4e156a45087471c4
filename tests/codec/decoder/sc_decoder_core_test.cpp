// The screen-content decoder core: plain streams decode as with the plain
// core; any I picture starts a sequence; the content-change measure; controls.
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/decoder/raw_stream_support.h"
#include "tests/support/skip_or_fail.h"

#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/decoder/decoder_result.h"
#include "codec/avc/decoder/sc_decoder_core.h"
#include "codec/avc/reconstruction.h"
#include "codec/avc/text_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ns_avc;
using Units = std::vector<std::vector<uint8_t>>;

// Controls refuse a null argument with this exact code, so it is compared as a whole value,
// whereas decode failures are matched by their low half through Low.
constexpr ns_util::rvcResult kInvalid = static_cast<ns_util::rvcResult>(0xFFFFFFC0);

// Decode failures are matched on the low half alone, which is why the expected values in these
// tests are 16-bit numbers such as 0xFF41.
uint32_t Low(ns_util::rvcResult r) { return rvcLowHalf(r); }

// A core fed one access unit (as a list of Annex B units) per call.
struct Fed {
    // The result of Decode, unaltered. md5 stays empty when the call failed or put out no picture,
    // so two empty strings would compare equal; check code first.
    ns_util::rvcResult code = 0;
    std::string md5;
};

// Feeds a core and keeps what a test wants after the picture has gone back to the core. core_ is
// declared last, so it is destroyed before the settings object whose address it was given.
class Core {
public:
    explicit Core(int32_t codecId) : core_(rvcCreateDecoderCore(codecId, 0)) {
        // The factory may yield null; the constructor tolerates that so that a test can assert on
        // get() instead of crashing here.
        if (core_) core_->SetOutputInfo(&settings);
    }
    Fed Feed(const std::vector<uint8_t>& annexB) {
        const Units units = rvcSplitAnnexB(annexB.data(), annexB.size());
        // The units are held in a named variable until Decode has returned, so descriptors that
        // point into their bytes stay valid during the call.
        rvcCNalDescSet set(units);
        ns_util::rvcVppPicDesc frame;
        Fed out;
        out.code = core_->Decode(set.descs(), set.count(), &frame);
        // A successful call may still put out no picture, which shows as a null first plane. The
        // digest and the luma copy must be taken before ReleasePicture, because the descriptor
        // holds pointers to the samples and not the samples themselves.
        if (!ns_util::rvcFailed(out.code) && frame.plane[0]) {
            out.md5 = dec_test::PictureMd5(frame);
            last = frame;
            Copy(frame);
            core_->ReleasePicture();
        }
        return out;
    }
    // The last output picture's luma rows (cropped width).
    std::vector<uint8_t> lastY;
    // Kept past ReleasePicture, so read its sizes but not its plane pointers; lastY holds the
    // samples that outlive the picture.
    ns_util::rvcVppPicDesc last;
    rvcIDecoderCore* get() { return core_.get(); }
    rvcCDecoderCore* base() { return static_cast<rvcCDecoderCore*>(core_.get()); }
    rvcDecoderCoreSettings settings;

private:
    void Copy(const ns_util::rvcVppPicDesc& f) {
        lastY.clear();
        for (int32_t y = 0; y < f.cropHeight; ++y) {
            // The crop offset applies in both directions, and the row offset is computed in 64
            // bits. The rows are packed without stride padding, so a 32x32 picture gives 1024
            // bytes.
            const uint8_t* row = f.plane[0] + int64_t(y + f.cropY) * f.stride[0] + f.cropX;
            lastY.insert(lastY.end(), row, row + f.cropWidth);
        }
    }
    std::unique_ptr<rvcIDecoderCore> core_;
};

// Takes the first buffer by value, so the caller's copy is unchanged and the same parameter sets
// can be put in front of several slices.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 2x2-macroblock I slice of flat Intra16x16 macroblocks.
dec_test::RawSlice FlatI(bool idr, int frameNum) {
    dec_test::RawSlice s;
    s.idr = idr;
    s.frameNum = frameNum;
    // The body must write as many macroblocks as the picture holds: four for the default 2 x 2
    // sequence. A test with another size has to replace it.
    s.body = [](rvcCBsWriter* w) {
        for (int i = 0; i < 4; ++i) dec_test::WriteFlatIntraMb(w);
    };
    return s;
}

// A P slice that skips all four macroblocks.
dec_test::RawSlice SkipP(int frameNum) {
    dec_test::RawSlice s;
    s.idr = false;
    s.pSlice = true;
    s.frameNum = frameNum;
    // A single mb_skip_run of 4 covers the whole 2 x 2 picture, so no macroblock syntax follows.
    s.body = [](rvcCBsWriter* w) { w->WriteUe(4); };
    return s;
}

// This is a macro because GoogleTest's skip and fatal failure return from the function they are
// written in; inside a helper function they would leave the test body running.
#define SKIP_WITHOUT_TOOLS() \
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing"

// Two comparisons in a chain: the plain core must match ffmpeg's picture digests, and the
// screen-content core must match the plain core. A failure of the first points at shared decoding,
// of the second alone at the screen-content core.
TEST(ScDecoderCore, PlainStreamsDecodeAsWithThePlainCore) {
    SKIP_WITHOUT_TOOLS();
    struct Row {
        const char* lavfi;
        std::vector<std::string> args;
        uint32_t threads;
        uint32_t sliceInput;
    };
    // The rows vary what could make the two cores part ways: intra period, slices with several
    // references and threads, one macroblock per slice, and size. 34x18 is not a multiple of 16,
    // so it is coded as 3 x 2 macroblocks (48x32) and cropped.
    const std::vector<Row> rows = {
        {"testsrc2=size=64x48:rate=25", {"--keyint", "4"}, 1, 0},
        {"mandelbrot=size=96x64:rate=25", {"--slices", "4", "--ref", "3"}, 4, 0},
        {"testsrc2=size=34x18:rate=25", {"--slice-max-mbs", "1", "--intra-refresh"}, 1, 1},
        {"testsrc2=size=1280x720:rate=25", {}, 4, 0},  // qualifies for wavefront rows with the plain core
    };
    for (const Row& row : rows) {
        // Every stream is CAVLC without weighted P prediction; the row's own options are appended
        // to these.
        std::vector<std::string> args = {"--no-cabac", "--weightp", "0"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        std::string err;
        const std::vector<uint8_t> stream = dec_test::MakeStream(row.lavfi, 6, args, &err);
        ASSERT_FALSE(stream.empty()) << err;
        const std::vector<std::string> oracle = dec_test::FfmpegFrameMd5(stream, &err);
        // The count is asserted before the digests are compared, so a failed ffmpeg run is
        // reported with its error text and not as a picture mismatch.
        ASSERT_EQ(oracle.size(), 6u) << err;
        const Units units = rvcSplitAnnexB(stream.data(), stream.size());
        rvcDecoderCoreSettings settings;
        settings.threadRequest = row.threads;
        settings.sliceInput = row.sliceInput;
        settings.wavefront = 1;
        std::unique_ptr<rvcIDecoderCore> plain(rvcCreateDecoderCore(0x00, 0));
        std::unique_ptr<rvcIDecoderCore> sc(rvcCreateDecoderCore(0x01, 0));
        ASSERT_TRUE(plain && sc);
        // Both cores are given the same processor count before they run, so that threading does
        // not depend on the machine the test runs on.
        static_cast<rvcCDecoderCore*>(plain.get())->threads().SetCoresForTest(8);
        static_cast<rvcCDecoderCore*>(sc.get())->threads().SetCoresForTest(8);
        const dec_test::CoreRun a = dec_test::RunCore(plain.get(), units, settings);
        const dec_test::CoreRun b = dec_test::RunCore(sc.get(), units, settings);
        EXPECT_EQ(a.md5, oracle) << row.lavfi;
        EXPECT_EQ(b.md5, a.md5) << row.lavfi;
        EXPECT_EQ(b.outputAt, a.outputAt) << row.lavfi;
    }
}

// Runs the same stream with the same settings through both cores. The plain core must report
// wavefront decoding as active, which proves that the stream qualifies; without that, the 0
// expected from the screen-content core would show nothing.
TEST(ScDecoderCore, NeverDecodesInWavefrontRows) {
    SKIP_WITHOUT_TOOLS();
    std::string err;
    const std::vector<uint8_t> stream =
        dec_test::MakeStream("testsrc2=size=1280x720:rate=25", 2, {"--no-cabac", "--weightp", "0"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    const Units units = rvcSplitAnnexB(stream.data(), stream.size());
    for (int32_t id : {0x00, 0x01}) {
        std::unique_ptr<rvcIDecoderCore> core(rvcCreateDecoderCore(id, 0));
        static_cast<rvcCDecoderCore*>(core.get())->threads().SetCoresForTest(8);
        rvcDecoderCoreSettings settings;
        settings.threadRequest = 4;
        settings.wavefront = 1;
        core->SetOutputInfo(&settings);
        // One access unit is enough, because the flag is read right after the first picture.
        const auto aus = rvcGroupAccessUnits(units);
        rvcCNalDescSet set(aus[0]);
        ns_util::rvcVppPicDesc frame;
        ASSERT_EQ(core->Decode(set.descs(), set.count(), &frame), 0);
        // The core reports back through the settings object it was handed, so the test reads the
        // flag from its own local variable.
        EXPECT_EQ(settings.wavefrontActive, id == 0 ? 1 : 0) << "codec id " << id;
    }
}

TEST(ScDecoderCore, AnyIPictureStartsASequence) {
    dec_test::RawSequence seq;
    const std::vector<uint8_t> sets = dec_test::RawParameterSets(seq);
    // A stream that starts with a non-IDR I picture, frame_num 5.
    const std::vector<uint8_t> first = Cat(sets, dec_test::RawSliceUnit(seq, FlatI(false, 5)));
    const std::vector<uint8_t> next = dec_test::RawSliceUnit(seq, SkipP(6));
    {
        Core plain(0x00);
        EXPECT_EQ(Low(plain.Feed(first).code), 0xFF41u) << "the plain core needs an IDR";
    }
    Core sc(0x01);
    const Fed a = sc.Feed(first);
    ASSERT_EQ(a.code, 0);
    // The first macroblock has no neighbours and is predicted as 128, the middle of the 8-bit
    // range. Each later one averages neighbours that are all 128, and without residual all 1024
    // luma samples stay 128.
    EXPECT_EQ(sc.lastY, std::vector<uint8_t>(32 * 32, 128)) << "flat DC prediction without neighbours";
    const Fed b = sc.Feed(next);
    ASSERT_EQ(b.code, 0);
    EXPECT_EQ(b.md5, a.md5);

    // A larger sequence from a non-IDR I picture: rebuilt without an IDR.
    dec_test::RawSequence big = seq;
    // The larger sequence keeps SPS id 0, so its parameter sets take the place of the earlier
    // ones. 3 x 2 macroblocks need six in the slice body and give a width of 48 samples.
    big.widthMbs = 3;
    dec_test::RawSlice wide = FlatI(false, 9);
    wide.body = [](rvcCBsWriter* w) {
        for (int i = 0; i < 6; ++i) dec_test::WriteFlatIntraMb(w);
    };
    const Fed c = sc.Feed(Cat(dec_test::RawParameterSets(big), dec_test::RawSliceUnit(big, wide)));
    ASSERT_EQ(c.code, 0);
    EXPECT_EQ(sc.last.cropWidth, 48);
    // A P picture still needs the active sequence's size.
    EXPECT_EQ(Low(sc.Feed(Cat(sets, next)).code), 0xFF41u);
}

TEST(ScDecoderCore, TheIdrWaitDoesNotApply) {
    dec_test::RawSequence seq;
    const std::vector<uint8_t> sets = dec_test::RawParameterSets(seq);
    for (int32_t id : {0x00, 0x01}) {
        Core core(id);
        int32_t on = 1;
        // The wait is switched on before anything is fed, so that it covers the very first
        // picture.
        ASSERT_EQ(core.get()->Control(decctl::wait_for_idr, &on, nullptr), 0);
        const Fed p = core.Feed(Cat(sets, dec_test::RawSliceUnit(seq, SkipP(1))));
        if (id == 0) {
            EXPECT_EQ(Low(p.code), 0xFF80u);
        } else {
            EXPECT_TRUE(ns_util::rvcFailed(p.code));
            EXPECT_NE(Low(p.code), 0xFF80u) << "fails only for want of a sequence";
        }
        const Fed i = core.Feed(dec_test::RawSliceUnit(seq, FlatI(false, 0)));
        if (id == 0)
            EXPECT_EQ(Low(i.code), 0xFF80u);
        else
            EXPECT_EQ(i.code, 0) << "a non-IDR I picture starts the sequence";
    }
}

// The rows mark the edges of two limits. A count of 100 is enough in a large picture (100 of 8160
// is about 1.2%), and a share of 5% is enough in a small one: 15 of 300 and 1 of 20 pass, 14 of
// 300 does not. A count of zero is no change even with a single macroblock.
TEST(ScDecoderCore, ContentChangeThresholds) {
    struct Row {
        uint32_t sc, mbs, expected;
    };
    const Row rows[] = {
        {99, 8160, 0}, {100, 8160, 1}, {15, 300, 1}, {14, 300, 0}, {0, 1, 0}, {1, 20, 1},
    };
    for (const Row& r : rows) EXPECT_EQ(rvcContentChange(r.sc, r.mbs), r.expected) << r.sc << " of " << r.mbs;
}

TEST(ScDecoderCore, ControlsReportContentChangeAndMissingObjects) {
    dec_test::RawSequence seq;
    Core sc(0x01);
    ASSERT_EQ(sc.Feed(Cat(dec_test::RawParameterSets(seq), dec_test::RawSliceUnit(seq, FlatI(true, 0)))).code, 0);
    // The starting values differ from the expected results, so an untouched word cannot pass: the
    // first must go from 0 to 12288 >> 11 = 6, the second from 77 to 0.
    uint32_t words[2] = {0, 77};
    ASSERT_EQ(sc.get()->Control(decctl::memory_estimate, words, nullptr), 0);
    EXPECT_EQ(words[0], (1u + 3u) * 4u * 768u >> 11);
    EXPECT_EQ(words[1], 0u) << "plain macroblocks carry no screen-content flag";
    ns_util::rvcDecodedPictureInfo info;
    // Set to a non-null value first, so that the null found afterwards must have been written by
    // the control.
    info.pointer = &info;
    ASSERT_EQ(sc.get()->Control(decctl::side_info, &info, nullptr), 0);
    EXPECT_EQ(info.pointer, nullptr);
    EXPECT_EQ(sc.get()->Control(decctl::memory_estimate, nullptr, nullptr), kInvalid);
    EXPECT_EQ(sc.get()->Control(decctl::side_info, nullptr, nullptr), kInvalid);
    // These cores are asked before anything has been fed, so the collector must exist from
    // creation on.
    for (int32_t id : {0x00, 0x01, 0x20, 0x21}) {
        Core core(id);
        ASSERT_NE(core.get(), nullptr);
        // Every core keeps a statistics collector and a hint holder; the hint
        // record exists only once a sequence runs with its export on.
        void* out = nullptr;
        EXPECT_EQ(core.get()->Control(decctl::picture_stats, nullptr, &out), 0);
        EXPECT_NE(out, nullptr);
        // Preset to a non-null address, since a control that left the output alone would otherwise
        // look the same as one that reports no record.
        out = &core;
        EXPECT_EQ(core.get()->Control(decctl::transcode_info, nullptr, &out), 0);
        EXPECT_EQ(out, nullptr);
        for (int32_t control : {decctl::picture_stats, decctl::transcode_info})
            EXPECT_EQ(core.get()->Control(control, nullptr, nullptr), kInvalid) << std::hex << control;
    }
}

// ------------------------------------------------------------------ macroblocks

// 384 samples of a macroblock: a luma pattern with structure in both
// directions and distinct chroma planes.
std::vector<uint8_t> PatternMb() {
    // Luma comes first (0 to 255), then the two chroma planes at 256 and 320. Luma rises by 11 per
    // column and 3 per row, from 16 up to 16 + 165 + 45 = 226, so nothing wraps and a copy that is
    // off by one sample in either direction shows.
    std::vector<uint8_t> m(384);
    for (int i = 0; i < 256; ++i) m[size_t(i)] = uint8_t(16 + (i % 16) * 11 + (i / 16) * 3);
    for (int i = 0; i < 64; ++i) m[size_t(256 + i)] = uint8_t(40 + 2 * i), m[size_t(320 + i)] = uint8_t(200 - i);
    return m;
}

void WritePcm(rvcCBsWriter* w, const std::vector<uint8_t>& samples) {
    w->WriteUe(25);
    while (!w->ByteAligned()) w->PutBits(1, 0);
    for (uint8_t v : samples) w->PutBits(8, v);
}

// A block copy (mb_type 26, block-copy flag): copy-skip, or a vector
// difference in whole samples and no residual.
void WriteBlockCopy(rvcCBsWriter* w, bool skip, int dx = 0, int dy = 0) {
    w->WriteUe(26);
    // The flag that tells a block copy from a text macroblock. Callers need scLevel 2, because at
    // level 1 this element is not in the stream.
    w->WriteUe(1);
    w->WriteUe(skip ? 1 : 0);
    if (skip) return;
    // The difference is in whole samples while vectors are kept in quarter samples, so a
    // difference of -16 moves the vector by -64.
    w->WriteSe(dx);
    w->WriteSe(dy);
    w->WriteUe(0);  // coded_block_pattern 0
}

// The planes of the last output picture, macroblock by macroblock.
struct Planes {
    // In raster order: the macroblock in column mx of row my is at my * widthMbs + mx.
    std::vector<std::vector<uint8_t>> mbs;  // 384 samples each, as PatternMb
};

// Copies the samples out, so it has to run before ReleasePicture, but the result may be used after
// it. Crop offsets are not applied, which suits the whole-macroblock pictures used here.
Planes Split(const ns_util::rvcVppPicDesc& f, int widthMbs, int heightMbs) {
    Planes p;
    for (int my = 0; my < heightMbs; ++my)
        for (int mx = 0; mx < widthMbs; ++mx) {
            std::vector<uint8_t> m;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) m.push_back(f.plane[0][int64_t(16 * my + y) * f.stride[0] + 16 * mx + x]);
            for (int c = 1; c < 3; ++c)
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) m.push_back(f.plane[c][int64_t(8 * my + y) * f.stride[c] + 8 * mx + x]);
            p.mbs.push_back(std::move(m));
        }
    return p;
}

TEST(ScMacroblocks, BlockCopiesAndCopySkipsReproduceTheirSource) {
    dec_test::RawSequence seq;
    seq.widthMbs = 3;
    seq.heightMbs = 2;
    seq.scLevel = 2;
    const std::vector<uint8_t> pattern = PatternMb();
    dec_test::RawSlice i;
    // A slice QP other than 0, so that the zeros expected in the QP array cannot come from the
    // slice header.
    i.qp = 30;
    i.body = [&](rvcCBsWriter* w) {
        // The only macroblock that carries samples. Macroblock 1 copies 0, 2 copies 1, and the
        // second row copies the one above each, so every source is complete before it is read, and
        // an error in one copy shows in those that follow.
        WritePcm(w, pattern);
        WriteBlockCopy(w, false, -16, 0);  // from the left: (-64, 0) in quarter samples
        WriteBlockCopy(w, true);           // predicted from the left: (-64, 0) again
        // In quarter samples the predictor (-64, 0) plus 4 * (16, -16) gives (0, -64), which is
        // the macroblock straight above.
        WriteBlockCopy(w, false, 16, -16); // predictor (-64, 0) from the top-right: (0, -64)
        WriteBlockCopy(w, true);           // (0, -64) from the left
        WriteBlockCopy(w, false, 0, 0);    // (0, -64) from the left, no difference
    };
    std::unique_ptr<rvcIDecoderCore> core(rvcCreateDecoderCore(0x01, 0));
    rvcDecoderCoreSettings settings;
    core->SetOutputInfo(&settings);
    const std::vector<uint8_t> au = Cat(dec_test::RawParameterSets(seq), dec_test::RawSliceUnit(seq, i));
    Units units = rvcSplitAnnexB(au.data(), au.size());
    rvcCNalDescSet set(units);
    ns_util::rvcVppPicDesc frame;
    ASSERT_EQ(core->Decode(set.descs(), set.count(), &frame), 0);
    // The samples are copied and the QP array is checked while the picture is still held; it is
    // released only after that.
    const Planes planes = Split(frame, 3, 2);
    for (int m = 0; m < 6; ++m) EXPECT_EQ(planes.mbs[size_t(m)], pattern) << "macroblock " << m;
    const uint8_t* qps = nullptr;
    ASSERT_EQ(core->Control(decctl::qp_array, nullptr, &qps), 0);
    EXPECT_EQ(std::vector<uint8_t>(qps, qps + 6), std::vector<uint8_t>(6, 0)) << "exact copies and I_PCM keep QP 0";
    core->ReleasePicture();

    // A P picture: macroblock 0 copies macroblock 1 of the I picture
    // (aligned vector (64, 0)), macroblock 1 macroblock 2 (the same vector,
    // predicted), macroblock 2 the same vector, which leaves the picture;
    // the second row is skipped (zero vectors).
    dec_test::RawSlice p;
    p.idr = false;
    p.pSlice = true;
    p.frameNum = 1;
    p.qp = 30;
    p.body = [](rvcCBsWriter* w) {
        for (int m = 0; m < 3; ++m) {
            w->WriteUe(0);               // mb_skip_run
            w->WriteUe(0);               // P_L0_16x16
            // Macroblock 0 has no neighbours, so its predictor is zero and the difference of 64 is
            // the whole vector. For the next two only the left neighbour is available, so they
            // take over its (64, 0) with a zero difference.
            w->WriteSe(m == 0 ? 64 : 0);  // mvd
            w->WriteSe(0);
            w->WriteUe(0);  // coded_block_pattern 0
        }
        // These vectors are zero although the row above moves by (64, 0): a skipped macroblock
        // without a left neighbour gets a zero vector, and so does one whose left neighbour has a
        // zero vector on reference 0.
        w->WriteUe(3);  // the second row skipped
    };
    const std::vector<uint8_t> pu = dec_test::RawSliceUnit(seq, p);
    Units punits = rvcSplitAnnexB(pu.data(), pu.size());
    rvcCNalDescSet pset(punits);
    ASSERT_EQ(core->Decode(pset.descs(), pset.count(), &frame), 0);
    rvcCYuvPicture* ref = nullptr;
    ASSERT_EQ(core->Control(decctl::first_reference, nullptr, &ref), 0);
    ASSERT_TRUE(ref && ref->side && ref->side->mbMap);
    // The I_PCM macroblock has entry 0, because it is a source and not a copy; the five block
    // copies have 1.
    EXPECT_EQ(std::vector<uint32_t>(ref->side->mbMap, ref->side->mbMap + 6), (std::vector<uint32_t>{0, 1, 1, 1, 1, 1}))
        << "the I picture's exact copies";
    ASSERT_EQ(core->Control(decctl::qp_array, nullptr, &qps), 0);
    // Macroblock 2 starts at column 32, so a shift of 16 samples reads from column 48, just past
    // the 48-sample picture. It is no exact copy and keeps the slice QP of 30.
    EXPECT_EQ(std::vector<uint8_t>(qps, qps + 6), (std::vector<uint8_t>{0, 0, 30, 0, 0, 0}));
    const Planes pp = Split(frame, 3, 2);
    // Macroblock 2 is left out because its prediction comes from beyond the right edge, where the
    // last column is repeated instead of the pattern.
    for (int m : {0, 1, 3, 4, 5}) EXPECT_EQ(pp.mbs[size_t(m)], pattern) << "P macroblock " << m;
    core->ReleasePicture();
}

// The type limit depends on the core and not on the SPS: the plain core refuses 26 although the
// sequence declares level 2, and the screen-content core refuses 27, the first value past its own
// type.
TEST(ScMacroblocks, ScreenContentTypesAreRefusedByThePlainCoreAndBoundedInTheScreenContentCore) {
    dec_test::RawSequence seq;
    seq.scLevel = 2;
    struct Row {
        int32_t codecId;
        uint32_t type;
        uint32_t expectedLow;  // 0: decodes
    };
    const Row rows[] = {{0x00, 26, 0xFF3C}, {0x01, 27, 0xFF3C}};
    for (const Row& r : rows) {
        dec_test::RawSlice s = FlatI(true, 0);
        s.body = [&](rvcCBsWriter* w) {
            w->WriteUe(r.type);
            // Eight more codes of three bits each follow the type, so the reader still has data
            // and the failure comes from the type itself.
            for (int k = 0; k < 8; ++k) w->WriteUe(1);
        };
        Core core(r.codecId);
        EXPECT_EQ(Low(core.Feed(Cat(dec_test::RawParameterSets(seq), dec_test::RawSliceUnit(seq, s))).code), r.expectedLow)
            << "codec id " << r.codecId << " mb_type " << r.type;
    }
}

// Two text macroblocks (the second predicting from the first one's state)
// among I_PCM neighbours, written by the codec's text writer from a source
// picture; the decoded picture equals the source. The two are neighbours
// (4 and 5), or an I_PCM macroblock lies between them (3 and 5): the second
// still predicts from the last text macroblock the decoder met.
TEST(ScMacroblocks, TextMacroblocksReproduceTheirSource) {
    for (const int firstText : {4, 3})
        for (int level : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "text macroblocks " << firstText << " and 5");
            dec_test::RawSequence seq;
            seq.widthMbs = 3;
            seq.heightMbs = 2;
            seq.scLevel = level;
            // The source picture: luma stride 48, chroma stride 24.
            std::vector<uint8_t> y(48 * 32), cb(24 * 16), cr(24 * 16);
            // Each plane of the source holds just two values, because the text macroblocks are
            // written with a palette of two and must come back exactly.
            for (int yy = 0; yy < 32; ++yy)
                for (int x = 0; x < 48; ++x) y[size_t(48 * yy + x)] = uint8_t((x * 7 + yy * 3) % 5 == 0 ? 30 : 220);
            for (int yy = 0; yy < 16; ++yy)
                for (int x = 0; x < 24; ++x) {
                    cb[size_t(24 * yy + x)] = uint8_t((x + yy) % 3 == 0 ? 90 : 160);
                    cr[size_t(24 * yy + x)] = uint8_t((x * yy) % 4 == 1 ? 10 : 250);
                }
            // Serves twice: as the I_PCM payload while writing and as the expected samples of
            // every macroblock, text ones included. Macroblock 5, for example, starts at luma
            // column 32, row 16 and at chroma column 16, row 8.
            auto pcmOf = [&](int mb) {
                const int mx = mb % 3, my = mb / 3;
                std::vector<uint8_t> m;
                for (int r = 0; r < 16; ++r)
                    for (int x = 0; x < 16; ++x) m.push_back(y[size_t(48 * (16 * my + r) + 16 * mx + x)]);
                for (const auto* plane : {&cb, &cr})
                    for (int r = 0; r < 8; ++r)
                        for (int x = 0; x < 8; ++x) m.push_back((*plane)[size_t(24 * (8 * my + r) + 8 * mx + x)]);
                return m;
            };
            // Must list the values used for each source plane above; change them together.
            const uint8_t twoColours[3][2] = {{30, 220}, {90, 160}, {10, 250}};
            dec_test::RawSlice i;
            i.body = [&](rvcCBsWriter* w) {
                for (int mb = 0; mb < firstText; ++mb) WritePcm(w, pcmOf(mb));
                // One writer serves all text macroblocks of the slice and shares the bit writer
                // with the I_PCM macroblocks, so the calls must follow macroblock order.
                rvcCEncTextWriterCavlc text(w);
                text.lumaStride = 48;
                // Row 0 belongs to the first text macroblock and row 1 to macroblock 5. They are
                // declared outside the loop because macroblock 5 is written against row 0 of an
                // earlier pass.
                rvcTextWritePlaneRecord records[2][3];
                const rvcTextWritePlaneRecord none[3];
                for (int mb = firstText; mb < 6; ++mb) {
                    if (mb == 4 && firstText == 3) {
                        // Writes no text record, so row 0 still describes macroblock 3 when
                        // macroblock 5 refers to it.
                        WritePcm(w, pcmOf(mb));
                        continue;
                    }
                    w->WriteUe(26);
                    // The block-copy flag exists only above level 1. Writing it at level 1 would
                    // shift all the bits that follow.
                    if (level > 1) w->WriteUe(0);  // no block copy
                    // Depends on the real left neighbour, not on the record used for prediction:
                    // with text at 3 and 5, macroblock 4 is I_PCM and this is false although row 0
                    // is still the predictor. The macroblocks above are I_PCM in both layouts.
                    text.leftIsText = mb == 5 && firstText == 4;
                    text.topIsText = 0;
                    const int mx = mb % 3, my = mb / 3;
                    // For macroblock 5 the luma offset is 48 * 16 + 32 = 800 and the chroma offset
                    // is 24 * 8 + 16 = 208.
                    const uint8_t* src[3] = {&y[size_t(48 * 16 * my + 16 * mx)], &cb[size_t(24 * 8 * my + 8 * mx)],
                                             &cr[size_t(24 * 8 * my + 8 * mx)]};
                    for (int plane = 0; plane < 3; ++plane) {
                        rvcTextWritePlaneRecord& rec = records[mb == 5 ? 1 : 0][plane];
                        rec.paletteSize = 2;
                        rec.twoColours[0] = twoColours[plane][0];
                        rec.twoColours[1] = twoColours[plane][1];
                        // The first text macroblock has no predecessor and gets an untouched
                        // record. Planes go out in the order luma, then the two chroma planes,
                        // each against the same plane of the earlier macroblock.
                        text.WriteTextPlane(&rec, mb == 5 ? &records[0][plane] : &none[plane], src[plane], plane);
                    }
                }
            };
            std::unique_ptr<rvcIDecoderCore> core(rvcCreateDecoderCore(0x01, 0));
            rvcDecoderCoreSettings settings;
            core->SetOutputInfo(&settings);
            const std::vector<uint8_t> au = Cat(dec_test::RawParameterSets(seq), dec_test::RawSliceUnit(seq, i));
            Units units = rvcSplitAnnexB(au.data(), au.size());
            rvcCNalDescSet set(units);
            ns_util::rvcVppPicDesc frame;
            ASSERT_EQ(core->Decode(set.descs(), set.count(), &frame), 0) << "level " << level;
            const Planes planes = Split(frame, 3, 2);
            for (int m = 0; m < 6; ++m)
                EXPECT_EQ(planes.mbs[size_t(m)], pcmOf(m)) << "level " << level << " macroblock " << m;
            const uint8_t* qps = nullptr;
            ASSERT_EQ(core->Control(decctl::qp_array, nullptr, &qps), 0);
            EXPECT_EQ(qps[firstText], 0) << "text macroblocks are not filtered";
            EXPECT_EQ(qps[5], 0);
            core->ReleasePicture();
            // Parse only: the text macroblocks decode into the core's two-row
            // sample ring, and the statistics equal the full decode's.
            std::unique_ptr<rvcIDecoderCore> parse(rvcCreateDecoderCore(0x21, 0));
            ASSERT_TRUE(parse);
            parse->SetOutputInfo(&settings);
            rvcCNalDescSet again(units);
            ASSERT_EQ(parse->Decode(again.descs(), again.count(), &frame), 0) << "parse only, level " << level;
            // The full decode's core is still alive at this point, so its average can be compared
            // with that of the parse-only core.
            EXPECT_EQ(static_cast<rvcCDecoderCore*>(parse.get())->averageQp(),
                      static_cast<rvcCDecoderCore*>(core.get())->averageQp());
            parse->ReleasePicture();
        }
}

// The analysis record of a screen-content core carries the luma plane
// record of the latest text macroblock: the uniform-line fields the writer
// was given (rows or columns, which lines, one shared colour) come back at
// bytes 2030..2043; a macroblock decoded before any text macroblock reads
// the zeroed state.
TEST(ScMacroblocks, AnalysisRecordsCarryTheLatestTextState) {
    // Each mask marks two lines: rows 0 and 1, columns 1 and 2, and rows 0 and 15. The first
    // marked line is therefore 0, 1 and 0, and the last case has lines that are not adjacent.
    const struct {
        uint8_t mode;
        uint16_t mask;
    } cases[] = {{0, 0x0003}, {1, 0x0006}, {0, 0x8001}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " mask " << c.mask);
        dec_test::RawSequence seq;
        seq.widthMbs = 2;
        seq.heightMbs = 1;
        seq.scLevel = 1;
        // Macroblock 0 is I_PCM, macroblock 1 a text macroblock whose marked
        // lines (rows for mode 0, columns for mode 1) are 30 and whose other
        // samples are 30 or 220.
        auto lumaAt = [&](int x, int y) -> uint8_t {
            const int line = c.mode == 0 ? y : x;
            if (c.mask & (1u << line)) return 30;
            // 5x + 3y modulo 4 takes all four values along any row and any column, so each
            // unmarked line has both colours. The mask thus names exactly the lines that are
            // uniform.
            return (x * 5 + y * 3) % 4 == 0 ? 30 : 220;
        };
        std::vector<uint8_t> pcm, text;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) pcm.push_back(uint8_t(16 * y + x)), text.push_back(lumaAt(x, y));
        for (int p = 0; p < 2; ++p)
            for (int k = 0; k < 64; ++k) pcm.push_back(uint8_t(100 + k)), text.push_back(uint8_t(k % 3 ? 90 : 160));
        dec_test::RawSlice i;
        i.body = [&](rvcCBsWriter* w) {
            WritePcm(w, pcm);
            w->WriteUe(26);
            rvcCEncTextWriterCavlc writer(w);
            writer.lumaStride = 32;
            writer.leftIsText = 0;
            writer.topIsText = 0;
            rvcTextWritePlaneRecord records[3];
            const rvcTextWritePlaneRecord none[3];
            rvcTextWritePlaneRecord& luma = records[0];
            // The writer is told about the uniform lines and does not have to find them, so these
            // fields must agree with lumaAt. For mask 0x0006 the count is 2 and the first line is
            // 1.
            luma.lineMode = c.mode;
            luma.lineMask = c.mask;
            luma.lineCount = uint8_t(__builtin_popcount(c.mask));
            luma.firstLine = uint8_t(__builtin_ctz(c.mask));
            luma.flatLines = 1;
            luma.oneColour = 1;
            // Indexed by line number. Only the first marked line gets a value, since oneColour
            // says that the other marked lines share it; 30 is then entry 0 of the one-entry
            // colour list.
            luma.lineValues[luma.firstLine] = 30;
            luma.lineColourCount = 1;
            luma.lineColourPos[30] = 0;
            const uint8_t colours[3][2] = {{30, 220}, {90, 160}, {90, 160}};
            for (int p = 0; p < 3; ++p) {
                records[p].paletteSize = 2;
                records[p].twoColours[0] = colours[p][0];
                records[p].twoColours[1] = colours[p][1];
            }
            const uint8_t* src[3] = {text.data(), text.data() + 256, text.data() + 320};
            // The writer reads the source with the picture's strides: lay it out so.
            std::vector<uint8_t> yPlane(32 * 16), cPlane[2] = {std::vector<uint8_t>(16 * 8), std::vector<uint8_t>(16 * 8)};
            for (int y = 0; y < 16; ++y) std::copy_n(src[0] + 16 * y, 16, &yPlane[size_t(32 * y)]);
            for (int p = 0; p < 2; ++p)
                for (int y = 0; y < 8; ++y) std::copy_n(src[1 + p] + 8 * y, 8, &cPlane[p][size_t(16 * y)]);
            const uint8_t* laid[3] = {yPlane.data(), cPlane[0].data(), cPlane[1].data()};
            // There is no earlier text macroblock in the slice, so each plane is written against
            // an untouched record.
            for (int p = 0; p < 3; ++p) writer.WriteTextPlane(&records[p], &none[p], laid[p], p);
        };
        std::unique_ptr<rvcIDecoderCore> core(rvcCreateDecoderCore(0x01, 0));
        rvcDecoderCoreSettings settings;
        core->SetOutputInfo(&settings);
        int32_t on = 1;
        // Switched on before Decode, because the analysis records read below are gathered for the
        // picture as it is decoded.
        ASSERT_EQ(core->Control(decctl::collector_enable, &on, nullptr), 0);
        const std::vector<uint8_t> au = Cat(dec_test::RawParameterSets(seq), dec_test::RawSliceUnit(seq, i));
        Units units = rvcSplitAnnexB(au.data(), au.size());
        rvcCNalDescSet set(units);
        ns_util::rvcVppPicDesc frame;
        ASSERT_EQ(core->Decode(set.descs(), set.count(), &frame), 0);
        const Planes planes = Split(frame, 2, 1);
        EXPECT_EQ(planes.mbs[0], pcm);
        // The samples are checked before the record fields: if the record did not fit the source,
        // the text would already differ here.
        EXPECT_EQ(planes.mbs[1], text) << "the writer's record describes its source";
        rvcDecPictureStats* st = nullptr;
        ASSERT_EQ(core->Control(decctl::picture_stats, nullptr, &st), 0);
        ASSERT_NE(st, nullptr);
        ASSERT_NE(st->analysis, nullptr);
        const uint8_t zeros[14] = {};
        EXPECT_EQ(std::memcmp(st->analysis[0].textFields, zeros, 14), 0) << "no text macroblock yet";
        const uint8_t* t = st->analysis[1].textFields;
        EXPECT_EQ(st->analysis[1].kind, mbkind::kScText);
        uint16_t mask = 0;
        uint32_t count = 0;
        // The mask and the count span several bytes of a byte array, so they are copied out
        // instead of being read through a cast pointer.
        std::memcpy(&mask, t + 2, 2);
        std::memcpy(&count, t + 6, 4);
        EXPECT_EQ(t[0], c.mode);
        EXPECT_EQ(mask, c.mask);
        EXPECT_EQ(count, uint32_t(__builtin_popcount(c.mask)));
        EXPECT_EQ(t[10], __builtin_ctz(c.mask));  // first line
        EXPECT_EQ(t[11], 0);                      // not shared with the neighbour
        EXPECT_EQ(t[12], 1);                      // flat lines
        EXPECT_EQ(t[13], 1);                      // one colour
        core->ReleasePicture();
    }
}

// An inter macroblock with the screen-content residual: one level in the
// first 4x4 block, reconstructed with the screen-content scaling (the
// reconstruction's own screen-content operation is the oracle), no
// transform-size flag read (also where the PPS allows the 8x8 transform),
// and QP 0 for the deblocking filter.
TEST(ScMacroblocks, ScreenContentResidualOfAnInterMacroblock) {
    // The slice data is the same in both passes. If the core read a transform-size flag when the
    // PPS allows 8x8, the residual would be parsed one bit late and the samples would differ.
    for (const bool transform8x8 : {false, true}) {
        SCOPED_TRACE(transform8x8 ? "8x8 transform allowed" : "4x4 transform only");
        dec_test::RawSequence seq;
        seq.widthMbs = 1;
        seq.heightMbs = 1;
        seq.scLevel = 2;
        seq.transform8x8 = transform8x8;
        const std::vector<uint8_t> pattern = PatternMb();
        dec_test::RawSlice i;
        i.body = [&](rvcCBsWriter* w) { WritePcm(w, pattern); };
        dec_test::RawSlice p;
        p.idr = false;
        p.pSlice = true;
        p.frameNum = 1;
        p.qp = 28;
        p.body = [](rvcCBsWriter* w) {
            w->WriteUe(0);  // mb_skip_run
            w->WriteUe(0);  // P_L0_16x16
            w->WriteSe(0);  // mvd
            w->WriteSe(0);
            // coded_block_pattern is written as a mapped code number: for inter macroblocks number
            // 2 stands for pattern 1, which is luma quadrant 0.
            w->WriteUe(2);     // coded_block_pattern: luma quadrant 0 only
            w->WriteUe(1);     // screen-content residual
            w->WriteSe(0);     // mb_qp_delta
            // With no coded neighbours, 01 means one coefficient that is a trailing one. The sign
            // bit 0 makes it +1, and the bit 1 after it says that no zeros come before it.
            w->PutBits(2, 1);  // block 0: one trailing +1 ...
            w->PutBits(1, 0);
            w->PutBits(1, 1);                              // ... at scan position 0
            for (int b = 1; b < 4; ++b) w->PutBits(1, 1);  // blocks 1-3: no coefficients
        };
        std::unique_ptr<rvcIDecoderCore> core(rvcCreateDecoderCore(0x01, 0));
        rvcDecoderCoreSettings settings;
        core->SetOutputInfo(&settings);
        ns_util::rvcVppPicDesc frame;
        const std::vector<std::vector<uint8_t>> aus = {
            Cat(dec_test::RawParameterSets(seq), dec_test::RawSliceUnit(seq, i)), dec_test::RawSliceUnit(seq, p)};
        for (size_t k = 0; k < aus.size(); ++k) {
            Units units = rvcSplitAnnexB(aus[k].data(), aus[k].size());
            rvcCNalDescSet set(units);
            ASSERT_EQ(core->Decode(set.descs(), set.count(), &frame), 0) << "access unit " << k;
            // The P picture is not released here, because its samples and QP array are compared
            // after the loop.
            if (k == 0) core->ReleasePicture();
        }
        // The oracle: the prediction (the reference's samples) through the
        // screen-content luma reconstruction with the same level.
        alignas(32) int16_t levels[17 * 16] = {};
        rvcCoeffBlock luma[17], chroma[10];
        alignas(32) int16_t chromaLevels[10 * 16] = {};
        // Each block has its own 16 levels in the flat array, so levels[0] below is the first scan
        // position of block 0, the same +1 that the stream carries.
        for (int k = 0; k < 17; ++k) luma[k].coeffs = levels + 16 * k;
        for (int k = 0; k < 10; ++k) chroma[k].coeffs = chromaLevels + 16 * k;
        levels[0] = 1;
        luma[0].numCoeffs = 1;
        std::unique_ptr<rvcCReconstruction> recon(rvcCReconstruction::Create(0, 1, 0, 0, luma, chroma));
        ASSERT_TRUE(recon);
        uint8_t expected[256];
        // The vector is zero, so the I_PCM pattern itself is the prediction. QP 28 is the slice QP
        // with a zero mb_qp_delta, and the last argument is the same pattern 1 as in the stream.
        recon->ScReconLumaByCbp(expected, 16, pattern.data(), 16, 28, 1);
        const std::vector<uint8_t> want(expected, expected + 256);
        // Without this check, a level that scaled to nothing would let a decoder that ignored the
        // residual pass.
        EXPECT_NE(want, std::vector<uint8_t>(pattern.begin(), pattern.begin() + 256)) << "the level changes samples";
        const Planes planes = Split(frame, 1, 1);
        EXPECT_EQ(std::vector<uint8_t>(planes.mbs[0].begin(), planes.mbs[0].begin() + 256), want);
        EXPECT_EQ(std::vector<uint8_t>(planes.mbs[0].begin() + 256, planes.mbs[0].end()),
                  std::vector<uint8_t>(pattern.begin() + 256, pattern.end()))
            << "chroma is the prediction";
        const uint8_t* qps = nullptr;
        ASSERT_EQ(core->Control(decctl::qp_array, nullptr, &qps), 0);
        // The residual was scaled with QP 28, yet the array must hold 0: the QP kept for
        // deblocking is not the one used for reconstruction.
        EXPECT_EQ(qps[0], 0);
        core->ReleasePicture();
    }
}

// Block copies whose source overlaps the macroblock being written (zero or
// small vectors) or lies outside the picture decode without touching memory
// twice in one copy or outside the picture (sanitizer builds check).
TEST(ScMacroblocks, OverlappingAndOutsideBlockCopiesStayInsideThePicture) {
    dec_test::RawSequence seq;
    seq.widthMbs = 2;
    seq.heightMbs = 1;
    seq.scLevel = 2;
    dec_test::RawSlice i;
    i.body = [](rvcCBsWriter* w) {
        WriteBlockCopy(w, true);             // zero vector: onto itself
        // The macroblock starts at column 16, so its source covers columns 13 to 28 and rows 1 to
        // 16. That takes in the left neighbour, the macroblock itself and one row below the 16-row
        // picture.
        WriteBlockCopy(w, false, -3, 1);     // overlapping its left neighbour and itself
    };
    Core core(0x01);
    // Only the result code is checked, as these sources have no meaningful samples to compare
    // with.
    EXPECT_EQ(core.Feed(Cat(dec_test::RawParameterSets(seq), dec_test::RawSliceUnit(seq, i))).code, 0);
    dec_test::RawSlice far = i;
    far.body = [](rvcCBsWriter* w) {
        // The source lies far to the left of and below the 32x16 picture. The copy-skip after it
        // takes over the same vector, so the predicted path meets an outside source too.
        WriteBlockCopy(w, false, -3000, 2000);
        WriteBlockCopy(w, true);
    };
    // Goes to the same core without parameter sets, which relies on those sent with the first
    // picture.
    EXPECT_EQ(core.Feed(dec_test::RawSliceUnit(seq, far)).code, 0);
}

}  // namespace
