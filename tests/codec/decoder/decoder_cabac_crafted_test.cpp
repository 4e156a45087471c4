// CABAC pictures made with the codec's CABAC syntax writer: I_PCM
// macroblocks between Intra16x16 ones (the arithmetic decoder stops before
// the samples and restarts after them; the mb_qp_delta context after an
// I_PCM macroblock) decode equal to ffmpeg; and faulty slices (cut short,
// random slice data after well-formed headers, cabac_init_idc 3, an
// mb_qp_delta out of range, an end_of_slice_flag never set) fail the
// picture with a result, read nothing past their NAL unit (the units are
// exact-size heap copies under AddressSanitizer) and the next IDR decodes.
#include "tests/codec/decoder/cabac_craft_support.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/support/skip_or_fail.h"

#include "codec/avc/decoder/annexb_units.h"
#include "codec/util/cpu_flags.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using dec_test::CabacCraftMb;

std::vector<CabacCraftMb> RandomMbs(std::mt19937& rng, int count, int pcmPercent) {
    std::vector<CabacCraftMb> mbs(static_cast<size_t>(count));
    int qp = 0;  // offset from the slice QP, kept within +-12
    for (auto& m : mbs) {
        m.pcm = int(rng() % 100) < pcmPercent;
        if (m.pcm) {
            for (auto& v : m.samples) v = static_cast<uint8_t>(rng());
        } else {
            int d = static_cast<int>(rng() % 7) - 3;
            if (qp + d > 12 || qp + d < -12) d = -d;
            qp += d;
            m.qpDelta = d;
        }
    }
    return mbs;
}

TEST(DecoderCabacCrafted, PcmBetweenIntra16x16EqualsFfmpeg) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    struct Case {
        const char* name;
        int w, h, qp, pcmPercent;
    };
    const Case cases[] = {{"one macroblock", 1, 1, 26, 100}, {"mixed 4x3", 4, 3, 30, 50},
                          {"mostly pcm 6x4", 6, 4, 20, 80},   {"sparse pcm 8x5", 8, 5, 40, 15}};
    std::mt19937 rng(1234);
    for (const Case& c : cases) {
        std::vector<uint8_t> stream = dec_test::CabacCraftParameterSets(c.w, c.h, false);
        for (int pic = 0; pic < 3; ++pic) {
            const std::vector<uint8_t> idr =
                dec_test::CabacCraftIntraPicture(c.w, c.h, c.qp, pic, RandomMbs(rng, c.w * c.h, c.pcmPercent));
            ASSERT_FALSE(idr.empty()) << c.name;
            stream.insert(stream.end(), idr.begin(), idr.end());
        }
        std::string err;
        const std::vector<std::string> expected = dec_test::FfmpegFrameMd5(stream, &err);
        ASSERT_EQ(expected.size(), 3u) << c.name << ": " << err;
        for (const uint32_t cpu : {0u, ns_util::rvc_cpu_flags()}) {
            const dec_test::CoreRun run = dec_test::RunCore(stream, {}, cpu);
            for (size_t i = 0; i < run.codes.size(); ++i) EXPECT_EQ(run.codes[i], 0) << c.name << ": call " << i;
            ASSERT_EQ(run.md5.size(), expected.size()) << c.name;
            for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.md5[i], expected[i]) << c.name << ": " << i;
        }
    }
}

// Random levels in scan positions first..15 up to a chosen last position;
// at most one a block up to `big` (levels from 15 up take the EG0 suffix).
// The pictures stay within the transforms' 16-bit range, where decoders
// agree (beyond it they need not).
void RandomLevels(std::mt19937& rng, int first, int big, std::array<int16_t, 16>* out) {
    out->fill(0);
    if (rng() % 4 == 0) return;
    const int last = first + static_cast<int>(rng() % uint32_t(16 - first));
    bool bigUsed = false;
    for (int i = first; i <= last; ++i) {
        if (i < last && rng() % 2) continue;
        int mag = 1 + static_cast<int>(rng() % 3);
        if (!bigUsed && rng() % 8 == 0) {
            mag = 1 + static_cast<int>(rng() % uint32_t(big));
            bigUsed = true;
        }
        (*out)[size_t(i)] = static_cast<int16_t>(rng() % 2 ? mag : -mag);
    }
}

std::vector<CabacCraftMb> RandomResidualMbs(std::mt19937& rng, int count, bool pSlice) {
    std::vector<CabacCraftMb> mbs = RandomMbs(rng, count, 10);
    int qp = 0;  // offset from the slice QP, kept within +-4 (levels stay in range)
    for (auto& m : mbs) {
        if (m.pcm) continue;
        int d = static_cast<int>(rng() % 3) - 1;
        if (qp + d > 4 || qp + d < -4) d = -d;
        qp += d;
        m.qpDelta = d;
        m.skip = pSlice && rng() % 4 == 0;
        RandomLevels(rng, 0, 3, &m.dc);
        m.luma = rng() % 2;
        if (m.luma)
            for (auto& block : m.ac) RandomLevels(rng, 1, 15, &block);
    }
    return mbs;
}

