// The encoder core under random configurations and content (run under
// AddressSanitizer in the test build): sizes, profiles with and without the
// 8x8 transform, slice counts and size limits, worker threads, references,
// temporal layers, long-term pictures, deblocking settings and QPs from 0 to
// 51, with random decisions that stay valid wherever a slice edge falls.
// Every picture must code, nothing may be written past the output buffer,
// and every stream passes the stream check.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_mb_encoder.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using enc_test::PictureScript;
using ns_avc::rvcEncPictureType;
using ns_avc::rvcMbChoice;
using ns_avc::rvcMbDecisionRecord;

// Noise, or the moving test frame.
std::vector<uint8_t> Content(int width, int height, int t, bool noise, std::mt19937* rng) {
    if (!noise) return enc_test::MakeFrame(width, height, t, (*rng)());
    std::vector<uint8_t> f(size_t(width) * height * 3 / 2);
    for (auto& v : f) v = static_cast<uint8_t>((*rng)());
    return f;
}

// Decisions valid at any slice edge: DC intra of every size, I_PCM, inter
// partitions of every shape with vectors inside the reference's border, skips.
std::vector<rvcMbDecisionRecord> Decisions(int mbs, bool p, bool t8, int refs, std::mt19937* rng) {
    std::vector<rvcMbDecisionRecord> out(static_cast<size_t>(mbs));
    for (rvcMbDecisionRecord& d : out) {
        const uint32_t pick = (*rng)() % (p ? 10 : 4);
        d.qp = static_cast<int8_t>(static_cast<int>((*rng)() % 53) - 1);
        if (pick == 0) {
            d.kind = rvcMbChoice::Pcm;
        } else if (pick == 1) {
            d.kind = rvcMbChoice::Intra4x4;
        } else if (pick == 2 && t8) {
            d.kind = rvcMbChoice::Intra8x8;
        } else if (pick < 4) {
            d.kind = rvcMbChoice::Intra16x16;
        } else if (pick < 6) {
            d.kind = rvcMbChoice::Skip;
        } else {
            d.kind = rvcMbChoice::Inter;
            d.partition = static_cast<uint8_t>((*rng)() % 5);
            auto mv = [&]() { return static_cast<int16_t>(static_cast<int>((*rng)() % 161) - 80); };
            d.mvx = mv(), d.mvy = mv(), d.mvx2 = mv(), d.mvy2 = mv();
            d.refIdx = static_cast<uint8_t>((*rng)() % uint32_t(refs));
            d.refIdx2 = static_cast<uint8_t>((*rng)() % uint32_t(refs));
            bool sub = false;
            for (int q = 0; q < 4; ++q) {
                d.subType[q] = static_cast<uint8_t>((*rng)() % 4);
                sub |= d.subType[q] != 0;
                d.subRef[q] = static_cast<uint8_t>((*rng)() % uint32_t(refs));
                for (auto& v : d.subMv[q]) v[0] = mv(), v[1] = mv();
            }
            d.transform8x8 = static_cast<uint8_t>(t8 && !(d.partition >= 3 && sub) && (*rng)() % 2);
        }
    }
    return out;
}

