// Streams of the encoder core decoded by ffmpeg (with -err_detect explode
// -xerror): every decoded picture equals the core's own reconstruction.
// A scripted decision forces the macroblock kinds, modes, vectors,
// references and QPs.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <tuple>

#include "codec/enc_core/enc_core_result.h"
#include "codec/util/thread_pool.h"
#include "tests/codec/base/annexb_support.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using enc_test::ExpectDecodesToRecon;
using enc_test::InterScript;
using enc_test::IntraScript;

using enc_test::PictureScript;
using ns_avc::rvcEncPictureType;
using ns_avc::rvcMbChoice;
using ns_avc::rvcMbDecisionRecord;

ns_avc::rvcEncStreamConfig Config(int width, int height) { return enc_test::StreamConfig(width, height, 77, 30, 3, 30); }

// The pictures coded again with CAVLC (a CABAC stream's decisions): the
// same reconstructions, byte for byte.
void ExpectCavlcGivesTheSameRecon(ns_avc::rvcEncStreamConfig cfg, int slices, const std::vector<PictureScript>& pictures,
                                  const enc_test::Coded& cabac, const std::string& what) {
    cfg.entropy_cabac = 0;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, slices), 0) << what;
    enc_test::Coded cavlc;
    ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, &cavlc), 0) << what;
    EXPECT_NE(cavlc.stream, cabac.stream) << what;
    EXPECT_TRUE(cavlc.recon == cabac.recon) << what << ": CAVLC and CABAC reconstructions differ";
}

// The CABAC rows also code the same decisions with CAVLC: both
// reconstructions are the same pictures.
TEST(EncoderCoreStream, IntraPicturesDecodeToTheReconstruction) {
    struct Case {
        int widthMbs, heightMbs, slices, profile, cabac;
    } cases[] = {{11, 9, 1, 66, 0}, {11, 9, 3, 77, 0}, {5, 8, 8, 100, 0}, {1, 1, 1, 77, 0},
                 {11, 9, 1, 77, 1}, {11, 9, 3, 100, 1}, {5, 8, 8, 100, 1}, {1, 1, 1, 77, 1}};
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.widthMbs) + "x" + std::to_string(c.heightMbs) + " slices " +
                                 std::to_string(c.slices) + " profile " + std::to_string(c.profile) +
                                 (c.cabac ? " CABAC" : " CAVLC");
        ns_avc::rvcEncStreamConfig cfg = Config(16 * c.widthMbs, 16 * c.heightMbs);
        cfg.profile_idc = c.profile;
        cfg.entropy_cabac = c.cabac;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, c.slices), 0) << what;
        // The rows the slices start at, as the core splits them.
        ns_util::rvcCPairList split;
        int32_t count = c.slices;
        split.SplitEven(1, c.heightMbs, &count, 0);
        std::vector<int> firstRows;
        for (int s = 0; s < count; ++s) firstRows.push_back(static_cast<int>(split.pairs()[size_t(s)].first));
        std::vector<PictureScript> pictures(3);
        pictures[1].type = rvcEncPictureType::I;
        for (size_t i = 0; i < pictures.size(); ++i) {
            pictures[i].decisions = IntraScript(c.widthMbs, c.heightMbs, firstRows, uint32_t(11 + i));
            pictures[i].frame = enc_test::MakeFrame(cfg.width, cfg.height, int(i), 5);
        }
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, &coded), 0) << what;
        ASSERT_EQ(coded.results.size(), 3u);
        EXPECT_EQ(coded.results[0].idr_pic_id, 2);
        EXPECT_EQ(coded.results[1].idr_pic_id, -1);
        EXPECT_EQ(coded.results[1].frame_num, 1);
        EXPECT_EQ(coded.results[2].idr_pic_id, 3);
        EXPECT_EQ(coded.results[2].frame_num, 0);
        ExpectDecodesToRecon(coded, cfg.width, cfg.height, what);
        if (c.cabac) ExpectCavlcGivesTheSameRecon(cfg, c.slices, pictures, coded, what);
    }
}

