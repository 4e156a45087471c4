// Update pictures with nothing changed are coded as repeats of the last
// output (each slice one run of skipped macroblocks, without the macroblock
// path). Request sequences are run with those repeats on and off: the
// streams and every reconstruction are the same bytes, ffmpeg decodes the
// stream to the copy-outs, and each repeat shows exactly the picture before
// it. Updates that change something (an overlay drawn or taken away) and key
// requests go the macroblock path.
#include <gtest/gtest.h>

#include "codec/enc_core/enc_core_result.h"
#include "tests/codec/enc_core/enc_stream_support.h"
#include "tests/codec/transcoder/trc_support.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace ns_avc;

// A script of steps: d decode the next input picture, r request, k key
// request, o request with an opaque overlay, z reset the decoder.
struct Case {
    const char* name;
    const char* lavfi;
    std::vector<std::string> x264;
    int inW, inH;
    int outW, outH, x, y;  // x, y < 0: centred
    uint32_t threads;
    const char* script;
    int repeats;  // updates coded as repeats
};

struct Outcome {
    std::vector<uint8_t> stream;
    std::vector<trc_test::Picture> copies;
    std::vector<bool> repeated;  // per output picture: coded as a repeat
    int repeats = 0;
};

Outcome RunScript(const Case& c, const std::vector<std::vector<std::vector<uint8_t>>>& units, bool repeats) {
    Outcome out;
    trc_test::Harness h(c.threads);
    h.core()->SetSkipPicturesForTest(repeats);
    EXPECT_EQ(h.SetSize(c.outW, c.outH, 3, c.x, c.y), 0);
    trc_test::Picture overlay = trc_test::Picture::Make(40, 40);
    for (size_t i = 0; i < overlay.data.size(); ++i) overlay.data[i] = uint8_t(30 + (i * 7) % 200);
    ns_util::rvcVppPicDesc desc = overlay.Desc();
    desc.cropX = 1;  // macroblock (1, 1) of the output, over the margin and the sub-picture
    desc.cropY = 1;
    desc.cropWidth = 3;
    desc.cropHeight = 3;
    size_t next = 0;
    for (const char* s = c.script; *s; ++s) {
        switch (*s) {
            case 'd':
                EXPECT_EQ(h.Decode(units.at(next++)), 0) << *s;
                continue;
            case 'z':
                EXPECT_EQ(h.core()->Reset(), 0);
                continue;
            case 'o': {
                rvcTrcOverlayParams p{&desc, 1, 1};
                EXPECT_EQ(h.core()->Control(trcctl::overlays, &p, nullptr), 0);
                break;
            }
            default:
                break;
        }
        const int before = h.core()->skipPicturesCoded();
        EXPECT_EQ(h.Request(*s == 'k'), 0) << c.name << " step " << (s - c.script);
        out.repeated.push_back(h.core()->skipPicturesCoded() > before);
    }
    out.stream = h.stream();
    out.copies = h.copies();
    out.repeats = h.core()->skipPicturesCoded();
    return out;
}

TEST(TranscoderUpdates, RepeatsEqualTheMacroblockPath) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    // drrr: IDR, two repeats; drr: a P picture, a repeat; orrr: an overlay
    // drawn, then taken away (both change macroblocks), then two repeats;
    // kr: the last decoded picture again as IDR, a repeat; zr: after a reset
    // the last output again, a repeat.
    const char* script = "drrrdrrorrrkrzr";
    const Case cases[] = {
        {"centred with margins, 1 thread", "testsrc2=size=320x240:rate=25", {"--qp", "22"}, 320, 240, 640, 480, -1,
         -1, 1, script, 7},
        {"3-slice input at macroblock (1, 1), 4 threads", "testsrc2=size=320x160:rate=25",
         {"--qp", "24", "--slices", "3"}, 320, 160, 384, 224, 16, 16, 4, script, 7},
        {"output the input's size, weighted input, default threads", "testsrc2=size=320x160:rate=25,fade=in:0:3",
         {"--qp", "24", "--weightp", "2"}, 320, 160, 320, 160, -1, -1, 0, "drdrrdrrr", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> input;
        const auto units = trc_test::X264Units(c.lavfi, 4, c.x264, &input);
        ASSERT_EQ(units.size(), 4u);
        const Outcome fast = RunScript(c, units, true);
        const Outcome plain = RunScript(c, units, false);
        EXPECT_EQ(fast.repeats, c.repeats);
        EXPECT_EQ(plain.repeats, 0);
        EXPECT_TRUE(fast.stream == plain.stream);
        ASSERT_EQ(fast.copies.size(), plain.copies.size());
        ASSERT_EQ(fast.copies.size(), fast.repeated.size());
        for (size_t i = 0; i < fast.copies.size(); ++i) {
            EXPECT_TRUE(fast.copies[i].data == plain.copies[i].data) << i;
            // A repeat shows the picture before it.
            if (fast.repeated[i]) {
                ASSERT_GT(i, 0u);
                EXPECT_TRUE(fast.copies[i].data == fast.copies[i - 1].data) << i;
            }
        }
        std::string err;
        const auto decoded = trc_test::FfmpegPictures(fast.stream, c.outW, c.outH, &err);
        EXPECT_TRUE(err.empty()) << err;
        ASSERT_EQ(decoded.size(), fast.copies.size());
        for (size_t i = 0; i < decoded.size(); ++i) EXPECT_TRUE(decoded[i].data == fast.copies[i].data) << i;
    }
}

