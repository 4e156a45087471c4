// The front door codes with the mode decision and the rate controller the
// layer's tools chose: streams of every decision level, the 8x8 transform,
// wavefront rows and screen content decode with ffmpeg -err_detect explode
// to the reconstruction; the decision beats a fixed one on moving content;
// a bit rate is held and a new one reaches the core without an IDR.
#include <gtest/gtest.h>

#include <numeric>

#include "codec/avc/enc_wrapper/encode_session.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {

using enc_front_test::EncodeFrames;
using enc_front_test::LayerRun;

// Init's mode 1 leaves the hardware manager alone, so these tests exercise the software path. The
// encoder switch is set before any picture is coded, because the tests expect one coded picture
// for each source picture and compare the counts.
std::unique_ptr<ns_codec::rvcCEncoderWrapper> MakeEncoder(int32_t profile) {
    auto enc = std::make_unique<ns_codec::rvcCEncoderWrapper>(profile);
    EXPECT_EQ(enc->Init(nullptr, 1, nullptr), 0);
    int32_t fixed = 1;  // every source picture is due
    EXPECT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
    return enc;
}

// A stream passes when the strict decoder reports nothing and its output equals the encoder's own
// reconstruction byte for byte. The size is checked first so that a lost picture shows up as a
// wrong length: a 320x240 picture is 115200 bytes, so five make 576000. A failed ASSERT leaves
// only this helper, and the calling test goes on.
void ExpectDecodesToRecon(const LayerRun& run, int32_t w, int32_t h, const std::string& what) {
    ASSERT_FALSE(run.stream.empty()) << what;
    std::string err;
    const std::vector<uint8_t> decoded = enc_front_test::DecodeStrict(run.stream, &err);
    EXPECT_TRUE(err.empty()) << what << ": " << err;
    ASSERT_EQ(decoded.size(), size_t(w) * h * 3 / 2 * size_t(run.pictures)) << what;
    EXPECT_TRUE(decoded == run.recon) << what;
}

// Intra 16x16 DC in I pictures, a zero-vector P 16x16 with residual in P pictures.
class FixedDecision : public ns_avc::rvcIMbDecision {
public:
    ns_util::rvcResult Decide(int32_t, int32_t sliceType, ns_avc::rvcMbDecisionRecord* out) override {
        *out = ns_avc::rvcMbDecisionRecord{};
        if (sliceType == 0) out->kind = ns_avc::rvcMbChoice::Inter;
        return 0;
    }
};

std::unique_ptr<ns_avc::rvcIMbDecision> MakeFixed(const ns_avc::rvcModeDecisionConfig&, uint32_t) {
    return std::make_unique<FixedDecision>();
}

// The decision maker is a process-wide setting, so the destructor puts the default back even when
// a failed ASSERT leaves the test early. Otherwise later tests would code with the fixed decision.
// Guards do not nest: the end of an inner one clears the outer one's maker too.
struct MakerGuard {
    explicit MakerGuard(ns_codec::rvcMbDecisionMaker m) { ns_codec::rvcSetMbDecisionMaker(m); }
    ~MakerGuard() { ns_codec::rvcSetMbDecisionMaker(nullptr); }
};

TEST(EncoderModeDecisionSession, TheDecisionBeatsAFixedOneOnMovingContent) {
    const int32_t w = 320, h = 240, n = 10;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, n, "yuv420p");
    size_t bytes[2] = {};
    for (int pass = 0; pass < 2; ++pass) {
        // Empty in pass 0, so the encoder's own decision runs first. Being declared before the
        // encoder, the guard is also destroyed after it, and the maker stays in place for the
        // encoder's whole life.
        std::unique_ptr<MakerGuard> guard;
        if (pass == 1) guard = std::make_unique<MakerGuard>(&MakeFixed);
        auto enc = MakeEncoder(0);
        ns_codec::rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, w, h);
        ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
        std::vector<LayerRun> layers;
        ASSERT_EQ(EncodeFrames(enc.get(), frames, w, h, ns_util::VIDEOFMT_I420, n, &layers), 0);
        ASSERT_EQ(layers[0].pictures, n);
        ExpectDecodesToRecon(layers[0], w, h, pass == 0 ? "mode decision" : "fixed");
        bytes[pass] = layers[0].stream.size();
    }
    // Same QP: the searched vectors and modes cost far fewer bits.
    EXPECT_LT(double(bytes[0]), 0.8 * double(bytes[1])) << bytes[0] << " vs " << bytes[1];
}