// P slices under each cabac_init_idc (x264 writes 0 only): skipped, Intra
// 16x16 macroblocks with DC and AC levels, I_PCM; every context set's
// contexts of these elements against ffmpeg.
TEST(DecoderCabacCrafted, PSlicesOfEveryInitIdcEqualFfmpeg) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    const int w = 8, h = 6;
    std::mt19937 rng(2024);
    for (int idc = 0; idc < 3; ++idc) {
        for (int qp : {12, 20}) {
            const std::string name = "cabac_init_idc " + std::to_string(idc) + " qp " + std::to_string(qp);
            std::vector<uint8_t> stream = dec_test::CabacCraftParameterSets(w, h, false);
            dec_test::CabacCraftSlice i;
            i.sliceQp = qp;
            const std::vector<uint8_t> idr = dec_test::CabacCraftPicture(w, h, i, RandomResidualMbs(rng, w * h, false));
            dec_test::CabacCraftSlice p;
            p.idr = false;
            p.cabacInitIdc = idc;
            p.sliceQp = qp;
            const std::vector<uint8_t> pic = dec_test::CabacCraftPicture(w, h, p, RandomResidualMbs(rng, w * h, true));
            ASSERT_FALSE(idr.empty() || pic.empty()) << name;
            stream.insert(stream.end(), idr.begin(), idr.end());
            stream.insert(stream.end(), pic.begin(), pic.end());
            std::string err;
            const std::vector<std::string> expected = dec_test::FfmpegFrameMd5(stream, &err);
            ASSERT_EQ(expected.size(), 2u) << name << ": " << err;
            const dec_test::CoreRun run = dec_test::RunCore(stream, {}, ns_util::rvc_cpu_flags());
            for (size_t k = 0; k < run.codes.size(); ++k) EXPECT_EQ(run.codes[k], 0) << name << ": call " << k;
            ASSERT_EQ(run.md5.size(), expected.size()) << name;
            for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(run.md5[k], expected[k]) << name << ": picture " << k;
        }
    }
}

TEST(DecoderCabacCrafted, FaultySlicesFailAndTheNextIdrDecodes) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    const int w = 5, h = 4;
    std::mt19937 rng(99);
    const std::vector<uint8_t> sets = dec_test::CabacCraftParameterSets(w, h, false);
    const std::vector<uint8_t> good = dec_test::CabacCraftIntraPicture(w, h, 28, 7, RandomMbs(rng, w * h, 30));
    ASSERT_FALSE(good.empty());
    std::string err;
    std::vector<uint8_t> goodStream = sets;
    goodStream.insert(goodStream.end(), good.begin(), good.end());
    const std::vector<std::string> goodMd5 = dec_test::FfmpegFrameMd5(goodStream, &err);
    ASSERT_EQ(goodMd5.size(), 1u) << err;

    std::vector<uint8_t> random(300);
    for (auto& b : random) b = static_cast<uint8_t>(rng());
    const std::vector<uint8_t> zeros(40, 0);
    std::vector<CabacCraftMb> bigDelta = RandomMbs(rng, w * h, 0);
    bigDelta[3].qpDelta = 26;  // beyond +25
    dec_test::CabacCraftSlice p;
    p.idr = false;
    p.cabacInitIdc = 3;
    struct Case {
        const char* name;
        std::vector<uint8_t> units;  // after the parameter sets
    };
    std::vector<Case> cases = {
        {"cut in the middle", std::vector<uint8_t>(good.begin(), good.begin() + long(good.size() / 2))},
        {"cut after the header", std::vector<uint8_t>(good.begin(), good.begin() + 12)},
        {"random slice data", dec_test::CabacCraftRawSlice(w, h, {}, random.data(), random.size())},
        {"zero slice data", dec_test::CabacCraftRawSlice(w, h, {}, zeros.data(), zeros.size())},
        {"end_of_slice_flag never set",
         dec_test::CabacCraftIntraPicture(w, h, 28, 1, RandomMbs(rng, w * h, 30), false)},
        {"mb_qp_delta out of range", dec_test::CabacCraftIntraPicture(w, h, 28, 2, bigDelta)},
    };
    // A good IDR, then a P slice with cabac_init_idc 3.
    std::vector<uint8_t> withP = good;
    const std::vector<uint8_t> pSlice = dec_test::CabacCraftRawSlice(w, h, p, random.data(), 50);
    withP.insert(withP.end(), pSlice.begin(), pSlice.end());
    cases.push_back({"cabac_init_idc 3", withP});
    for (const Case& c : cases) {
        ASSERT_FALSE(c.units.empty()) << c.name;
        std::vector<uint8_t> stream = sets;
        stream.insert(stream.end(), c.units.begin(), c.units.end());
        stream.insert(stream.end(), good.begin(), good.end());
        const dec_test::CoreRun run = dec_test::RunCore(stream, {}, ns_util::rvc_cpu_flags());
        bool failed = false;
        for (const auto code : run.codes) failed = failed || ns_util::rvcFailed(code);
        EXPECT_TRUE(failed) << c.name;
        ASSERT_FALSE(run.md5.empty()) << c.name;
        EXPECT_EQ(run.md5.back(), goodMd5[0]) << c.name << ": the IDR after it";
        EXPECT_FALSE(run.codes.empty() || ns_util::rvcFailed(run.codes.back())) << c.name;
    }
}

}  // namespace
