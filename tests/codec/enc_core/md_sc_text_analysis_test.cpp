// The screen-content decision owns the text analysis of its text
// macroblocks: Open creates it (a failing creation fails Open and leaves no
// analysis), Close deletes it, every text record it decides carries it, and
// a stream coded with it has the bytes of the same decisions analysed by
// the macroblock encoder's own analysis.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "codec/enc_core/md_sc_mode_decision.h"
#include "tests/codec/enc_core/desktop_clip_support.h"
#include "tests/codec/enc_core/md_stream_support.h"

namespace {

constexpr int kW = 320, kH = 192;

// A screen decision whose analysis cannot be made: null with the given code.
class FailingTextDecision : public ns_avc::rvcCScModeDecision {
public:
    explicit FailingTextDecision(ns_util::rvcResult code) : rvcCScModeDecision(0), code_(code) {}
    int made = 0;

protected:
    std::unique_ptr<ns_avc::rvcCEncTextQuantRecon> MakeTextAnalysis(ns_util::rvcResult* result) override {
        ++made;
        *result = code_;
        return nullptr;
    }

private:
    ns_util::rvcResult code_;
};

TEST(ScreenTextAnalysis, OpenCreatesItCloseDeletesIt) {
    ns_util::rvcResult r = -1;
    const auto md = ns_avc::CreateScModeDecision(&r, 0);
    ASSERT_NE(md, nullptr);
    ASSERT_EQ(r, 0);
    auto* sc = dynamic_cast<ns_avc::rvcCScModeDecision*>(md.get());
    ASSERT_NE(sc, nullptr);
    ASSERT_NE(sc->text_analysis(), nullptr);
    EXPECT_EQ(sc->Close(), 0);
    EXPECT_EQ(sc->text_analysis(), nullptr);
    EXPECT_EQ(sc->Close(), 0);  // closing twice is harmless
    // Reopening makes a fresh analysis.
    ASSERT_EQ(sc->Open(), 0);
    EXPECT_NE(sc->text_analysis(), nullptr);
    ASSERT_EQ(sc->Open(), 0);
    EXPECT_NE(sc->text_analysis(), nullptr);
}

TEST(ScreenTextAnalysis, AFailingCreationFailsOpen) {
    const struct {
        ns_util::rvcResult made, opened;
    } cases[] = {
        // The analysis' own code comes back.
        {ns_avc::text_quant_error::kMemory, ns_avc::text_quant_error::kMemory},
        // No object but no failure bits: the decision's creation failure.
        {0, ns_avc::md_error::kCreateFailed},
        {static_cast<ns_util::rvcResult>(0x00010000u), ns_avc::md_error::kCreateFailed},
    };
    for (const auto& c : cases) {
        FailingTextDecision md(c.made);
        EXPECT_EQ(md.Open(), c.opened) << std::hex << c.made;
        EXPECT_EQ(md.made, 1);
        EXPECT_EQ(md.text_analysis(), nullptr);
    }
}

// Forwards to the decision set but takes the analysis off every text record,
// so that the macroblock encoder analyses with its own.
class WithoutTextAnalysis : public ns_avc::rvcIMbDecision {
public:
    explicit WithoutTextAnalysis(ns_avc::rvcIMbDecision* inner) : inner_(inner) {}
    ns_util::rvcResult Decide(int32_t mbAddr, int32_t sliceType, ns_avc::rvcMbDecisionRecord* out) override {
        return Strip(inner_->Decide(mbAddr, sliceType, out), out);
    }
    ns_util::rvcResult BeginSlice(const ns_avc::rvcMbDecisionSlice& slice) override {
        return inner_->BeginSlice(slice);
    }
    ns_util::rvcResult DecideInSlice(int32_t slot, int32_t mbAddr, int32_t sliceType,
                                     ns_avc::rvcMbDecisionRecord* out) override {
        return Strip(inner_->DecideInSlice(slot, mbAddr, sliceType, out), out);
    }
    ns_util::rvcResult SetLevels(int32_t decisionLevel, int32_t motionLevel) override {
        return inner_->SetLevels(decisionLevel, motionLevel);
    }
    void CodedAsSkip(int32_t slot, int32_t mbAddr) override { inner_->CodedAsSkip(slot, mbAddr); }

private:
    static ns_util::rvcResult Strip(ns_util::rvcResult r, ns_avc::rvcMbDecisionRecord* out) {
        out->textAnalysis = nullptr;
        out->textContext = nullptr;
        return r;
    }
    ns_avc::rvcIMbDecision* inner_;
};

TEST(ScreenTextAnalysis, TextRecordsCarryTheDecisionsAnalysis) {
    static const desktop_clip::Desktop desktop(kW, kH);
    std::vector<std::vector<uint8_t>> frames(6);
    for (int t = 0; t < 6; ++t) desktop.Frame(90 + 3 * t, &frames[size_t(t)]);
    // Text information of classes 1..3 everywhere: class, measure A, measure B.
    ns_avc::rvcEncScreenMap map;
    map.widthMbs = kW / 16;
    map.heightMbs = kH / 16;
    const size_t count = static_cast<size_t>(map.widthMbs * map.heightMbs);
    std::vector<uint8_t> info(3 * count);
    for (size_t i = 0; i < count; ++i) {
        info[i] = uint8_t(1 + i % 3);
        info[count + i] = uint8_t((i * 37) % 120);
        info[2 * count + i] = uint8_t((i * 11) % 16);
    }
    map.textClass = info.data();
    map.measureA = info.data() + count;
    map.measureB = info.data() + 2 * count;
    for (int cabac : {0, 1}) {
        std::vector<uint8_t> streams[2];
        for (int own : {0, 1}) {
            const std::string what = "cabac " + std::to_string(cabac) + ", encoder's analysis " + std::to_string(own);
            ns_avc::rvcCEncoderCore core;
            ASSERT_EQ(core.Configure(md_test::ScreenStreamConfig(kW, kH, cabac), 1), 0) << what;
            ns_avc::rvcCModeDecisionSet md(0);
            ns_avc::rvcModeDecisionConfig mc;
            mc.decisionLevel = 5;
            mc.motionLevel = 5;
            mc.cabac = cabac;
            mc.screenContent = 1;
            mc.textInfo = 1;
            ASSERT_EQ(md.Configure(mc), 0) << what;
            std::set<const ns_avc::rvcCEncTextQuantRecon*> owned;
            for (int s = 0; s < ns_avc::rvcCModeDecisionSet::kSlots; ++s) {
                const auto* sc = dynamic_cast<const ns_avc::rvcCScModeDecision*>(md.slot(s));
                ASSERT_NE(sc, nullptr);
                ASSERT_NE(sc->text_analysis(), nullptr);
                owned.insert(sc->text_analysis());
            }
            EXPECT_EQ(owned.size(), size_t(ns_avc::rvcCModeDecisionSet::kSlots)) << what;
            WithoutTextAnalysis stripped(&md);
            md_test::ClipResult clip;
            ASSERT_EQ(md_test::EncodeClip(&core, own ? static_cast<ns_avc::rvcIMbDecision*>(&stripped) : &md, frames,
                                          kW, kH, &clip, &map),
                      0)
                << what;
            int64_t texts = 0;
            for (const auto& picture : clip.decisions)
                for (const auto& d : picture) {
                    if (d.kind != ns_avc::rvcMbChoice::Text) continue;
                    ++texts;
                    if (own) continue;
                    EXPECT_EQ(owned.count(d.textAnalysis), 1u) << what;
                    EXPECT_NE(d.textContext, nullptr) << what;
                }
            EXPECT_GT(texts, 0) << what;
            enc_test::ExpectOwnDecoderGivesRecon(clip.coded, kW, kH, true, what);
            streams[own] = clip.coded.stream;
        }
        EXPECT_EQ(streams[0], streams[1]) << "cabac " << cabac;
    }
}

}  // namespace