TEST(EncoderCoreStream, PredictedPicturesDecodeToTheReconstruction) {
    // Slice counts with the deblocking settings: across slice edges (0),
    // off (1), within slices only (2), with offsets; CABAC with each
    // cabac_init_idc.
    struct Case {
        int slices, idc, alpha, beta, cabac, initIdc;
    } cases[] = {{1, 0, 0, 0, 0, 0}, {3, 0, 2, -3, 0, 0}, {3, 1, 0, 0, 0, 0}, {4, 2, -6, 6, 0, 0},
                 {1, 0, 0, 0, 1, 0},  {3, 0, 2, -3, 1, 1}, {4, 2, -6, 6, 1, 2}};
    for (const Case& c : cases) {
        const int slices = c.slices;
        const int wMbs = 11, hMbs = 9;
        ns_avc::rvcEncStreamConfig cfg = Config(16 * wMbs, 16 * hMbs);
        cfg.entropy_cabac = c.cabac;
        cfg.cabac_init_idc = c.initIdc;
        cfg.disable_deblocking = c.idc;
        cfg.alpha_offset_div2 = c.alpha;
        cfg.beta_offset_div2 = c.beta;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, slices), 0);
        std::vector<PictureScript> pictures(6);
        for (size_t i = 0; i < pictures.size(); ++i) {
            pictures[i].frame = enc_test::MakeFrame(cfg.width, cfg.height, int(i), 9);
            if (i == 0) {
                pictures[i].decisions.assign(size_t(wMbs * hMbs), rvcMbDecisionRecord{});
                continue;
            }
            pictures[i].type = rvcEncPictureType::P;
            pictures[i].decisions = InterScript(wMbs, hMbs, std::min<int>(int(i), cfg.ref_frames), uint32_t(40 + i));
        }
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, &coded), 0);
        const std::string what = "P pictures, slices " + std::to_string(slices) + " deblocking " +
                                 std::to_string(c.idc) + (c.cabac ? " CABAC " + std::to_string(c.initIdc) : " CAVLC");
        ExpectDecodesToRecon(coded, cfg.width, cfg.height, what);
        EXPECT_EQ(core.reference_count(), 3);
        if (c.cabac) ExpectCavlcGivesTheSameRecon(cfg, slices, pictures, coded, what);
    }
}

}  // namespace

namespace {

// ffmpeg's macroblock maps show the kinds and partitions the decision forced,
// and the QPs of Intra 16x16 macroblocks whose mb_qp_delta walks every value
// from -26 to +25.
TEST(EncoderCoreStream, ForcedKindsAndQpsShowInTheDecodersMaps) {
    const int wMbs = 8, hMbs = 7, mbs = wMbs * hMbs;
    std::vector<rvcMbDecisionRecord> intra(size_t(mbs), rvcMbDecisionRecord{});
    std::vector<int> qps;
    int qp = 26;
    for (int i = 0; i < 52; ++i) {
        qp = (qp + (i - 26) + 52) % 52;
        qps.push_back(qp);
        intra[size_t(i)].qp = static_cast<int8_t>(qp);
    }
    intra[52].kind = intra[53].kind = rvcMbChoice::Pcm;
    intra[54].kind = intra[55].kind = rvcMbChoice::Intra4x4;
    // P: the nine kinds in turn.
    std::vector<rvcMbDecisionRecord> inter(static_cast<size_t>(mbs));
    const char* want[9] = {"> ", ">-", ">|", ">+", ">+", "S ", "I ", "i ", "P "};
    for (int i = 0; i < mbs; ++i) {
        rvcMbDecisionRecord& d = inter[size_t(i)];
        const int k = i % 9;
        if (k < 5) {
            d.kind = rvcMbChoice::Inter;
            d.partition = static_cast<uint8_t>(k);
            d.mvx = static_cast<int16_t>(i % 7 - 3);
            d.mvy2 = 5;
            for (int q = 0; q < 4; ++q) {
                d.subType[q] = static_cast<uint8_t>((i + q) % 4);
                d.subMv[q][1][0] = static_cast<int16_t>(q - 2);
            }
        } else {
            d.kind = k == 5 ? rvcMbChoice::Skip : k == 6 ? rvcMbChoice::Intra16x16 : k == 7 ? rvcMbChoice::Intra4x4
                                                                                            : rvcMbChoice::Pcm;
        }
    }
    // CABAC codes P_8x8ref0 as P_8x8 with reference indices 0 (the same map entry).
    for (auto [profile, cabac] : {std::pair{66, 0}, {77, 0}, {100, 0}, {77, 1}, {100, 1}}) {
        ns_avc::rvcEncStreamConfig cfg = Config(16 * wMbs, 16 * hMbs);
        cfg.profile_idc = profile;
        cfg.entropy_cabac = cabac;
        cfg.qp = 26;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        std::vector<PictureScript> pictures(2);
        pictures[0].decisions = intra;
        pictures[1].type = rvcEncPictureType::P;
        pictures[1].decisions = inter;
        for (int i = 0; i < 2; ++i) pictures[size_t(i)].frame = enc_test::MakeFrame(cfg.width, cfg.height, i, 31);
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, &coded), 0);
        const std::string what = "profile " + std::to_string(profile) + (cabac ? " CABAC" : " CAVLC");
        ExpectDecodesToRecon(coded, cfg.width, cfg.height, what);
        const auto maps = enc_test::DebugMbMaps(coded.stream);
        ASSERT_EQ(maps.size(), 2u) << what;
        ASSERT_EQ(maps[0].size(), size_t(mbs)) << what;
        ASSERT_EQ(maps[1].size(), size_t(mbs)) << what;
        for (int i = 0; i < 52; ++i) {
            EXPECT_EQ(std::stoi(maps[0][size_t(i)].substr(0, 2)), qps[size_t(i)]) << what << " macroblock " << i;
            EXPECT_EQ(maps[0][size_t(i)][2], 'I') << what << " macroblock " << i;
        }
        EXPECT_EQ(maps[0][52][2], 'P');
        EXPECT_EQ(maps[0][55][2], 'i');
        for (int i = 0; i < mbs; ++i)
            EXPECT_EQ(maps[1][size_t(i)].substr(2, 2), want[i % 9]) << what << " P macroblock " << i;
    }
}

}  // namespace

