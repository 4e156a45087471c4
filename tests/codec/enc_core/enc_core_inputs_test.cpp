// Bad configurations, decisions and buffers: each is refused with its code,
// nothing is written past the output buffer, and the core codes a good
// stream after the next Configure or IDR.
#include <gtest/gtest.h>

#include <random>

#include "codec/enc_analysis/video_rate_ctrl.h"
#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_nal_output.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

namespace err = ns_avc::enc_core_error;
using enc_test::PictureScript;
using ns_avc::rvcEncPictureType;
using ns_avc::rvcMbChoice;
using ns_avc::rvcMbDecisionRecord;

// 48x32 samples make 3x2 macroblocks, so a full script for one picture holds six decision records.
// Tests below rely on this size, both for that count and for vectors that point outside the
// picture.
ns_avc::rvcEncStreamConfig Config() { return enc_test::StreamConfig(48, 32, 77, 40, 1, 20); }

// The content depends on t alone because the seed is fixed, so pictures with the same t are
// identical in all tests. An empty decisions vector gives the picture no scripted macroblocks.
PictureScript Picture(rvcEncPictureType type, int t, std::vector<rvcMbDecisionRecord> decisions = {}) {
    PictureScript p;
    p.type = type;
    p.frame = enc_test::MakeFrame(48, 32, t, 17);
    p.decisions = std::move(decisions);
    return p;
}

// Starting with an IDR picture makes the check independent of whatever references the core held
// before, and the P picture then proves that prediction works again. An ASSERT failing in here
// leaves this helper but not the calling test.
void ExpectGoodStreamAfter(ns_avc::rvcCEncoderCore* core) {
    enc_test::Coded coded;
    ASSERT_EQ(enc_test::EncodeSequence(core, {Picture(rvcEncPictureType::Idr, 0), Picture(rvcEncPictureType::P, 1)}, 48,
                                       32, &coded),
              0);
    // Matching pictures are not enough: ffmpeg can conceal damage and still deliver frames, so its
    // error text must be empty as well.
    std::string e;
    EXPECT_EQ(enc_test::DecodeWithFfmpeg(coded.stream, &e), coded.recon);
    EXPECT_TRUE(e.empty()) << e;
}

