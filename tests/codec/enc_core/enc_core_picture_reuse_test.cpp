// The core reuses the pictures it no longer holds (dropped references, the
// previous non-reference picture) for the next reconstructions and sources.
// What such a picture held before must never reach a stream: a core that
// first codes other content (other pictures, another size, long-term
// references kept while short-term ones come and go) and then starts over
// with an IDR picture codes exactly the bytes and reconstructions of a new
// core, and ffmpeg decodes them to those reconstructions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using enc_test::PictureScript;
using ns_avc::rvcEncPictureType;

struct ReuseCase {
    const char* name;
    int refs;
    int temporalLayers;  // > 1: every second picture is a non-reference picture
    bool longTerm;       // the IDR and the next picture stay as long-term references
    int otherWidthMbs;   // the other content's size (0: the sequence's)
};

constexpr int kWidthMbs = 5, kHeightMbs = 4;

ns_avc::rvcEncStreamConfig Config(const ReuseCase& c, int widthMbs, int heightMbs) {
    ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(16 * widthMbs, 16 * heightMbs, 77, 30, c.refs, 30);
    cfg.temporal_layers = c.temporalLayers;
    if (c.longTerm) {
        cfg.long_term = 1;
        cfg.long_term_period = 30;
        cfg.long_term_count = 2;
    }
    return cfg;
}

// An IDR picture, then P pictures predicting from every reference they may;
// with long-term references the last one predicts from the IDR picture only.
std::vector<PictureScript> Sequence(const ReuseCase& c, int widthMbs, int heightMbs, int count, uint32_t seed) {
    std::vector<PictureScript> pictures;
    for (int i = 0; i < count; ++i) {
        PictureScript p;
        p.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
        p.picture_id = i;
        p.temporal_id = c.temporalLayers > 1 ? i % 2 : 0;
        p.frame = enc_test::MakeFrame(16 * widthMbs, 16 * heightMbs, i, seed);
        const bool last = i == count - 1;
        if (c.longTerm && last) p.reference_picture_id = 0;
        const int refs = c.temporalLayers > 1 || (c.longTerm && last) ? 1 : std::min(i, c.refs);
        if (i > 0) p.decisions = enc_test::InterScript(widthMbs, heightMbs, refs, seed * 131 + uint32_t(i));
        else p.decisions = enc_test::IntraScript(widthMbs, heightMbs, {0}, seed);
        pictures.push_back(std::move(p));
    }
    return pictures;
}

TEST(EncoderCorePictureReuse, EarlierContentNeverReachesALaterStream) {
    const ReuseCase cases[] = {
        {"sliding window", 2, 1, false, 0},
        {"non-reference pictures", 2, 2, false, 0},
        {"long-term references", 4, 1, true, 0},
        {"size change", 2, 1, false, 7},
    };
    for (const ReuseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ns_avc::rvcEncStreamConfig cfg = Config(c, kWidthMbs, kHeightMbs);
        const std::vector<PictureScript> wanted = Sequence(c, kWidthMbs, kHeightMbs, 12, 7);

        ns_avc::rvcCEncoderCore fresh;
        ASSERT_EQ(fresh.Configure(cfg, 1), 0);
        enc_test::Coded freshCoded;
        ASSERT_EQ(enc_test::EncodeSequence(&fresh, wanted, cfg.width, cfg.height, &freshCoded), 0);

        // Other content first (at another size when the case says so, then
        // back), so that every picture the core reuses holds other samples.
        ns_avc::rvcCEncoderCore reused;
        ASSERT_EQ(reused.Configure(cfg, 1), 0);
        enc_test::Coded other;
        ASSERT_EQ(enc_test::EncodeSequence(&reused, Sequence(c, kWidthMbs, kHeightMbs, 9, 99), cfg.width,
                                           cfg.height, &other),
                  0);
        if (c.otherWidthMbs > 0) {
            const ns_avc::rvcEncStreamConfig otherCfg = Config(c, c.otherWidthMbs, kHeightMbs + 1);
            ASSERT_EQ(reused.Configure(otherCfg, 1), 0);
            ASSERT_EQ(enc_test::EncodeSequence(&reused, Sequence(c, c.otherWidthMbs, kHeightMbs + 1, 6, 55),
                                               otherCfg.width, otherCfg.height, &other),
                      0);
            ASSERT_EQ(reused.Configure(cfg, 1), 0);
        }
        // The same idr_pic_id as the new core's first IDR picture.
        const int32_t idrPicId = freshCoded.results[0].idr_pic_id;
        ASSERT_EQ(reused.Control(ns_avc::enc_control::kIdrPicId, &idrPicId, nullptr), 0);
        enc_test::Coded reusedCoded;
        ASSERT_EQ(enc_test::EncodeSequence(&reused, wanted, cfg.width, cfg.height, &reusedCoded), 0);

        EXPECT_TRUE(reusedCoded.recon == freshCoded.recon) << "the reconstructions differ";
        EXPECT_TRUE(reusedCoded.stream == freshCoded.stream) << "the streams differ";
        enc_test::ExpectDecodesToRecon(reusedCoded, cfg.width, cfg.height, c.name);
    }
}

}  // namespace