namespace {

// High profile with the 8x8 transform (the PPS variant of weighted
// prediction with the transform, the weights left at their defaults):
// Intra 8x8 with every mode its neighbours allow, inter macroblocks with the
// 8x8 transform next to 4x4 ones, in one and three slices; CAVLC and CABAC.
TEST(EncoderCoreStream, EightByEightTransformDecodesToTheReconstruction) {
    const int wMbs = 9, hMbs = 7;
    for (auto [slices, cabac] : {std::pair{1, 0}, {3, 0}, {1, 1}, {3, 1}}) {
        ns_avc::rvcEncStreamConfig cfg = Config(16 * wMbs, 16 * hMbs);
        cfg.profile_idc = 100;
        cfg.entropy_cabac = cabac;
        cfg.several_pps = 1;
        cfg.weighted_pred = 1;
        cfg.transform_mode = 2;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, slices), 0);
        ns_util::rvcCPairList split;
        int32_t count = slices;
        split.SplitEven(1, hMbs, &count, 0);
        std::vector<int> firstRows;
        for (int s = 0; s < count; ++s) firstRows.push_back(static_cast<int>(split.pairs()[size_t(s)].first));
        std::vector<PictureScript> pictures(5);
        for (size_t i = 0; i < pictures.size(); ++i) {
            pictures[i].frame = enc_test::MakeFrame(cfg.width, cfg.height, int(i), 41);
            if (i == 0) {
                pictures[i].decisions = IntraScript(wMbs, hMbs, firstRows, 61, true);
                continue;
            }
            pictures[i].type = rvcEncPictureType::P;
            pictures[i].decisions = InterScript(wMbs, hMbs, std::min<int>(int(i), cfg.ref_frames), uint32_t(50 + i), true);
            // Intra 8x8 DC among the inter macroblocks.
            for (size_t k = 5; k < pictures[i].decisions.size(); k += 11) {
                pictures[i].decisions[k] = rvcMbDecisionRecord{};
                pictures[i].decisions[k].kind = rvcMbChoice::Intra8x8;
            }
        }
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, &coded), 0);
        const std::string what = "8x8 transform, slices " + std::to_string(slices) + (cabac ? " CABAC" : " CAVLC");
        ExpectDecodesToRecon(coded, cfg.width, cfg.height, what);
        if (cabac) {
            ExpectCavlcGivesTheSameRecon(cfg, slices, pictures, coded, what);
            continue;
        }
        const std::string trace = enc_test::TraceHeaders(coded.stream);
        // trace_headers shows the parameter sets twice (as stream headers and in the IDR).
        EXPECT_EQ(enc_test::TraceField(trace, "transform_8x8_mode_flag"),
                  (std::vector<long>{0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 1, 0}));
        const std::vector<long> ids = enc_test::TraceField(trace, "pic_parameter_set_id");
        // Six PPS ids (twice), then every slice on variant 2.
        ASSERT_GT(ids.size(), 12u);
        EXPECT_EQ(std::vector<long>(ids.begin(), ids.begin() + 6), (std::vector<long>{0, 1, 2, 3, 4, 5}));
        EXPECT_EQ(std::vector<long>(ids.begin() + 12, ids.end()), std::vector<long>(ids.size() - 12, 2)) << what;
    }
}

}  // namespace