// Each row spoils one valid setup through a captureless lambda, which converts to a plain function
// pointer. The slice count has its own pointer because Configure takes it as a separate argument.
TEST(EncoderCoreInputs, BadConfigurationsAreRefusedAndTheNextConfigureWorks) {
    struct Case {
        const char* what;
        void (*change)(ns_avc::rvcEncStreamConfig*, int32_t*);
        ns_util::rvcResult code;
    } cases[] = {
        {"width 40", [](ns_avc::rvcEncStreamConfig* c, int32_t*) { c->width = 40; }, err::kBadConfig},
        {"height 0", [](ns_avc::rvcEncStreamConfig* c, int32_t*) { c->height = 0; }, err::kBadConfig},
        {"0 references", [](ns_avc::rvcEncStreamConfig* c, int32_t*) { c->ref_frames = 0; }, err::kBadConfig},
        {"17 references", [](ns_avc::rvcEncStreamConfig* c, int32_t*) { c->ref_frames = 17; }, err::kBadConfig},
        {"9 slices", [](ns_avc::rvcEncStreamConfig*, int32_t* s) { *s = 9; }, err::kBadConfig},
        {"0 slices", [](ns_avc::rvcEncStreamConfig*, int32_t* s) { *s = 0; }, err::kBadConfig},
        {"QP 52", [](ns_avc::rvcEncStreamConfig* c, int32_t*) { c->qp = 52; }, err::kBadConfig},
        {"CABAC in Baseline",
         [](ns_avc::rvcEncStreamConfig* c, int32_t*) {
             // Both fields change because Config() starts from profile 77, where CABAC is allowed;
             // Baseline (66) has none. The refusal has its own code, apart from kBadConfig.
             c->entropy_cabac = 1;
             c->profile_idc = 66;
         },
         err::kCabacUnavailable},
        {"entropy mode 2", [](ns_avc::rvcEncStreamConfig* c, int32_t*) { c->entropy_cabac = 2; }, err::kBadConfig},
        {"cabac_init_idc 3",
         [](ns_avc::rvcEncStreamConfig* c, int32_t*) {
             // CABAC is switched on so that cabac_init_idc matters; H.264 allows 0 to 2, which
             // makes 3 the first value out of range.
             c->entropy_cabac = 1;
             c->cabac_init_idc = 3;
         },
         err::kBadConfig},
        {"profile 88", [](ns_avc::rvcEncStreamConfig* c, int32_t*) { c->profile_idc = 88; }, err::kBadProfile},
        {"0 threads", [](ns_avc::rvcEncStreamConfig* c, int32_t*) { c->threads = 0; }, err::kBadConfig},
        {"wavefront on 1 thread",
         [](ns_avc::rvcEncStreamConfig* c, int32_t*) {
             c->wavefront = 1;
             c->threads = 1;
         },
         err::kBadConfig},
        {"wavefront with size-limited slices",
         [](ns_avc::rvcEncStreamConfig* c, int32_t*) {
             // Three threads satisfy the rule tested in the row above, which leaves the slice size
             // limit as the reason for the refusal.
             c->wavefront = 1;
             c->threads = 3;
             c->slice_max_bytes = 500;
         },
         err::kBadConfig},
        {"rate-control mode 3", [](ns_avc::rvcEncStreamConfig* c, int32_t*) { c->layer.ratectrl_mode = 3; },
         ns_avc::rc_error::kBadMode},
        {"rate control without a frame rate",
         [](ns_avc::rvcEncStreamConfig* c, int32_t*) {
             // Mode and bitrate are filled in so that the zero frame rate is what gets refused.
             // The expected code belongs to the rate control, so Configure has to hand it through
             // unchanged.
             c->layer.ratectrl_mode = 1;
             c->layer.bitrate = 100000;
             c->layer.frame_rate = 0;
         },
         ns_avc::vrc_error::kZeroFrameRate},
    };
    for (const auto& c : cases) {
        // A fresh core per row means that kNotConfigured below shows the refused Configure left
        // the core unconfigured, with no settings from an earlier row to hide behind.
        ns_avc::rvcCEncoderCore core;
        ns_avc::rvcEncStreamConfig cfg = Config();
        int32_t slices = 1;
        c.change(&cfg, &slices);
        EXPECT_EQ(core.Configure(cfg, slices), c.code) << c.what;
        ns_avc::rvcEncPicture* src = nullptr;
        EXPECT_EQ(core.AcquireSourcePicture(&src), err::kNotConfigured) << c.what;
        // The same object is configured again, so leftovers of the refused attempt would show up
        // here or in the coded stream.
        ASSERT_EQ(core.Configure(Config(), 1), 0) << c.what;
        ExpectGoodStreamAfter(&core);
    }
}

TEST(EncoderCoreInputs, SourcePictureHandOut) {
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(Config(), 1), 0);
    ns_avc::rvcEncPicture* src = nullptr;
    // The null call must not use up the source picture: the acquire on the next line still has to
    // succeed.
    EXPECT_EQ(core.AcquireSourcePicture(nullptr), err::kNullArgument);
    ASSERT_EQ(core.AcquireSourcePicture(&src), 0);
    ns_avc::rvcEncPicture* again = nullptr;
    // The source is still out, so a second request is refused and leaves the caller's pointer as
    // it was.
    EXPECT_NE(core.AcquireSourcePicture(&again), 0);
    EXPECT_EQ(again, nullptr);
    ns_avc::rvcCScriptedDecision decision;
    std::vector<uint8_t> buffer(8192);
    ns_avc::rvcCBsWriter writer(buffer.data(), uint32_t(buffer.size()), nullptr);
    ns_avc::rvcEncPictureResult result;
    // A P picture without a reference fails and hands the source back.
    EXPECT_EQ(core.EncodePicture(rvcEncPictureType::P, &decision, &writer, &result), err::kNoReference);
    // The failed P picture above already took the source back. Without a new acquire even an IDR
    // picture, which needs no reference, has nothing to code.
    EXPECT_NE(core.EncodePicture(rvcEncPictureType::Idr, &decision, &writer, &result), 0);  // not acquired
    // No source is held here either, yet the expected code is kNullArgument, so the missing
    // decision has to be reported ahead of the missing source.
    EXPECT_EQ(core.EncodePicture(rvcEncPictureType::Idr, nullptr, &writer, &result), err::kNullArgument);
    ExpectGoodStreamAfter(&core);
}

