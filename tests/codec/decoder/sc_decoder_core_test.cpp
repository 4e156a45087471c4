// The screen-content decoder core: plain streams decode as with the plain
// core; any I picture starts a sequence; the content-change measure; controls.
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/decoder/raw_stream_support.h"

#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/decoder/decoder_result.h"
#include "codec/avc/decoder/sc_decoder_core.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ns_avc;
using Units = std::vector<std::vector<uint8_t>>;

constexpr ns_util::rvcResult kInvalid = static_cast<ns_util::rvcResult>(0xFFFFFFC0);
constexpr ns_util::rvcResult kNotAvailable = static_cast<ns_util::rvcResult>(0xFFFFFFF8);

uint32_t Low(ns_util::rvcResult r) { return rvcLowHalf(r); }

// A core fed one access unit (as a list of Annex B units) per call.
struct Fed {
    ns_util::rvcResult code = 0;
    std::string md5;
};

class Core {
public:
    explicit Core(int32_t codecId) : core_(rvcCreateDecoderCore(codecId, 0)) {
        if (core_) core_->SetOutputInfo(&settings);
    }
    Fed Feed(const std::vector<uint8_t>& annexB) {
        const Units units = rvcSplitAnnexB(annexB.data(), annexB.size());
        rvcCNalDescSet set(units);
        ns_util::rvcVppPicDesc frame;
        Fed out;
        out.code = core_->Decode(set.descs(), set.count(), &frame);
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
    ns_util::rvcVppPicDesc last;
    rvcIDecoderCore* get() { return core_.get(); }
    rvcCDecoderCore* base() { return static_cast<rvcCDecoderCore*>(core_.get()); }
    rvcDecoderCoreSettings settings;

private:
    void Copy(const ns_util::rvcVppPicDesc& f) {
        lastY.clear();
        for (int32_t y = 0; y < f.crop_h; ++y) {
            const uint8_t* row = f.plane[0] + int64_t(y + f.crop_y) * f.stride[0] + f.crop_x;
            lastY.insert(lastY.end(), row, row + f.crop_w);
        }
    }
    std::unique_ptr<rvcIDecoderCore> core_;
};

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 2x2-macroblock I slice of flat Intra16x16 macroblocks.
dec_test::RawSlice FlatI(bool idr, int frameNum) {
    dec_test::RawSlice s;
    s.idr = idr;
    s.frameNum = frameNum;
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
    s.body = [](rvcCBsWriter* w) { w->WriteUe(4); };
    return s;
}

#define SKIP_WITHOUT_TOOLS() \
    if (!dec_test::ToolsPresent()) GTEST_SKIP() << "x264 or ffmpeg missing"

TEST(ScDecoderCore, PlainStreamsDecodeAsWithThePlainCore) {
    SKIP_WITHOUT_TOOLS();
    struct Row {
        const char* lavfi;
        std::vector<std::string> args;
        uint32_t threads;
        uint32_t sliceInput;
    };
    const std::vector<Row> rows = {
        {"testsrc2=size=64x48:rate=25", {"--keyint", "4"}, 1, 0},
        {"mandelbrot=size=96x64:rate=25", {"--slices", "4", "--ref", "3"}, 4, 0},
        {"testsrc2=size=34x18:rate=25", {"--slice-max-mbs", "1", "--intra-refresh"}, 1, 1},
        {"testsrc2=size=1280x720:rate=25", {}, 4, 0},  // qualifies for wavefront rows with the plain core
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {"--no-cabac", "--weightp", "0"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        std::string err;
        const std::vector<uint8_t> stream = dec_test::MakeStream(row.lavfi, 6, args, &err);
        ASSERT_FALSE(stream.empty()) << err;
        const std::vector<std::string> oracle = dec_test::FfmpegFrameMd5(stream, &err);
        ASSERT_EQ(oracle.size(), 6u) << err;
        const Units units = rvcSplitAnnexB(stream.data(), stream.size());
        rvcDecoderCoreSettings settings;
        settings.threadRequest = row.threads;
        settings.sliceInput = row.sliceInput;
        settings.wavefront = 1;
        std::unique_ptr<rvcIDecoderCore> plain(rvcCreateDecoderCore(0x00, 0));
        std::unique_ptr<rvcIDecoderCore> sc(rvcCreateDecoderCore(0x01, 0));
        ASSERT_TRUE(plain && sc);
        static_cast<rvcCDecoderCore*>(plain.get())->threads().SetCoresForTest(8);
        static_cast<rvcCDecoderCore*>(sc.get())->threads().SetCoresForTest(8);
        const dec_test::CoreRun a = dec_test::RunCore(plain.get(), units, settings);
        const dec_test::CoreRun b = dec_test::RunCore(sc.get(), units, settings);
        EXPECT_EQ(a.md5, oracle) << row.lavfi;
        EXPECT_EQ(b.md5, a.md5) << row.lavfi;
        EXPECT_EQ(b.outputAt, a.outputAt) << row.lavfi;
    }
}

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
        const auto aus = rvcGroupAccessUnits(units);
        rvcCNalDescSet set(aus[0]);
        ns_util::rvcVppPicDesc frame;
        ASSERT_EQ(core->Decode(set.descs(), set.count(), &frame), 0);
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
    EXPECT_EQ(sc.lastY, std::vector<uint8_t>(32 * 32, 128)) << "flat DC prediction without neighbours";
    const Fed b = sc.Feed(next);
    ASSERT_EQ(b.code, 0);
    EXPECT_EQ(b.md5, a.md5);

    // A larger sequence from a non-IDR I picture: rebuilt without an IDR.
    dec_test::RawSequence big = seq;
    big.widthMbs = 3;
    dec_test::RawSlice wide = FlatI(false, 9);
    wide.body = [](rvcCBsWriter* w) {
        for (int i = 0; i < 6; ++i) dec_test::WriteFlatIntraMb(w);
    };
    const Fed c = sc.Feed(Cat(dec_test::RawParameterSets(big), dec_test::RawSliceUnit(big, wide)));
    ASSERT_EQ(c.code, 0);
    EXPECT_EQ(sc.last.crop_w, 48);
    // A P picture still needs the active sequence's size.
    EXPECT_EQ(Low(sc.Feed(Cat(sets, next)).code), 0xFF41u);
}

TEST(ScDecoderCore, TheIdrWaitDoesNotApply) {
    dec_test::RawSequence seq;
    const std::vector<uint8_t> sets = dec_test::RawParameterSets(seq);
    for (int32_t id : {0x00, 0x01}) {
        Core core(id);
        int32_t on = 1;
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
    uint32_t words[2] = {0, 77};
    ASSERT_EQ(sc.get()->Control(decctl::memory_estimate, words, nullptr), 0);
    EXPECT_EQ(words[0], (1u + 3u) * 4u * 768u >> 11);
    EXPECT_EQ(words[1], 0u) << "plain macroblocks carry no screen-content flag";
    ns_util::rvcDecodedPictureInfo info;
    info.pointer = &info;
    ASSERT_EQ(sc.get()->Control(decctl::side_info, &info, nullptr), 0);
    EXPECT_EQ(info.pointer, nullptr);
    EXPECT_EQ(sc.get()->Control(decctl::memory_estimate, nullptr, nullptr), kInvalid);
    EXPECT_EQ(sc.get()->Control(decctl::side_info, nullptr, nullptr), kInvalid);
    for (int32_t id : {0x00, 0x01, 0x20, 0x21}) {
        Core core(id);
        ASSERT_NE(core.get(), nullptr);
        void* out = &core;
        for (int32_t control : {decctl::picture_stats, decctl::transcode_info}) {
            EXPECT_EQ(core.get()->Control(control, nullptr, &out), kNotAvailable) << std::hex << control;
            EXPECT_EQ(core.get()->Control(control, nullptr, nullptr), kInvalid) << std::hex << control;
        }
    }
}

// ------------------------------------------------------------------ macroblocks

// 384 samples of a macroblock: a luma pattern with structure in both
// directions and distinct chroma planes.
std::vector<uint8_t> PatternMb() {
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
    w->WriteUe(1);
    w->WriteUe(skip ? 1 : 0);
    if (skip) return;
    w->WriteSe(dx);
    w->WriteSe(dy);
    w->WriteUe(0);  // coded_block_pattern 0
}

// The planes of the last output picture, macroblock by macroblock.
struct Planes {
    std::vector<std::vector<uint8_t>> mbs;  // 384 samples each, as PatternMb
};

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
    i.qp = 30;
    i.body = [&](rvcCBsWriter* w) {
        WritePcm(w, pattern);
        WriteBlockCopy(w, false, -16, 0);  // from the left: (-64, 0) in quarter samples
        WriteBlockCopy(w, true);           // predicted from the left: (-64, 0) again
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
            w->WriteSe(m == 0 ? 64 : 0);  // mvd
            w->WriteSe(0);
            w->WriteUe(0);  // coded_block_pattern 0
        }
        w->WriteUe(3);  // the second row skipped
    };
    const std::vector<uint8_t> pu = dec_test::RawSliceUnit(seq, p);
    Units punits = rvcSplitAnnexB(pu.data(), pu.size());
    rvcCNalDescSet pset(punits);
    ASSERT_EQ(core->Decode(pset.descs(), pset.count(), &frame), 0);
    rvcCYuvPicture* ref = nullptr;
    ASSERT_EQ(core->Control(decctl::first_reference, nullptr, &ref), 0);
    ASSERT_TRUE(ref && ref->side && ref->side->mbMap);
    EXPECT_EQ(std::vector<uint32_t>(ref->side->mbMap, ref->side->mbMap + 6), (std::vector<uint32_t>{0, 1, 1, 1, 1, 1}))
        << "the I picture's exact copies";
    ASSERT_EQ(core->Control(decctl::qp_array, nullptr, &qps), 0);
    EXPECT_EQ(std::vector<uint8_t>(qps, qps + 6), (std::vector<uint8_t>{0, 0, 30, 0, 0, 0}));
    const Planes pp = Split(frame, 3, 2);
    for (int m : {0, 1, 3, 4, 5}) EXPECT_EQ(pp.mbs[size_t(m)], pattern) << "P macroblock " << m;
    core->ReleasePicture();
}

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
            for (int k = 0; k < 8; ++k) w->WriteUe(1);
        };
        Core core(r.codecId);
        EXPECT_EQ(Low(core.Feed(Cat(dec_test::RawParameterSets(seq), dec_test::RawSliceUnit(seq, s))).code), r.expectedLow)
            << "codec id " << r.codecId << " mb_type " << r.type;
    }
}

}  // namespace