namespace {

// Slices on 1, 2, 4 and 8 worker threads (the core's own pool or one shared
// through control 0x70000001) give the bytes of the inline encode, CAVLC
// and CABAC.
TEST(EncoderCoreStream, SlicesOnWorkerThreadsGiveTheInlineBytes) {
    const int wMbs = 7, hMbs = 10;
    int cabac = 0;
    auto encode = [&](int threads, int slices, ns_util::rvcCThreadMgrWrapper* shared, enc_test::Coded* coded) {
        ns_avc::rvcEncStreamConfig cfg = Config(16 * wMbs, 16 * hMbs);
        cfg.profile_idc = 100;
        cfg.entropy_cabac = cabac;
        cfg.threads = threads;
        ns_avc::rvcCEncoderCore core;
        if (shared != nullptr) {
            ASSERT_EQ(core.Control(ns_avc::enc_control::kThreadManager, shared, nullptr), 0);
        }
        ASSERT_EQ(core.Configure(cfg, slices), 0);
        ns_util::rvcCPairList split;
        int32_t count = slices;
        split.SplitEven(1, hMbs, &count, 0);
        std::vector<int> firstRows;
        for (int s = 0; s < count; ++s) firstRows.push_back(static_cast<int>(split.pairs()[size_t(s)].first));
        std::vector<PictureScript> pictures(4);
        for (size_t i = 0; i < pictures.size(); ++i) {
            pictures[i].frame = enc_test::MakeFrame(cfg.width, cfg.height, int(i), 51);
            if (i == 0) {
                pictures[i].decisions = IntraScript(wMbs, hMbs, firstRows, 71);
                continue;
            }
            pictures[i].type = rvcEncPictureType::P;
            pictures[i].decisions = InterScript(wMbs, hMbs, std::min<int>(int(i), cfg.ref_frames), uint32_t(80 + i));
        }
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, coded), 0);
    };
    for (auto [slices, entropy] : {std::pair{3, 0}, {8, 0}, {3, 1}, {8, 1}}) {
        cabac = entropy;
        const std::string mode = entropy ? " CABAC" : " CAVLC";
        enc_test::Coded inline1;
        encode(1, slices, nullptr, &inline1);
        ExpectDecodesToRecon(inline1, 16 * wMbs, 16 * hMbs, "inline, slices " + std::to_string(slices) + mode);
        for (int threads : {2, 4, 8}) {
            enc_test::Coded threaded;
            encode(threads, slices, nullptr, &threaded);
            EXPECT_EQ(threaded.stream, inline1.stream) << threads << " threads, " << slices << " slices" << mode;
            EXPECT_EQ(threaded.recon, inline1.recon) << threads << " threads, " << slices << " slices" << mode;
        }
        ns_util::rvcCThreadMgrWrapper pool;
        ns_util::rvcResult r = 0;
        ASSERT_NE(pool.Acquire(4, &r), nullptr);
        enc_test::Coded shared;
        encode(4, slices, &pool, &shared);
        EXPECT_EQ(shared.stream, inline1.stream) << "shared pool, " << slices << " slices";
        EXPECT_GT(pool.manager()->StartedWorkers(), 1) << "the slices ran on the shared pool";
    }
}

// The video rate controller inside the core: picture and basic-unit QPs for
// every macroblock whose decision leaves the QP open, in sliced pictures on
// worker threads (the same bytes as inline: each slice's units see only their
// own slice's bits) and in slices cut by size; every stream passes the stream
// check and the QPs move with the target.
TEST(EncoderCoreStream, RateControlledSlicesOnThreadsGiveTheInlineBytes) {
    const int wMbs = 8, hMbs = 6;
    auto encode = [&](int mode, uint32_t bitrate, int threads, int slices, int sliceBytes, enc_test::Coded* coded) {
        ns_avc::rvcEncStreamConfig cfg = Config(16 * wMbs, 16 * hMbs);
        cfg.threads = threads;
        cfg.slice_max_bytes = sliceBytes;
        cfg.layer.ratectrl_mode = mode;
        cfg.layer.bitrate = bitrate;
        cfg.layer.frame_rate = 30;
        cfg.layer.max_frame_rate = 30 * 1024;
        cfg.layer.ratectrl_flags = 4;  // the clock advances one frame per picture
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, slices), 0);
        std::vector<PictureScript> pictures(8);
        for (size_t i = 0; i < pictures.size(); ++i) {
            pictures[i].frame = enc_test::MakeFrame(cfg.width, cfg.height, int(i), 23);
            pictures[i].type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
            if (i == 0) continue;
            // Zero-vector 16x16 with residual, the QP left to the controller.
            pictures[i].decisions.resize(size_t(wMbs * hMbs));
            for (auto& d : pictures[i].decisions) d.kind = rvcMbChoice::Inter;
        }
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, coded), 0);
    };
    auto bytes = [](const enc_test::Coded& c) {
        int64_t n = 0;
        for (const auto& r : c.results) n += r.bytes;
        return n;
    };
    for (int mode : {1, 2}) {
        enc_test::Coded inline1, threaded, low;
        encode(mode, 400000, 1, 3, 0, &inline1);
        ExpectDecodesToRecon(inline1, 16 * wMbs, 16 * hMbs, "inline, mode " + std::to_string(mode));
        encode(mode, 400000, 4, 3, 0, &threaded);
        EXPECT_EQ(threaded.stream, inline1.stream) << "mode " << mode;
        encode(mode, 100000, 1, 3, 0, &low);
        EXPECT_LT(bytes(low), bytes(inline1)) << "mode " << mode;
        int32_t lowQp = 0, highQp = 0;
        for (size_t i = 1; i < low.results.size(); ++i) {
            lowQp += low.results[i].qp;
            highQp += inline1.results[i].qp;
        }
        EXPECT_GT(lowQp, highQp) << "mode " << mode;
        enc_test::Coded sized;
        encode(mode, 400000, 1, 1, 200, &sized);
        ExpectDecodesToRecon(sized, 16 * wMbs, 16 * hMbs, "sized slices, mode " + std::to_string(mode));
    }
}

}  // namespace