// The encoder core codes a repeat only where its macroblock path would code
// the same picture; otherwise it refuses before writing anything and the
// source stays the caller's, so the plain path can code it.
TEST(TranscoderUpdates, CoreRefusesWhatItWouldCodeOtherwise) {
    constexpr int kW = 64, kH = 48;
    ns_avc::rvcEncStreamConfig cfg;
    cfg.width = kW;
    cfg.height = kH;
    cfg.profile_idc = 100;
    cfg.level_idc = 30;
    cfg.ref_frames = 2;
    cfg.qp = 28;
    std::vector<uint8_t> buffer(1 << 16);
    ns_util::rvcResult r = 0;
    rvcCBsWriter writer(buffer.data(), uint32_t(buffer.size()), &r);
    ASSERT_EQ(r, 0);
    rvcEncPictureResult result;
    rvcEncPictureInput p;
    p.type = rvcEncPictureType::P;

    rvcCEncoderCore unconfigured;
    EXPECT_EQ(unconfigured.EncodeSkipPicture(p, &writer, &result), enc_core_error::kNotConfigured);

    rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 2), 0);
    rvcEncPicture* src = nullptr;
    ASSERT_EQ(core.AcquireSourcePicture(&src), 0);
    // Nothing coded yet: no reference to repeat.
    EXPECT_EQ(core.EncodeSkipPicture(p, &writer, &result), enc_core_error::kSkipPictureUnavailable);
    EXPECT_EQ(writer.BitPosition(), 0);
    // The source is still out: the caller codes it the plain way.
    enc_test::PictureScript idr;
    idr.frame = enc_test::MakeFrame(kW, kH, 0, 3);
    idr.decisions = enc_test::IntraScript(kW / 16, kH / 16, {0}, 3);
    ASSERT_EQ(core.ReleaseSourcePicture(1), 0);
    enc_test::Coded coded;
    ASSERT_EQ(enc_test::EncodeSequence(&core, {idr}, kW, kH, &coded), 0);

    rvcEncPredWeights weights;
    struct Refusal {
        const char* what;
        rvcEncPictureInput input;
    };
    std::vector<Refusal> refusals(5, Refusal{"", p});
    refusals[0].what = "an I picture";
    refusals[0].input.type = rvcEncPictureType::I;
    refusals[1].what = "an IDR picture";
    refusals[1].input.type = rvcEncPictureType::Idr;
    refusals[2].what = "caller weights";
    refusals[2].input.weights = &weights;
    refusals[3].what = "a named reference";
    refusals[3].input.reference_picture_id = 0;
    refusals[4].what = "a static picture";
    refusals[4].input.type = rvcEncPictureType::Static;
    ASSERT_EQ(core.AcquireSourcePicture(&src), 0);
    for (const Refusal& f : refusals) {
        EXPECT_EQ(core.EncodeSkipPicture(f.input, &writer, &result), enc_core_error::kSkipPictureUnavailable)
            << f.what;
        EXPECT_EQ(writer.BitPosition(), 0) << f.what;
    }
    // A plain P picture is taken: its slices (as the core splits them) one skip run each, a few bytes.
    EXPECT_EQ(core.EncodeSkipPicture(p, &writer, &result), 0);
    EXPECT_GE(result.slices, 1);
    EXPECT_GT(writer.BitPosition(), 0);
    EXPECT_LT(writer.BitPosition(), result.slices * 8 * 12);
}

}  // namespace