// Each row sets one combination of layer tools, and what is checked is that the decoder reproduces
// the reconstruction, not how many bits were spent. A mismatch means that the encoder's prediction
// and the written syntax disagree for that tool.
TEST(EncoderModeDecisionSession, EveryToolChoiceDecodesToTheReconstruction) {
    struct Row {
        const char* what;
        int32_t profile, w, h, qos, complexity, profile_idx, codec_mode, thread_num, connect;
    };
    const Row rows[] = {
        {"QoS 0: level 2", 0, 320, 240, 0, 0, 1, 0, 0, 2},
        {"QoS 1 complexity 0: level 3", 0, 320, 240, 1, 0, 1, 0, 0, 2},
        {"QoS 1 complexity 1: level 4", 0, 320, 240, 1, 1, 1, 0, 0, 2},
        {"level 5", 0, 320, 240, 2, 2, 1, 0, 0, 2},
        {"adaptive level 3", 0, 640, 480, 2, 2, 1, 0, 0, 0x0302},
        {"8x8 transform, 4 slices on threads", 0, 640, 384, 2, 2, 2, 0, 0, 2},
        {"wavefront rows on 3 threads", 0, 640, 384, 2, 2, 1, 1, 3, 2},
        {"screen content", 4, 320, 240, 2, 2, 1, 0, 0, 2},
    };
    for (const Row& r : rows) {
        const int32_t n = 5;
        const std::vector<uint8_t> frames = enc_front_test::TestFrames(r.w, r.h, n, "yuv420p");
        auto enc = MakeEncoder(r.profile);
        ns_codec::rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, r.w, r.h);
        // The field needs 16 bits: 0x0302 is 770, and a cast to a byte would drop the upper 3 and
        // turn the adaptive row into an ordinary one.
        s.get().connect_mode = static_cast<uint16_t>(r.connect);
        // The screen row also gets a temporal rate, long-term references and three reference
        // frames, all set before SetParam takes the settings over.
        if (r.profile >= 4) {
            s.layer(0).temporal_values[0] = 30.0f;
            s.layer(0).long_term_ref_enabled = 1;
            s.layer(0).ref_frame_num = 3;
        }
        s.layer(0).qos_level = r.qos;
        s.layer(0).complexity_level = r.complexity;
        s.layer(0).profile_idx = static_cast<uint8_t>(r.profile_idx);
        s.layer(0).codec_mode = static_cast<uint16_t>(r.codec_mode);
        s.layer(0).thread_num = r.thread_num;
        ASSERT_EQ(enc->SetParam(1, &s.get()), 0) << r.what;
        std::vector<LayerRun> layers;
        ASSERT_EQ(EncodeFrames(enc.get(), frames, r.w, r.h, ns_util::VIDEOFMT_I420, n, &layers), 0) << r.what;
        ASSERT_EQ(layers[0].pictures, n) << r.what;
        ExpectDecodesToRecon(layers[0], r.w, r.h, r.what);
    }
}

// A page of "text": 2-sample strokes in 8x12 cells, a different pattern per
// cell, scrolled up by `scroll` rows.
std::vector<uint8_t> TextPage(int32_t w, int32_t h, int32_t scroll) {
    // Chroma stays at the neutral 128 throughout; the loops write luma only.
    std::vector<uint8_t> f(size_t(w) * h * 3 / 2, 128);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Adding the scroll moves the content up: with a step of 12, row y of one picture
            // equals row y + 12 of the picture before.
            const int32_t py = y + scroll;
            // Bits 0 to 2 of the cell's number switch its column pairs and bits 4 to 7 its groups
            // of three rows. The cell at x 8, y 0 has number 131, with bits 0, 1 and 7 set, so its
            // ink covers columns 0 to 3 in rows 9 to 11.
            const uint32_t cell = uint32_t(py / 12) * 977u + uint32_t(x / 8) * 131u;
            const int32_t cx = x % 8, cy = py % 12;
            // The last two columns of a cell stay blank, which separates it from its neighbour.
            const bool ink = ((cell >> (cx / 2)) & 1u) != 0 && ((cell >> (4 + cy / 3)) & 1u) != 0 && cx < 6;
            f[size_t(y) * w + x] = ink ? 16 : 235;
        }
    return f;
}