TEST(EncoderCoreInputs, BadDecisionsFailThePicture) {
    // The record's kind keeps its default, Intra16x16. Luma and chroma number their modes
    // differently in H.264: vertical is 0 for luma but 2 for chroma, and DC is 2 for luma but 0
    // for chroma.
    auto intra = [](uint8_t mode, uint8_t chroma) {
        rvcMbDecisionRecord d;
        d.i16Mode = mode;
        d.chromaMode = chroma;
        return d;
    };
    // Vectors count quarter samples: -4 * 31 moves the block 31 samples left, and 4 * 46 moves it
    // 46 down, where a block from the top row covers rows 46 to 61 of a picture 32 rows high.
    auto inter = [](int mvx, int mvy, int ref) {
        rvcMbDecisionRecord d;
        d.kind = rvcMbChoice::Inter;
        d.mvx = int16_t(mvx);
        d.mvy = int16_t(mvy);
        d.refIdx = uint8_t(ref);
        return d;
    };
    rvcMbDecisionRecord badQp;
    badQp.qp = 52;
    struct Case {
        const char* what;
        rvcEncPictureType type;
        rvcMbDecisionRecord d;
        ns_util::rvcResult code;
    } cases[] = {
        {"vertical without top", rvcEncPictureType::Idr, intra(0, 0), err::kBadDecision},
        {"horizontal without left", rvcEncPictureType::Idr, intra(1, 0), err::kBadDecision},
        {"plane at the corner", rvcEncPictureType::Idr, intra(3, 0), err::kBadDecision},
        {"chroma vertical without top", rvcEncPictureType::Idr, intra(2, 2), err::kBadDecision},
        {"luma mode 4", rvcEncPictureType::Idr, intra(4, 0), err::kBadDecision},
        {"chroma mode 4", rvcEncPictureType::Idr, intra(2, 4), err::kBadDecision},
        {"QP 52", rvcEncPictureType::Idr, badQp, err::kBadDecision},
        {"inter in an I picture", rvcEncPictureType::I, inter(0, 0, 0), err::kBadDecision},
        {"vector beyond the border", rvcEncPictureType::P, inter(-4 * 31, 0, 0), err::kBadDecision},
        {"vector beyond the bottom", rvcEncPictureType::P, inter(0, 4 * 46, 0), err::kBadDecision},
        {"reference 1 of 1", rvcEncPictureType::P, inter(0, 0, 1), err::kNoReference},
    };
    for (const auto& c : cases) {
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(Config(), 1), 0);
        enc_test::Coded coded;
        // P cases need a coded reference first, or they would fail with kNoReference before their
        // decision was looked at.
        if (c.type != rvcEncPictureType::Idr) {
            ASSERT_EQ(enc_test::EncodeSequence(&core, {Picture(rvcEncPictureType::Idr, 0)}, 48, 32, &coded), 0);
        }
        // The same coded object collects the whole stream, so anything the failed picture added
        // would break the comparison with ffmpeg's output below.
        EXPECT_EQ(enc_test::EncodeSequence(&core, {Picture(c.type, 1, {c.d})}, 48, 32, &coded), c.code) << c.what;
        if (c.type == rvcEncPictureType::Idr) {
            // A failed IDR picture leaves no reference to go on from, so the check restarts with a
            // new one.
            ExpectGoodStreamAfter(&core);
            continue;
        }
        // The failed picture left nothing behind: the stream goes on with a P picture.
        ASSERT_EQ(enc_test::EncodeSequence(&core, {Picture(rvcEncPictureType::P, 2)}, 48, 32, &coded), 0) << c.what;
        // The IDR picture has frame_num 0 and the failed picture would have had 1; its successor
        // must take 1, since a jump to 2 would be a gap for the decoder.
        EXPECT_EQ(coded.results.back().frame_num, 1) << c.what;
        std::string e;
        EXPECT_EQ(enc_test::DecodeWithFfmpeg(coded.stream, &e), coded.recon) << c.what;
        EXPECT_TRUE(e.empty()) << c.what << ": " << e;
    }
}