namespace {

// Slices limited in size: every slice NAL unit stays within the limit
// unless it holds a single macroblock (a slice always keeps its first one),
// skip runs survive the cuts, and the streams pass the stream check; QP 0 on
// noise makes macroblocks larger than the smaller limits.
TEST(EncoderCoreStream, SizeLimitedSlicesStayWithinTheirLimit) {
    const int wMbs = 6, hMbs = 5;
    for (int qp : {0, 24}) {
        for (auto [limit, cabac] : {std::pair{120, 0}, {400, 0}, {1500, 0}, {120, 1}, {400, 1}, {1500, 1}}) {
            ns_avc::rvcEncStreamConfig cfg = Config(16 * wMbs, 16 * hMbs);
            cfg.qp = qp;
            cfg.slice_max_bytes = limit;
            cfg.entropy_cabac = cabac;
            ns_avc::rvcCEncoderCore core;
            ASSERT_EQ(core.Configure(cfg, 1), 0);
            std::vector<PictureScript> pictures(4);
            for (size_t i = 0; i < pictures.size(); ++i) {
                pictures[i].frame = enc_test::MakeFrame(cfg.width, cfg.height, int(i), 61 + uint32_t(qp));
                pictures[i].decisions.assign(size_t(wMbs * hMbs), rvcMbDecisionRecord{});
                for (size_t k = 0; k < pictures[i].decisions.size(); ++k) {
                    rvcMbDecisionRecord& d = pictures[i].decisions[k];
                    d.qp = -1;
                    // Decisions that stay valid wherever a cut puts a slice
                    // edge: DC intra, PCM, inter and skip runs.
                    if (i > 0) {
                        const int pick = int((k * 7 + i) % 6);
                        d.kind = pick < 3 ? rvcMbChoice::Skip : pick == 3 ? rvcMbChoice::Inter
                                 : pick == 4 ? rvcMbChoice::Intra4x4 : rvcMbChoice::Pcm;
                        d.mvx = static_cast<int16_t>(k % 9);
                    } else if (k % 5 == 4) {
                        d.kind = rvcMbChoice::Intra4x4;
                    }
                }
                if (i > 0) pictures[i].type = rvcEncPictureType::P;
            }
            enc_test::Coded coded;
            ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, &coded), 0);
            const std::string what =
                "QP " + std::to_string(qp) + " limit " + std::to_string(limit) + (cabac ? " CABAC" : " CAVLC");
            ExpectDecodesToRecon(coded, cfg.width, cfg.height, what);
            const std::vector<long> firsts = enc_test::TraceField(enc_test::TraceHeaders(coded.stream),
                                                                  "first_mb_in_slice");
            std::vector<size_t> sizes;
            for (const auto& nal : syntax_test::SplitAnnexB(coded.stream))
                if ((nal[0] & 0x1F) == 1 || (nal[0] & 0x1F) == 5) sizes.push_back(nal.size());
            ASSERT_EQ(firsts.size(), sizes.size()) << what;
            int slices = 0;
            for (size_t k = 0; k < firsts.size(); ++k) {
                const long next = k + 1 < firsts.size() && firsts[k + 1] != 0 ? firsts[k + 1] : wMbs * hMbs;
                const long mbs = next - firsts[k];
                ASSERT_GE(mbs, 1) << what;
                if (mbs > 1) {
                    EXPECT_LE(sizes[k], size_t(limit)) << what << " slice at " << firsts[k];
                }
                ++slices;
            }
            if (limit == 120) {
                EXPECT_GT(slices, 4 * 8) << what;
            }
        }
    }
}

}  // namespace

