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

}  // namespace