TEST(EncoderCoreInputs, OutputCapacityExactFitsAndOneByteShortFails) {
    // The lowest QP on full-range noise: large macroblocks.
    ns_avc::rvcEncStreamConfig cfg = Config();
    cfg.qp = 0;
    std::vector<PictureScript> pictures = {Picture(rvcEncPictureType::Idr, 0)};
    std::mt19937 rng(5);
    // The fixed seed makes the noise, and with it the exact size, the same in both halves of the
    // test. The cast keeps the low eight bits of each draw.
    for (uint8_t& v : pictures[0].frame) v = static_cast<uint8_t>(rng());
    ns_avc::rvcCEncoderCore first;
    ASSERT_EQ(first.Configure(cfg, 2), 0);
    enc_test::Coded big;
    ASSERT_EQ(enc_test::EncodeSequence(&first, pictures, 48, 32, &big), 0);
    const uint32_t exact = uint32_t(big.results[0].bytes);
    // Makes sure the noise really gave a large picture, so that the capacity test is not run on a
    // trivial one.
    ASSERT_GT(exact, 1000u);

    // Both runs together pin down result.bytes: if it were too small, the first would overflow; if
    // it counted start codes, which packing adds later, the second would still fit.
    for (uint32_t capacity : {exact, exact - 1}) {
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 2), 0);
        // Guard bytes after the capacity must stay untouched.
        std::vector<uint8_t> buffer(capacity + 64, 0xA5);
        // The writer is told the capacity, not the vector's size, so a write past the limit lands
        // in the 64 guard bytes, where the loop below finds it.
        ns_avc::rvcCBsWriter writer(buffer.data(), capacity, nullptr);
        ns_avc::rvcEncPicture* src = nullptr;
        ASSERT_EQ(core.AcquireSourcePicture(&src), 0);
        src->CopyFromI420(pictures[0].frame.data());
        ns_avc::rvcCScriptedDecision decision;
        ns_avc::rvcEncPictureResult result;
        const ns_util::rvcResult r = core.EncodePicture(rvcEncPictureType::Idr, &decision, &writer, &result);
        for (size_t i = capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << "capacity " << capacity;
        if (capacity == exact) {
            ASSERT_EQ(r, 0);
            std::vector<uint8_t> stream;
            ASSERT_EQ(ns_avc::rvcPackAnnexB(writer, &stream), 0);
            // A buffer without a spare byte must not alter the coding: another core with the same
            // input gives the identical stream.
            EXPECT_EQ(stream, big.stream);
        } else {
            EXPECT_EQ(r, err::kOverflow);
            ExpectGoodStreamAfter(&core);
        }
    }
}

}  // namespace

