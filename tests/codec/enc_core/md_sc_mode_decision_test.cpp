// The screen-content mode decision (rvcCScModeDecision): the decision set
// builds it for every slot when its configuration asks for screen content
// (and the plain decision otherwise, also when a configuration switches);
// on a scripted desktop with text information, copies, static refinement
// and copy hints at levels 3 to 5 (CAVLC and CABAC) it codes the bytes the
// plain decision coded when a configuration flag chose the screen steps
// inside it (MD5 pinned then), and our screen-content decoder decodes the
// streams to the reconstruction.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "codec/enc_core/md_sc_mode_decision.h"
#include "tests/codec/enc_core/desktop_clip_support.h"
#include "tests/codec/enc_core/md_stream_support.h"
#include "tests/support/hex.h"

namespace {

constexpr int kW = 320, kH = 192;

TEST(ScreenModeDecision, TheSetBuildsTheDecisionOfItsConfiguration) {
    ns_util::rvcResult r = -1;
    const auto sc = ns_avc::CreateScModeDecision(&r, 0);
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(sc->screen_content());
    EXPECT_NE(dynamic_cast<ns_avc::rvcCScModeDecision*>(sc.get()), nullptr);
    const auto plain = ns_avc::CreateModeDecision(&r, 0);
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(plain->screen_content());
    // A refused configuration stays refused by the screen decision too.
    ns_avc::rvcModeDecisionConfig bad;
    bad.decisionLevel = 6;
    EXPECT_EQ(sc->SetConfig(&bad, 26), ns_avc::md_error::kBadDecisionLevel);
    EXPECT_EQ(sc->SetConfig(nullptr, 26), ns_avc::md_error::kNoConfig);

    ns_avc::rvcCModeDecisionSet set(0);
    ns_avc::rvcModeDecisionConfig mc;
    for (int screen : {1, 0, 1}) {
        mc.screenContent = screen;
        ASSERT_EQ(set.Configure(mc), 0) << screen;
        for (int s = 0; s < ns_avc::rvcCModeDecisionSet::kSlots; ++s) {
            ASSERT_NE(set.slot(s), nullptr);
            EXPECT_EQ(set.slot(s)->screen_content(), screen == 1) << screen << " slot " << s;
            EXPECT_EQ(dynamic_cast<ns_avc::rvcCScModeDecision*>(set.slot(s)) != nullptr, screen == 1) << s;
        }
        // Level changes keep the slots' kind.
        ASSERT_EQ(set.SetLevels(5, 4), 0);
        EXPECT_EQ(set.slot(0)->screen_content(), screen == 1);
    }
}

std::string Md5(const std::vector<uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    return test_support::to_hex(digest, size);
}

TEST(ScreenModeDecision, DesktopStreamsKeepTheirBytes) {
    static const desktop_clip::Desktop desktop(kW, kH);
    std::vector<std::vector<uint8_t>> frames(10);
    for (int t = 0; t < 10; ++t) desktop.Frame(90 + 3 * t, &frames[size_t(t)]);
    // Text information: classes 0..4 (4 reads as 0) and varied measures.
    const int mbs = (kW / 16) * (kH / 16);
    const size_t count = static_cast<size_t>(mbs);
    std::vector<uint8_t> cls(count), a(count), b(count);
    for (int i = 0; i < mbs; ++i) {
        cls[size_t(i)] = uint8_t((i * 7 / 3) % 5);
        a[size_t(i)] = uint8_t((i * 37) % 120);
        b[size_t(i)] = uint8_t((i * 11) % 16);
    }
    ns_avc::rvcEncScreenMap map;
    map.textClass = cls.data();
    map.measureA = a.data();
    map.measureB = b.data();
    map.widthMbs = kW / 16;
    map.heightMbs = kH / 16;
    const struct {
        int level, cabac, tolerance, refine;
        const char* md5;
    } cases[] = {
        {3, 0, 0, 1, "8f2277b4cff1dbb2345c59783384d974"}, {4, 1, 1, 1, "2cedbabf70ab4947ba750e72bb469eb9"},
        {5, 0, 2, 0, "55bd7a516b582dd1e45fae72770a6a13"}, {5, 1, 0, 1, "c566c91b7ae971e3d9736924c7eb7213"},
        {4, 0, 0, 0, "c647b1e91948299e1901e1ef66dd4f87"}, {3, 1, 2, 0, "2c7692e8e942bf10bde01b9dc1c330de"},
    };
    // What the streams exercise: text macroblocks and copies.
    int64_t texts = 0, copies = 0;
    for (const auto& c : cases) {
        const std::string what = "level " + std::to_string(c.level) + ", cabac " + std::to_string(c.cabac) +
                                 ", tolerance " + std::to_string(c.tolerance) + ", refine " + std::to_string(c.refine);
        ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(kW, kH, c.cabac ? 77 : 66, 30, 1, 28);
        cfg.entropy_cabac = c.cabac;
        cfg.screen_content = 1;
        cfg.sc_level = 2;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0) << what;
        ns_avc::rvcCModeDecisionSet md(0);
        ns_avc::rvcModeDecisionConfig mc;
        mc.decisionLevel = c.level;
        mc.motionLevel = c.level;
        mc.cabac = c.cabac;
        mc.screenContent = 1;
        mc.textInfo = 1;
        mc.matchTolerance = c.tolerance;
        mc.staticRefine = c.refine;
        mc.copyHints = 1;
        ASSERT_EQ(md.Configure(mc), 0) << what;
        std::vector<ns_avc::rvcMdCopyHint> hints(count);
        for (int i = 0; i < mbs; i += 9) hints[size_t(i)] = {int16_t(i % 4 - 1), int16_t(i % 18 == 0 ? -16 : 0), 0};
        md.SetCopyHints(&hints);
        md_test::ClipResult clip;
        ASSERT_EQ(md_test::EncodeClip(&core, &md, frames, kW, kH, &clip, &map), 0) << what;
        EXPECT_EQ(Md5(clip.coded.stream), c.md5) << what;
        enc_test::ExpectOwnDecoderGivesRecon(clip.coded, kW, kH, true, what);
        copies += md.copies();
        for (const auto& picture : clip.decisions)
            for (const auto& d : picture) texts += d.kind == ns_avc::rvcMbChoice::Text;
    }
    EXPECT_GT(texts, 0);
    EXPECT_GT(copies, 0);
}

}  // namespace