TEST(EncoderCoreSoak, RandomConfigurationsAndContentPassTheStreamCheck) {
    std::mt19937 rng(20261214);
    for (int round = 0; round < 14; ++round) {
        ns_avc::rvcEncStreamConfig cfg;
        const int wMbs = 1 + int(rng() % 9), hMbs = 1 + int(rng() % 7);
        cfg.width = 16 * wMbs;
        cfg.height = 16 * hMbs;
        cfg.displayWidth = cfg.width - 2 * int(rng() % 4);
        cfg.displayHeight = cfg.height - 2 * int(rng() % 4);
        const int profiles[] = {66, 77, 100};
        cfg.profile_idc = profiles[rng() % 3];
        cfg.level_idc = 40;
        const bool t8 = cfg.profile_idc == 100 && rng() % 2;
        if (t8) {
            cfg.several_pps = 1;
            cfg.weighted_pred = 1;
            cfg.transform_mode = 2;
        }
        cfg.ref_frames = 1 + int(rng() % 4);
        cfg.temporal_layers = rng() % 3 == 0 ? 1 + int(rng() % 3) : 1;
        cfg.long_term = cfg.ref_frames > 1 && rng() % 3 == 0;
        cfg.long_term_period = 1 + int(rng() % 4);
        cfg.long_term_count = 1;
        cfg.qp = int(rng() % 52);
        cfg.disable_deblocking = int(rng() % 3);
        cfg.alpha_offset_div2 = int(rng() % 13) - 6;
        cfg.beta_offset_div2 = int(rng() % 13) - 6;
        cfg.threads = 1 + int(rng() % 4);
        int slices = 1 + int(rng() % 8);
        const bool noise = rng() % 2;
        // The hard case: QP 0 on noise, eight slices or a size limit.
        if (round < 2) {
            cfg.qp = 0;
            slices = 8;
            cfg.threads = 4;
            cfg.width = 16 * 8;
            cfg.height = cfg.displayHeight = 16 * 6;
            cfg.displayWidth = cfg.width;
        }
        if (round == 1 || (round > 2 && rng() % 4 == 0)) cfg.slice_max_bytes = 100 + int(rng() % 1500);
        // Wavefront rows in a third of the later rounds (their own generator, so
        // the other rounds keep their content).
        std::mt19937 rows(uint32_t(round) * 7919u);
        if (round > 2 && cfg.slice_max_bytes == 0 && rows() % 3 == 0) {
            cfg.wavefront = 1;
            cfg.threads = 2 + int(rows() % 8);
        }
        const std::string what = "round " + std::to_string(round) + ": " + std::to_string(cfg.width) + "x" +
                                 std::to_string(cfg.height) + " profile " + std::to_string(cfg.profile_idc) +
                                 " t8 " + std::to_string(t8) + " refs " + std::to_string(cfg.ref_frames) +
                                 " layers " + std::to_string(cfg.temporal_layers) + " long-term " +
                                 std::to_string(cfg.long_term) + " qp " + std::to_string(cfg.qp) + " slices " +
                                 std::to_string(slices) + " bytes " + std::to_string(cfg.slice_max_bytes) +
                                 " threads " + std::to_string(cfg.threads) + " wavefront " +
                                 std::to_string(cfg.wavefront);
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, slices), 0) << what;
        const int mbs = (cfg.width / 16) * (cfg.height / 16);
        enc_test::Coded coded;
        for (int i = 0; i < 6; ++i) {
            PictureScript p;
            p.type = i == 0 || rng() % 8 == 0 ? rvcEncPictureType::Idr
                     : rng() % 6 == 0         ? rvcEncPictureType::I
                                              : rvcEncPictureType::P;
            const int period = 1 << (cfg.temporal_layers - 1);
            if (p.type != rvcEncPictureType::Idr && i % period != 0)
                p.temporal_id = cfg.temporal_layers - 1 - __builtin_ctz(unsigned(i % period));
            p.picture_id = i;
            p.frame = Content(cfg.width, cfg.height, i, noise, &rng);
            // One reference with temporal layers; otherwise list 0 holds every one.
            const int refs = cfg.temporal_layers > 1 ? 1 : std::max(1, core.reference_count());
            p.decisions = Decisions(mbs, p.type == rvcEncPictureType::P, t8, refs, &rng);
            ASSERT_EQ(enc_test::EncodeSequence(&core, {p}, cfg.displayWidth, cfg.displayHeight, &coded), 0)
                << what << ", picture " << i;
        }
        enc_test::ExpectDecodesToRecon(coded, cfg.displayWidth, cfg.displayHeight, what);
    }
}

// Screen content under random settings: levels 0 to 2, the matrices, the
// first-IDR passes, slices by count or size, threads and wavefront rows,
// with text macroblocks, block copies wherever the slice's encoder allows
// one (decided per macroblock, the same on every thread) and the plain
// kinds. Every picture codes and our screen-content decoder reproduces
// every reconstruction.
class RandomScreenDecision : public ns_avc::rvcIMbDecision {
public:
    RandomScreenDecision(std::vector<rvcMbDecisionRecord> plain, uint32_t seed, int level, int widthMbs)
        : plain_(std::move(plain)), seed_(seed), level_(level), widthMbs_(widthMbs) {}
    ns_util::rvcResult Decide(int32_t mbAddr, int32_t, rvcMbDecisionRecord* out) override {
        *out = plain_[size_t(mbAddr)];
        return 0;
    }
    ns_util::rvcResult BeginSlice(const ns_avc::rvcMbDecisionSlice& slice) override {
        // Each slot is set by the thread that runs it.
        encoders_[size_t(slice.slot)] = slice.encoder;
        return 0;
    }
    ns_util::rvcResult DecideInSlice(int32_t slot, int32_t mbAddr, int32_t sliceType,
                                     rvcMbDecisionRecord* out) override {
        std::mt19937 rng(seed_ * 1009u + uint32_t(mbAddr));
        *out = plain_[size_t(mbAddr)];
        // A P picture the core turned into an I picture (a scene change).
        if (sliceType == 2 && (out->kind == rvcMbChoice::Inter || out->kind == rvcMbChoice::Skip))
            *out = rvcMbDecisionRecord{};
        const uint32_t pick = rng() % 6;
        if (level_ >= 1 && pick == 0) {
            *out = rvcMbDecisionRecord{};
            out->kind = rvcMbChoice::Text;
        } else if (level_ >= 2 && sliceType == 2 && pick < 4) {
            // A copy from somewhere above or to the left, when the encoder allows it.
            const int x = mbAddr % widthMbs_, y = mbAddr / widthMbs_;
            for (int attempt = 0; attempt < 4; ++attempt) {
                const int sx = int(rng() % uint32_t(16 * widthMbs_)), sy = int(rng() % uint32_t(16 * y + 1));
                const int mvx = 4 * (sx - 16 * x), mvy = 4 * (sy - 16 * y);
                if (encoders_[size_t(slot)] != nullptr && encoders_[size_t(slot)]->CanBlockCopy(mbAddr, mvx, mvy)) {
                    *out = rvcMbDecisionRecord{};
                    out->kind = rvcMbChoice::BlockCopy;
                    out->mvx = static_cast<int16_t>(mvx);
                    out->mvy = static_cast<int16_t>(mvy);
                    if (rng() % 3 == 0) out->qp = static_cast<int8_t>(rng() % 52);
                    break;
                }
            }
        }
        return 0;
    }

private:
    std::vector<rvcMbDecisionRecord> plain_;
    uint32_t seed_;
    int level_;
    int widthMbs_;
    std::array<const ns_avc::rvcCMbEncoder*, 16> encoders_{};
};

