// The encoder core's statistics of a picture's slices, checked against the
// stream from the outside: ffmpeg's -debug mb_type map of each decoded
// picture gives the macroblocks by kind, the stream's slice NAL units give
// the slice count, and their unescaped bytes the slice bits. One slice
// inline, slices on worker threads, wavefront rows and slices cut by size,
// CAVLC and CABAC; the mode decision chooses the macroblocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_nal_output.h"
#include "codec/enc_core/mode_decision.h"
#include "tests/codec/base/annexb_support.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using ns_avc::rvcEncStats;

struct Picture {
    rvcEncStats stats;
    int32_t slices = 0;                 // the core's result
    std::vector<uint8_t> annexB;        // the picture's NAL units
};

// Macroblock counts by ffmpeg's map letters: skip, Intra 16x16, Intra NxN,
// I_PCM, and inter by partition (16x16, 16x8, 8x16, 8x8).
struct KindCounts {
    int skip = 0, i16 = 0, inxn = 0, pcm = 0, p16x16 = 0, p16x8 = 0, p8x16 = 0, p8x8 = 0;
    bool operator==(const KindCounts&) const = default;
};

std::string Show(const KindCounts& k) {
    return "skip " + std::to_string(k.skip) + " I16 " + std::to_string(k.i16) + " INxN " + std::to_string(k.inxn) +
           " PCM " + std::to_string(k.pcm) + " P16x16 " + std::to_string(k.p16x16) + " P16x8 " +
           std::to_string(k.p16x8) + " P8x16 " + std::to_string(k.p8x16) + " P8x8 " + std::to_string(k.p8x8);
}

KindCounts FromStats(const rvcEncStats& s) {
    const int32_t* t = s.words + rvcEncStats::kMbTypes;
    KindCounts k;
    k.p16x16 = t[0];
    k.p16x8 = t[1];
    k.p8x16 = t[2];
    k.p8x8 = t[3] + t[4];  // P_8x8 and P_8x8ref0 read alike
    k.skip = t[5];
    k.inxn = t[8] + t[11];  // the 4x4 and the 8x8 transform
    k.i16 = t[9];
    k.pcm = t[10];
    return k;
}

KindCounts FromMap(const std::vector<std::string>& map) {
    KindCounts k;
    for (const std::string& e : map) {
        switch (e[2]) {
            case 'S': ++k.skip; break;
            case 'I': ++k.i16; break;
            case 'i': ++k.inxn; break;
            case 'P': ++k.pcm; break;
            case '>':
                if (e[3] == '-') ++k.p16x8;
                else if (e[3] == '|') ++k.p8x16;
                else if (e[3] == '+') ++k.p8x8;
                else ++k.p16x16;
                break;
            default: break;
        }
    }
    return k;
}