namespace {

// Wavefront rows. With open QPs, one slice layout coded with wavefront rows
// on 2 to 9 threads gives the bytes of the plain one-thread encode (skip runs
// that cross rows, Intra4x4 and inter macroblocks, I_PCM samples that land
// at any bit position of their row); with every macroblock's QP scripted
// (the first delta of each row relative to the row above's last QP) the
// streams pass the stream check. The rows are deblocked behind the writer
// while the picture is coded (with two slices the filter skips the slice
// edge, deblocking mode 2), and the reconstructions equal those of the
// whole-picture filter. Eight workers finish on a shared pool of
// two threads (rows are claimed in order, so none waits for an unclaimed row).
// CABAC rows (logged by the workers, coded by the writer) give the plain
// CABAC bytes the same way.
TEST(EncoderCoreStream, WavefrontRowsGiveThePlainBytes) {
    const int wMbs = 9, hMbs = 7;
    int cabac = 0;
    auto script = [&](int refs, uint32_t seed, bool openQp, bool first, int slices) {
        ns_util::rvcCPairList split;
        int32_t count = slices;
        split.SplitEven(1, hMbs, &count, 0);
        std::vector<int> firstRows;
        for (int s = 0; s < count; ++s) firstRows.push_back(static_cast<int>(split.pairs()[size_t(s)].first));
        std::vector<rvcMbDecisionRecord> ds =
            first ? IntraScript(wMbs, hMbs, firstRows, seed) : enc_test::InterScript(wMbs, hMbs, refs, seed);
        if (openQp)
            for (auto& d : ds) d.qp = -1;
        return ds;
    };
    auto encode = [&](int threads, bool wavefront, int slices, bool openQp, ns_util::rvcCThreadMgrWrapper* shared,
                      enc_test::Coded* coded, int workerDeblock = 0) {
        ns_avc::rvcEncStreamConfig cfg = Config(16 * wMbs, 16 * hMbs);
        cfg.profile_idc = 100;
        cfg.entropy_cabac = cabac;
        cfg.threads = threads;
        cfg.wavefront = wavefront ? 1 : 0;
        cfg.wavefront_deblock = workerDeblock;
        cfg.disable_deblocking = slices == 2 ? 2 : 0;
        ns_avc::rvcCEncoderCore core;
        if (shared != nullptr) {
            ASSERT_EQ(core.Control(ns_avc::enc_control::kThreadManager, shared, nullptr), 0);
        }
        ASSERT_EQ(core.Configure(cfg, slices), 0);
        std::vector<PictureScript> pictures(4);
        for (size_t i = 0; i < pictures.size(); ++i) {
            pictures[i].frame = enc_test::MakeFrame(cfg.width, cfg.height, int(i), 61);
            pictures[i].type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
            pictures[i].decisions = script(std::min<int>(int(i), cfg.ref_frames), uint32_t(90 + i), openQp, i == 0, slices);
        }
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, coded), 0);
    };
    for (auto [slices, entropy] : {std::pair{1, 0}, {2, 0}, {1, 1}, {2, 1}}) {
        cabac = entropy;
        const std::string mode = entropy ? ", CABAC" : ", CAVLC";
        enc_test::Coded plain;
        encode(1, false, slices, true, nullptr, &plain);
        ExpectDecodesToRecon(plain, 16 * wMbs, 16 * hMbs, "plain, slices " + std::to_string(slices) + mode);
        for (int workerDeblock : {0, 1})
            for (int threads = 2; threads <= 9; ++threads) {
                enc_test::Coded rows;
                encode(threads, true, slices, true, nullptr, &rows, workerDeblock);
                const std::string what = std::to_string(threads) + " threads, " + std::to_string(slices) +
                                         " slices, worker filtering " + std::to_string(workerDeblock) + mode;
                EXPECT_EQ(rows.stream, plain.stream) << what;
                EXPECT_EQ(rows.recon, plain.recon) << what;
            }
        for (int workerDeblock : {0, 1})
            for (int threads : {2, 5}) {
                enc_test::Coded scripted;
                encode(threads, true, slices, false, nullptr, &scripted, workerDeblock);
                ExpectDecodesToRecon(scripted, 16 * wMbs, 16 * hMbs,
                                     "scripted QPs, " + std::to_string(threads) + " threads, slices " +
                                         std::to_string(slices) + ", worker filtering " +
                                         std::to_string(workerDeblock) + mode);
            }
    }
    cabac = 0;
    ns_util::rvcCThreadMgrWrapper pool;
    ns_util::rvcResult r = 0;
    ASSERT_NE(pool.Acquire(2, &r), nullptr);
    enc_test::Coded plain, shared;
    encode(1, false, 1, true, nullptr, &plain);
    encode(9, true, 1, true, &pool, &shared);
    EXPECT_EQ(shared.stream, plain.stream) << "eight workers on two pool threads";
    enc_test::Coded filtering;
    encode(9, true, 1, true, &pool, &filtering, 1);
    EXPECT_EQ(filtering.recon, plain.recon) << "eight filtering workers on two pool threads";
}