TEST(EncoderCoreSoak, RandomScreenContentDecodesInOurDecoder) {
    std::mt19937 rng(20261215);
    for (int round = 0; round < 10; ++round) {
        ns_avc::rvcEncStreamConfig cfg;
        const int wMbs = 2 + int(rng() % 8), hMbs = 2 + int(rng() % 7);
        cfg.width = 16 * wMbs;
        cfg.height = 16 * hMbs;
        cfg.displayWidth = cfg.width - 2 * int(rng() % 3);
        cfg.displayHeight = cfg.height - 2 * int(rng() % 3);
        cfg.profile_idc = rng() % 2 ? 100 : 77;
        cfg.level_idc = 40;
        cfg.screen_content = 1;
        cfg.sc_level = int(rng() % 3);
        if (cfg.profile_idc == 100 && rng() % 2) {
            cfg.several_pps = 1;
            cfg.scaling_matrix = 1;
            cfg.transform_mode = rng() % 2 ? 2 : 0;
        }
        cfg.idr_reencode = int(rng() % 2);
        cfg.ref_frames = 1 + int(rng() % 3);
        // References ranked by matches: the list's length is the core's
        // choice, so the random decisions use reference 0 only.
        cfg.sc_multi_reference = int(rng() % 2);
        cfg.sc_scene_intra = int(rng() % 2);
        cfg.qp = int(rng() % 52);
        cfg.disable_deblocking = int(rng() % 3);
        cfg.threads = 1 + int(rng() % 4);
        int slices = 1 + int(rng() % 4);
        if (rng() % 4 == 0) cfg.slice_max_bytes = 100 + int(rng() % 800);
        if (cfg.slice_max_bytes == 0 && rng() % 3 == 0) {
            cfg.wavefront = 1;
            cfg.threads = 2 + int(rng() % 6);
        }
        // Long-term mode: layer 0's two indices beside one short-term slot.
        if (cfg.ref_frames == 3 && rng() % 2) {
            cfg.long_term = 1;
            cfg.long_term_count = 2;
            cfg.long_term_period = 1 + int(rng() % 3);
        }
        const bool noise = rng() % 2;
        const std::string what = "round " + std::to_string(round) + ": " + std::to_string(cfg.width) + "x" +
                                 std::to_string(cfg.height) + " profile " + std::to_string(cfg.profile_idc) +
                                 " long-term " + std::to_string(cfg.long_term) + " level " + std::to_string(cfg.sc_level) + " matrices " +
                                 std::to_string(cfg.scaling_matrix) + " qp " + std::to_string(cfg.qp) + " slices " +
                                 std::to_string(slices) + " bytes " + std::to_string(cfg.slice_max_bytes) +
                                 " threads " + std::to_string(cfg.threads) + " wavefront " +
                                 std::to_string(cfg.wavefront) + " multi-reference " +
                                 std::to_string(cfg.sc_multi_reference);
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, slices), 0) << what;
        const int mbs = wMbs * hMbs;
        const bool t8 = cfg.transform_mode == 2;
        enc_test::Coded coded;
        for (int i = 0; i < 5; ++i) {
            PictureScript p;
            p.type = i == 0 ? rvcEncPictureType::Idr : rng() % 4 == 0 ? rvcEncPictureType::I : rvcEncPictureType::P;
            p.frame = Content(cfg.width, cfg.height, i, noise, &rng);
            const int refs = cfg.sc_multi_reference ? 1 : std::max(1, core.reference_count());
            RandomScreenDecision decision(Decisions(mbs, p.type == rvcEncPictureType::P, t8, refs, &rng), rng(),
                                          cfg.sc_level, wMbs);
            p.decision = &decision;
            ASSERT_EQ(enc_test::EncodeSequence(&core, {p}, cfg.displayWidth, cfg.displayHeight, &coded, 1u << 20), 0)
                << what << ", picture " << i;
        }
        enc_test::ExpectOwnDecoderGivesRecon(coded, cfg.displayWidth, cfg.displayHeight, true, what);
    }
}

}  // namespace