TEST(EncoderCoreCollector, SliceStatisticsMatchTheStream) {
    const int wMbs = 12, hMbs = 9;
    struct Case {
        const char* what;
        int slices, threads, wavefront, maxBytes, cabac;
    } cases[] = {
        {"one slice, CAVLC", 1, 1, 0, 0, 0},
        {"three slices on three workers, CABAC", 3, 3, 0, 0, 1},
        {"five slices on two workers, CAVLC", 5, 2, 0, 0, 0},
        {"wavefront rows on three threads, CABAC", 1, 3, 1, 0, 1},
        {"slices cut at 400 bytes, CAVLC", 1, 1, 0, 400, 0},
    };
    for (const Case& c : cases) {
        ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(16 * wMbs, 16 * hMbs, 100, 30, 2, 30);
        cfg.entropy_cabac = c.cabac;
        cfg.threads = c.threads;
        cfg.wavefront = c.wavefront;
        cfg.slice_max_bytes = c.maxBytes;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, c.slices), 0) << c.what;
        ns_avc::rvcCModeDecisionSet md(0);
        ns_avc::rvcModeDecisionConfig mc;
        mc.decisionLevel = 4;
        mc.motionLevel = 3;
        mc.cabac = c.cabac;
        mc.allowIntra8x8 = mc.allowInter8x8 = 1;
        ASSERT_EQ(md.Configure(mc), 0) << c.what;
        std::vector<Picture> pictures;
        std::vector<uint8_t> stream;
        for (int i = 0; i < 4; ++i) {
            ns_avc::rvcEncPicture* src = nullptr;
            ASSERT_EQ(core.AcquireSourcePicture(&src), 0) << c.what;
            src->CopyFromI420(enc_test::MakeFrame(cfg.width, cfg.height, i, 17).data());
            std::vector<uint8_t> buffer(size_t(wMbs * hMbs) * 768 + 4096);
            ns_avc::rvcCBsWriter writer(buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr);
            ns_avc::rvcEncPictureInput input;
            input.type = i == 0 ? ns_avc::rvcEncPictureType::Idr : ns_avc::rvcEncPictureType::P;
            input.picture_id = i;
            ns_avc::rvcEncPictureResult result;
            ASSERT_EQ(core.EncodePicture(input, &md, &writer, &result), 0) << c.what << " picture " << i;
            Picture p;
            p.stats = core.picture_stats();
            p.slices = result.slices;
            ASSERT_EQ(ns_avc::rvcPackAnnexB(writer, &p.annexB), 0);
            stream.insert(stream.end(), p.annexB.begin(), p.annexB.end());
            pictures.push_back(p);
        }
        const auto maps = enc_test::DebugMbMaps(stream);
        ASSERT_EQ(maps.size(), pictures.size()) << c.what;
        for (size_t i = 0; i < pictures.size(); ++i) {
            const std::string what = std::string(c.what) + ", picture " + std::to_string(i);
            const Picture& p = pictures[i];
            const int32_t* w = p.stats.words;
            // The slice NAL units of the picture and their unescaped bits.
            int64_t units = 0, bits = 0;
            for (const std::vector<uint8_t>& nal : syntax_test::SplitAnnexB(p.annexB)) {
                const int type = nal[0] & 0x1F;
                if (type != 1 && type != 5) continue;
                ++units;
                bits += int64_t(nal.size()) * 8;
            }
            EXPECT_EQ(w[rvcEncStats::kSliceUnits], units) << what;
            EXPECT_EQ(p.slices, units) << what;
            EXPECT_EQ(w[rvcEncStats::kBits], bits) << what;
            EXPECT_EQ(w[rvcEncStats::kDrop], 0) << what;
            EXPECT_EQ(w[rvcEncStats::kMbCounted], wMbs * hMbs) << what;
            // Slice runs: one per slice (the jobs run each of theirs).
            EXPECT_EQ(w[rvcEncStats::kSliceRuns], units) << what;
            const KindCounts fromStream = FromMap(maps[i]);
            EXPECT_EQ(FromStats(p.stats), fromStream) << what << ": statistics " << Show(FromStats(p.stats))
                                                      << ", stream " << Show(fromStream);
            int intra = fromStream.i16 + fromStream.inxn + fromStream.pcm;
            EXPECT_EQ(w[rvcEncStats::kInterMbs], wMbs * hMbs - intra) << what;
        }
        // The P pictures chose more than one kind: the comparison saw something.
        const KindCounts last = FromMap(maps.back());
        EXPECT_GT(last.skip + last.p16x16 + last.p16x8 + last.p8x16 + last.p8x8, 0) << c.what;
    }
}