TEST(EncoderModeDecisionSession, ScreenLayersCopyScrolledBlocks) {
    const int32_t w = 320, h = 240, n = 4;
    std::vector<uint8_t> frames;
    for (int32_t t = 0; t < n; ++t) {
        const std::vector<uint8_t> page = TextPage(w, h, 12 * t);
        frames.insert(frames.end(), page.begin(), page.end());
    }
    int64_t copies[2] = {};
    // Both profiles code the same frames, so a difference in copies comes from the profile and its
    // settings and not from the content.
    for (int32_t profile : {4, 0}) {
        auto enc = MakeEncoder(profile);
        ns_codec::rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, w, h);
        if (profile == 4) {
            s.layer(0).temporal_values[0] = 30.0f;
            s.layer(0).long_term_ref_enabled = 1;
            s.layer(0).ref_frame_num = 3;
        }
        ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
        std::vector<LayerRun> layers;
        ASSERT_EQ(EncodeFrames(enc.get(), frames, w, h, ns_util::VIDEOFMT_I420, n, &layers), 0);
        ExpectDecodesToRecon(layers[0], w, h, profile == 4 ? "screen" : "camera");
        // The cast succeeds only while the encoder's own decision is in use; a maker left behind
        // by another test would fail the next assertion.
        auto* set = dynamic_cast<ns_avc::rvcCModeDecisionSet*>(enc->session()->decision());
        ASSERT_NE(set, nullptr);
        // The count is taken out while the encoder still exists, since the decision is reached
        // through its session.
        copies[profile == 4 ? 0 : 1] = set->copies();
    }
    // The screen profile's search finds the scrolled blocks in the reference's source; a camera layer never copies.
    EXPECT_GT(copies[0], 0);
    EXPECT_EQ(copies[1], 0);
}

TEST(EncoderModeDecisionSession, ABitRateIsHeldAndANewOneNeedsNoIdr) {
    const int32_t w = 320, h = 240, n = 60;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, n, "yuv420p");
    auto enc = MakeEncoder(0);
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, w, h);
    s.layer(0).bitrate = 400000;
    // Hands the choice of QP to the rate controller; with a fixed QP the bit rate would have
    // nothing to act on.
    s.layer(0).fixqp = -1;
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    std::vector<LayerRun> first;
    ASSERT_EQ(EncodeFrames(enc.get(), frames, w, h, ns_util::VIDEOFMT_I420, n, &first), 0);
    ASSERT_EQ(first[0].pictures, n);
    ExpectDecodesToRecon(first[0], w, h, "400 kbit/s");
    // Two seconds at 30 frames/s: about 100 kB.
    const double wanted = 400000.0 * 2 / 8;
    // The wanted size is 400000 * 2 / 8 = 100000 bytes, so the stream may lie between 60000 and
    // 140000.
    EXPECT_GT(double(first[0].stream.size()), 0.6 * wanted);
    EXPECT_LT(double(first[0].stream.size()), 1.4 * wanted);
    // Half the rate: the next pictures continue the stream (no IDR) and shrink.
    s.layer(0).bitrate = 200000;
    // The same settings go to the running encoder with only the bit rate changed, which is the
    // case that must not restart the stream.
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    std::vector<LayerRun> second;
    ASSERT_EQ(EncodeFrames(enc.get(), frames, w, h, ns_util::VIDEOFMT_I420, n, &second), 0);
    ASSERT_GT(second[0].pictures, 0);
    // idr holds one flag per picture, so a sum of 0 means that none of the new pictures is an IDR.
    EXPECT_EQ(std::accumulate(second[0].idr.begin(), second[0].idr.end(), 0), 0);
    // Half the rate should give about half the bytes. The band from 0.3 to 0.7 leaves room for the
    // controller to settle, yet still fails if the new rate had no effect.
    EXPECT_LT(double(second[0].stream.size()), 0.7 * double(first[0].stream.size()));
    EXPECT_GT(double(second[0].stream.size()), 0.3 * double(first[0].stream.size()));
    // Both parts are one stream.
    LayerRun whole = first[0];
    // Without an IDR the second part cannot be decoded alone, so it is appended to the first. The
    // reconstruction and the picture count have to grow with it, because the check derives the
    // expected size from the count.
    whole.stream.insert(whole.stream.end(), second[0].stream.begin(), second[0].stream.end());
    whole.recon.insert(whole.recon.end(), second[0].recon.begin(), second[0].recon.end());
    whole.pictures += second[0].pictures;
    ExpectDecodesToRecon(whole, w, h, "400 then 100 kbit/s");
}

}  // namespace