namespace {

// One writer carries the whole stream; a picture in the middle fails (a
// refused decision in its last slice, or a writer that runs out of room).
// The failed picture leaves no byte and no NAL mark behind, reports its
// slices' error flags (control 0x810005 too) and the stream goes on: the
// next P picture takes the dropped one's frame_num, and ffmpeg decodes the
// whole stream to the reconstructions of the pictures that were coded.
TEST(EncoderCoreInputs, AFailedPictureIsDroppedFromTheWriter) {
    rvcMbDecisionRecord bad;
    bad.kind = rvcMbChoice::Inter;
    bad.mvx = int16_t(-4 * 31);  // beyond the left border
    struct Case {
        const char* what;
        int slices, threads;
        bool overflow;
        uint32_t flags;
        ns_util::rvcResult code;
    } cases[] = {
        {"refused macroblock, one slice", 1, 1, false, ns_avc::enc_slice_error::kMacroblock, err::kBadDecision},
        {"refused macroblock, slices on threads", 2, 2, false, ns_avc::enc_slice_error::kMacroblock,
         err::kBadDecision},
        {"writer full, one slice", 1, 1, true, ns_avc::enc_slice_error::kOverflow, err::kOverflow},
        {"writer full, sliced inline", 2, 1, true, ns_avc::enc_slice_error::kOverflow, err::kOverflow},
    };
    for (const Case& c : cases) {
        ns_avc::rvcEncStreamConfig cfg = Config();
        cfg.threads = c.threads;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, c.slices), 0) << c.what;
        std::vector<uint8_t> buffer(64 * 1024);
        ns_avc::rvcCBsWriter stream(buffer.data(), uint32_t(buffer.size()), nullptr);
        // The overflowing picture goes to a small writer that already holds a
        // filler NAL unit and has room for a few bytes more.
        std::vector<uint8_t> small(16, 0);
        // Of the 12 bytes allowed, the filler unit takes four: three written below and the closing
        // 0x80. That leaves eight, too few for the picture.
        ns_avc::rvcCBsWriter tight(small.data(), 12, nullptr);
        tight.PutBits(8, 0x0C);
        tight.PutBits(16, 0xFFFF);
        tight.EndNalUnit();
        enc_test::Coded coded;
        for (int n = 0; n < 4; ++n) {
            ns_avc::rvcEncPicture* src = nullptr;
            ASSERT_EQ(core.AcquireSourcePicture(&src), 0);
            src->CopyFromI420(enc_test::MakeFrame(48, 32, n, 5).data());
            ns_avc::rvcCScriptedDecision decision;
            const bool fail = n == 2;
            if (fail && !c.overflow) {
                std::vector<rvcMbDecisionRecord> ds(6);
                // Skips ahead of the bad record let the picture get under way before it is
                // refused. With two slices, the first one has no bad macroblock, and its output
                // must be dropped too.
                for (auto& d : ds) d.kind = rvcMbChoice::Skip;
                ds[3] = bad;  // the first macroblock of the second row (the second slice's)
                decision.SetPicture(ds);
            }
            if (fail && c.overflow) decision.SetPicture(std::vector<rvcMbDecisionRecord>(6));  // Intra16x16 DC
            ns_avc::rvcCBsWriter& writer = fail && c.overflow ? tight : stream;
            // Taken before coding, because the writer already holds earlier units: a rollback must
            // return to this point, not to zero.
            const int64_t bitsBefore = writer.BitPosition();
            const int32_t marksBefore = writer.MarkCount();
            ns_avc::rvcEncReconExport target;
            // The export target is registered before EncodePicture, which fills it for a coded
            // picture and must leave it empty for a failed one.
            ASSERT_EQ(core.Control(ns_avc::enc_control::kExportRecon, nullptr, &target), 0);
            ns_avc::rvcEncPictureResult result;
            const ns_util::rvcResult r = core.EncodePicture(
                n == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P, &decision, &writer, &result);
            uint32_t flags = 0;
            ASSERT_EQ(core.Control(ns_avc::enc_control::kErrorFlags, nullptr, &flags), 0);
            if (fail) {
                EXPECT_EQ(r, c.code) << c.what;
                EXPECT_EQ(result.error_flags, c.flags) << c.what;
                EXPECT_EQ(flags, c.flags) << c.what;
                EXPECT_EQ(result.bytes, 0) << c.what;
                EXPECT_EQ(writer.BitPosition(), bitsBefore) << c.what;
                EXPECT_EQ(writer.MarkCount(), marksBefore) << c.what;
                // The overflow state has to be undone along with the position, or the writer would
                // stay unusable after its unit was removed.
                EXPECT_FALSE(writer.Overflowed()) << c.what;
                EXPECT_TRUE(target.i420.empty()) << c.what;
                continue;
            }
            ASSERT_EQ(r, 0) << c.what << " picture " << n;
            // Picture 3 follows the failure, so this also checks that the flags do not carry over
            // to the next good picture.
            EXPECT_EQ(flags, 0u) << c.what;
            // With picture 2 dropped, pictures 0, 1 and 3 get frame_num 0, 1 and 2.
            EXPECT_EQ(result.frame_num, n < 2 ? n : n - 1) << c.what;
            coded.recon.insert(coded.recon.end(), target.i420.begin(), target.i420.end());
        }
        // The small writer still holds exactly its filler unit.
        std::vector<uint8_t> filler;
        ASSERT_EQ(ns_avc::rvcPackAnnexB(tight, &filler), 0);
        // A four-byte start code, the 8 + 16 bits put in above, then 0x80: the stop bit followed
        // by zeros up to the byte boundary.
        EXPECT_EQ(filler, (std::vector<uint8_t>{0, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0x80})) << c.what;
        ASSERT_EQ(ns_avc::rvcPackAnnexB(stream, &coded.stream), 0);
        enc_test::ExpectDecodesToRecon(coded, 48, 32, c.what);
    }
}

}  // namespace