// Screen content: the picture's screen-content count is its unchanged
// macroblocks (P-skips, and inter macroblocks without residual at vector
// (0, 0) of reference 0, as control kStaticMbs counts them), the count the
// scene analysis' long-term counters take. An IDR picture has none, a
// repeat of the previous picture has all, a picture changed below row 48
// has its P-skips (the type counts, held to ffmpeg's map above) plus the
// static ones.
TEST(EncoderCoreCollector, ScreenContentCountIsTheUnchangedMacroblocks) {
    const int wMbs = 8, hMbs = 6;
    ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(16 * wMbs, 16 * hMbs, 77, 30, 2, 30);
    cfg.screen_content = 1;
    cfg.sc_multi_reference = 1;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    ns_avc::rvcCModeDecisionSet md(0);
    ns_avc::rvcModeDecisionConfig mc;
    mc.decisionLevel = 4;
    mc.motionLevel = 3;
    ASSERT_EQ(md.Configure(mc), 0);
    const std::vector<uint8_t> a = enc_test::MakeFrame(cfg.width, cfg.height, 0, 1),
                               b = enc_test::MakeFrame(cfg.width, cfg.height, 9, 2);
    std::vector<uint8_t> half(a);
    // Rows 48 and below (luma and chroma) from b.
    const size_t ySize = size_t(cfg.width) * cfg.height;
    std::copy(b.begin() + long(48 * cfg.width), b.begin() + long(ySize), half.begin() + long(48 * cfg.width));
    for (size_t plane = 0; plane < 2; ++plane) {
        const size_t from = ySize + plane * ySize / 4 + size_t(24 * cfg.width / 2),
                     to = ySize + (plane + 1) * ySize / 4;
        std::copy(b.begin() + long(from), b.begin() + long(to), half.begin() + long(from));
    }
    const std::vector<const std::vector<uint8_t>*> frames = {&a, &a, &half};
    std::vector<int32_t> counts, statics, skips;
    for (size_t i = 0; i < frames.size(); ++i) {
        ns_avc::rvcEncPicture* src = nullptr;
        ASSERT_EQ(core.AcquireSourcePicture(&src), 0);
        src->CopyFromI420(frames[i]->data());
        std::vector<uint8_t> buffer(size_t(wMbs * hMbs) * 768 + 4096);
        ns_avc::rvcCBsWriter writer(buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr);
        ns_avc::rvcEncPictureInput input;
        input.type = i == 0 ? ns_avc::rvcEncPictureType::Idr : ns_avc::rvcEncPictureType::P;
        input.picture_id = int32_t(i);
        ns_avc::rvcEncPictureResult result;
        ASSERT_EQ(core.EncodePicture(input, &md, &writer, &result), 0) << i;
        counts.push_back(core.picture_stats().words[rvcEncStats::kScreenCount]);
        skips.push_back(core.picture_stats().words[rvcEncStats::kMbTypes + 5]);
        int32_t staticMbs = -1;
        ASSERT_EQ(core.Control(ns_avc::enc_control::kStaticMbs, nullptr, &staticMbs), 0);
        statics.push_back(staticMbs);
    }
    EXPECT_EQ(counts[0], 0);
    EXPECT_EQ(counts[1], wMbs * hMbs);
    EXPECT_EQ(counts[2], skips[2] + statics[2]);
    EXPECT_GE(counts[2], 3 * wMbs);  // the unchanged rows above 48
    EXPECT_LT(counts[2], wMbs * hMbs);
}

// A picture whose slices fail (a refused macroblock) reports the slices'
// error flags in its statistics, as control 0x810005 does.
TEST(EncoderCoreCollector, AFailedSliceLeavesItsErrorFlags) {
    struct Refuse final : ns_avc::rvcIMbDecision {
        ns_util::rvcResult Decide(int32_t addr, int32_t, ns_avc::rvcMbDecisionRecord* out) override {
            *out = ns_avc::rvcMbDecisionRecord{};
            return addr == 30 ? static_cast<ns_util::rvcResult>(0x80000008u) : 0;
        }
    } refuse;
    ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(16 * 8, 16 * 6, 77, 30, 1, 30);
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 2), 0);
    ns_avc::rvcEncPicture* src = nullptr;
    ASSERT_EQ(core.AcquireSourcePicture(&src), 0);
    src->CopyFromI420(enc_test::MakeFrame(cfg.width, cfg.height, 0, 3).data());
    std::vector<uint8_t> buffer(1 << 16);
    ns_avc::rvcCBsWriter writer(buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr);
    ns_avc::rvcEncPictureInput input;
    ns_avc::rvcEncPictureResult result;
    EXPECT_NE(core.EncodePicture(input, &refuse, &writer, &result), 0);
    uint32_t flags = 0;
    ASSERT_EQ(core.Control(ns_avc::enc_control::kErrorFlags, nullptr, &flags), 0);
    EXPECT_NE(flags, 0u);
    EXPECT_EQ(static_cast<uint32_t>(core.picture_stats().words[rvcEncStats::kDrop]), flags);
    EXPECT_EQ(result.error_flags, flags);
    // The first slice (rows 0-2) was coded whole; the second stopped at macroblock 30.
    EXPECT_EQ(core.picture_stats().words[rvcEncStats::kMbCounted], 30);
}

}  // namespace