// Basic-unit rate control in wavefront rows: the rows' QPs come from the
// controller's row plan (a unit reads the bits of the rows more than eight
// rows above it), so one slice layout gives the same bytes on 2 to 9
// threads and on a pool of one thread, whatever the timing; the QPs move
// inside the pictures and with the target, and the streams pass the stream check.
TEST(EncoderCoreStream, RateControlledWavefrontRowsGiveTheSameBytesOnEveryThreadCount) {
    const int wMbs = 6, hMbs = 20;
    int cabac = 0;  // CABAC rows plan from their logs' sizes
    auto encode = [&](int mode, uint32_t bitrate, int threads, int slices, ns_util::rvcCThreadMgrWrapper* shared,
                      enc_test::Coded* coded) {
        ns_avc::rvcEncStreamConfig cfg = Config(16 * wMbs, 16 * hMbs);
        cfg.entropy_cabac = cabac;
        cfg.threads = threads;
        cfg.wavefront = 1;
        cfg.layer.ratectrl_mode = mode;
        cfg.layer.bitrate = bitrate;
        cfg.layer.frame_rate = 30;
        cfg.layer.max_frame_rate = 30 * 1024;
        cfg.layer.ratectrl_flags = 4;  // the clock advances one frame per picture
        ns_avc::rvcCEncoderCore core;
        if (shared != nullptr) {
            ASSERT_EQ(core.Control(ns_avc::enc_control::kThreadManager, shared, nullptr), 0);
        }
        ASSERT_EQ(core.Configure(cfg, slices), 0);
        std::vector<PictureScript> pictures(6);
        for (size_t i = 0; i < pictures.size(); ++i) {
            pictures[i].frame = enc_test::MakeFrame(cfg.width, cfg.height, int(i), 29);
            pictures[i].type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
            if (i == 0) continue;
            pictures[i].decisions.resize(size_t(wMbs * hMbs));
            for (auto& d : pictures[i].decisions) d.kind = rvcMbChoice::Inter;
        }
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, coded), 0);
    };
    ns_util::rvcCThreadMgrWrapper onePool;
    ns_util::rvcResult r = 0;
    ASSERT_NE(onePool.Acquire(1, &r), nullptr);
    for (auto [mode, slices, entropy] : {std::tuple{1, 1, 0}, {1, 2, 0}, {2, 1, 0}, {2, 2, 0}, {1, 2, 1}, {2, 1, 1}}) {
            cabac = entropy;
            const std::string what = "mode " + std::to_string(mode) + ", slices " + std::to_string(slices) +
                                     (entropy ? ", CABAC" : ", CAVLC");
            enc_test::Coded first;
            encode(mode, 300000, 9, slices, &onePool, &first);
            ExpectDecodesToRecon(first, 16 * wMbs, 16 * hMbs, what);
            for (int threads = 2; threads <= 9; ++threads) {
                enc_test::Coded rows;
                encode(mode, 300000, threads, slices, nullptr, &rows);
                EXPECT_EQ(rows.stream, first.stream) << what << ", " << threads << " threads";
                EXPECT_EQ(rows.recon, first.recon) << what << ", " << threads << " threads";
            }
            // The units' QPs differ inside a P picture, and a lower target raises them.
            const auto maps = enc_test::DebugMbMaps(first.stream);
            ASSERT_EQ(maps.size(), first.results.size()) << what;
            bool varied = false;
            for (size_t p = 1; p < maps.size(); ++p) {
                std::set<std::string> qps;
                for (const std::string& mb : maps[p]) qps.insert(mb.substr(0, 2));
                varied |= qps.size() > 1;
            }
            EXPECT_TRUE(varied) << what;
            enc_test::Coded low;
            encode(mode, 60000, 4, slices, nullptr, &low);
            int32_t lowQp = 0, highQp = 0;
            for (size_t i = 1; i < low.results.size(); ++i) {
                lowQp += low.results[i].qp;
                highQp += first.results[i].qp;
            }
            EXPECT_GT(lowQp, highQp) << what;
        }
}

// A 16x16 inter macroblock of reference 0 at the P_Skip vector whose
// residual quantises to nothing is coded as P_Skip (ffmpeg's map shows S);
// at another vector or on reference 1 it stays an inter macroblock. The
// pictures repeat the first one's reconstruction, so a block at vector 0
// has no residual.
TEST(EncoderCoreStream, AResidualFree16x16BlockAtTheSkipVectorIsCodedAsPSkip) {
    const int wMbs = 4, hMbs = 3;
    for (int cabac : {0, 1}) {
        const std::string mode = cabac ? " (CABAC)" : " (CAVLC)";
        ns_avc::rvcEncStreamConfig cfg = Config(16 * wMbs, 16 * hMbs);
        cfg.entropy_cabac = cabac;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, {PictureScript{rvcEncPictureType::Idr, {},
                                                                 enc_test::MakeFrame(cfg.width, cfg.height, 0, 5)}},
                                           cfg.width, cfg.height, &coded),
                  0);
        const std::vector<uint8_t> repeat = coded.recon;
        auto inter = [&](int16_t mvx, uint8_t ref) {
            rvcMbDecisionRecord d;
            d.kind = rvcMbChoice::Inter;
            d.refIdx = ref;
            d.mvx = mvx;
            return d;
        };
        // Picture 1: every block at vector 0 but block 5 (two samples to the right).
        std::vector<rvcMbDecisionRecord> first(size_t(wMbs * hMbs), inter(0, 0));
        first[5] = inter(8, 0);
        // Picture 2: block 7 on reference 1 (the first picture, the same samples) at vector 0.
        std::vector<rvcMbDecisionRecord> second(size_t(wMbs * hMbs), inter(0, 0));
        second[7] = inter(0, 1);
        ASSERT_EQ(enc_test::EncodeSequence(&core, {PictureScript{rvcEncPictureType::P, first, repeat},
                                                   PictureScript{rvcEncPictureType::P, second, repeat}},
                                           cfg.width, cfg.height, &coded),
                  0)
            << mode;
        ExpectDecodesToRecon(coded, cfg.width, cfg.height, "skips from 16x16 blocks" + mode);
        const auto maps = enc_test::DebugMbMaps(coded.stream);
        ASSERT_EQ(maps.size(), 3u) << mode;
        for (int a = 0; a < wMbs * hMbs; ++a) {
            const char first_kind = maps[1][size_t(a)][2];
            EXPECT_EQ(first_kind, a == 5 ? '>' : 'S') << "picture 1, macroblock " << a << mode;
            if (a == 7) {
                EXPECT_EQ(maps[2][size_t(a)][2], '>') << "picture 2, reference 1" << mode;
            } else if (a != 5) {
                // Block 5 of picture 2 predicts from picture 1's shifted block
                // 5; the others repeat it exactly.
                EXPECT_EQ(maps[2][size_t(a)][2], 'S') << "picture 2, macroblock " << a << mode;
            }
        }
    }
}

// A refused macroblock in one wavefront row fails the picture with its own
// code (not the other rows' abort), drops it from the writer and sets the
// error flags; the next picture continues the stream.
TEST(EncoderCoreStream, AWavefrontRowFailureDropsThePicture) {
    for (int cabac : {0, 1}) {
    const std::string mode = cabac ? " (CABAC)" : " (CAVLC)";
    const int wMbs = 6, hMbs = 8;
    ns_avc::rvcEncStreamConfig cfg = Config(16 * wMbs, 16 * hMbs);
    cfg.entropy_cabac = cabac;
    cfg.threads = 4;
    cfg.wavefront = 1;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    enc_test::Coded coded;
    ASSERT_EQ(enc_test::EncodeSequence(&core, {PictureScript{rvcEncPictureType::Idr, {},
                                                             enc_test::MakeFrame(cfg.width, cfg.height, 0, 3)}},
                                       cfg.width, cfg.height, &coded),
              0);
    std::vector<rvcMbDecisionRecord> ds(size_t(wMbs * hMbs));
    for (auto& d : ds) d.kind = rvcMbChoice::Skip;
    ds[size_t(5 * wMbs + 2)].kind = rvcMbChoice::Inter;
    ds[size_t(5 * wMbs + 2)].mvy = int16_t(4 * 200);  // far below the picture
    const ns_util::rvcResult failed = enc_test::EncodeSequence(
        &core, {PictureScript{rvcEncPictureType::P, ds, enc_test::MakeFrame(cfg.width, cfg.height, 1, 3)}},
        cfg.width, cfg.height, &coded);
    EXPECT_EQ(failed, ns_avc::enc_core_error::kBadDecision) << mode;
    uint32_t flags = 0;
    ASSERT_EQ(core.Control(ns_avc::enc_control::kErrorFlags, nullptr, &flags), 0);
    EXPECT_EQ(flags, ns_avc::enc_slice_error::kMacroblock) << mode;
    ASSERT_EQ(enc_test::EncodeSequence(
                  &core, {PictureScript{rvcEncPictureType::P, enc_test::InterScript(wMbs, hMbs, 1, 7),
                                        enc_test::MakeFrame(cfg.width, cfg.height, 2, 3)}},
                  cfg.width, cfg.height, &coded),
              0);
    EXPECT_EQ(coded.results.back().frame_num, 1) << mode;
    ExpectDecodesToRecon(coded, 16 * wMbs, 16 * hMbs, "after a dropped wavefront picture" + mode);
    }
}

}  // namespace
