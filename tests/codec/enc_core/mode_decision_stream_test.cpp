// Streams coded with the mode decision at every decision and motion level:
// ffmpeg (with -err_detect explode) decodes them to the encoder's own
// reconstruction; moving crops of ffmpeg's test sources get the step as
// their vectors (as libavcodec's decoder exports them); a static clip is all skips after the IDR; the bytes do not
// depend on the number of threads; and the levels' quality and size on a
// clip are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "codec/enc_core/enc_nal_output.h"
#include "codec/util/thread_pool.h"
#include "tests/codec/enc_core/enc_stream_support.h"
#include "tests/codec/enc_core/exported_motion_support.h"
#include "tests/codec/enc_core/md_stream_support.h"

namespace {

using ns_avc::rvcMbChoice;

ns_avc::rvcEncStreamConfig Config(int width, int height, int qp, bool t8) {
    ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(width, height, t8 ? 100 : 77, 30, 1, qp);
    cfg.transform_mode = t8 ? 2 : 0;
    return cfg;
}

std::vector<std::vector<uint8_t>> Synthetic(int width, int height, int frames, uint32_t seed) {
    std::vector<std::vector<uint8_t>> out;
    for (int t = 0; t < frames; ++t) out.push_back(enc_test::MakeFrame(width, height, t, seed));
    return out;
}

TEST(ModeDecisionStream, EveryLevelDecodesToTheReconstruction) {
    const int width = 96, height = 64;
    const auto frames = Synthetic(width, height, 4, 3);
    int64_t reused = 0;
    int eightByEight = 0;  // macroblocks coded with the 8x8 transform
    // Each level with CAVLC, then CABAC: the same decisions and reconstruction.
    std::vector<uint8_t> cavlcRecon;
    for (int level = 2; level <= 5; ++level)
        for (int motion = 1; motion <= 5; ++motion)
            for (auto [t8, cabac] : {std::pair{false, 0}, {false, 1}, {true, 0}, {true, 1}}) {
                const std::string what = "level " + std::to_string(level) + " motion " + std::to_string(motion) +
                                         (t8 ? " 8x8" : "") + (cabac ? " CABAC" : " CAVLC");
                ns_avc::rvcCEncoderCore core;
                ns_avc::rvcEncStreamConfig cfg = Config(width, height, 20 + 4 * level, t8);
                cfg.entropy_cabac = cabac;
                if (t8) {
                    // The plain core's parameter sets carry the 8x8 transform
                    // only for weighted pictures; the screen-content core's
                    // (with the plain syntax) for every picture.
                    cfg.screen_content = 1;
                    cfg.sc_level = 0;
                    cfg.several_pps = 1;
                }
                ASSERT_EQ(core.Configure(cfg, 2), 0) << what;
                ns_avc::rvcCModeDecisionSet md(0);
                ns_avc::rvcModeDecisionConfig mc;
                mc.decisionLevel = level;
                mc.motionLevel = motion;
                mc.cabac = cabac;
                ASSERT_EQ(md.Configure(mc), 0) << what;
                md_test::ClipResult clip;
                ASSERT_EQ(md_test::EncodeClip(&core, &md, frames, width, height, &clip), 0) << what;
                enc_test::ExpectDecodesToRecon(clip.coded, width, height, what);
                if (!cabac) {
                    cavlcRecon = clip.coded.recon;
                } else {
                    EXPECT_TRUE(clip.coded.recon == cavlcRecon) << what << ": CAVLC and CABAC reconstructions differ";
                }
                for (const auto& picture : clip.decisions)
                    for (const ns_avc::rvcMbDecisionRecord& d : picture) {
                        const bool t8Mb = d.kind == rvcMbChoice::Intra8x8 || d.transform8x8 != 0;
                        EXPECT_TRUE(t8 || !t8Mb) << what;
                        eightByEight += t8Mb;
                    }
                // Partitions refine on the 16x16 search's half-sample planes
                // only where the search refines half samples (motion level 3 up).
                if (motion <= 2) {
                    EXPECT_EQ(md.planes_reused(), 0) << what;
                }
                reused += md.planes_reused();
            }
    EXPECT_GT(reused, 0);
    EXPECT_GT(eightByEight, 0);
}

}  // namespace

namespace {

// Interior macroblocks of the P pictures whose step is a clear match, by what
// libavcodec's decoder reads from the stream: with vectors (inter or P_Skip),
// of those the ones whose every block with a clear match of its own has the
// step as its vector, and intra ones.
struct Truth {
    int inter = 0, exact = 0, intra = 0;
};

// Whether the step is the only good whole-sample match of the block at
// (x0, y0) of w x h samples: one sample off in any direction costs at least 4
// per sample.
bool Distinct(const std::vector<uint8_t>& cur, const std::vector<uint8_t>& prev, int width, int x0, int y0, int w,
              int h, int dx, int dy) {
    for (int oy = -1; oy <= 1; ++oy)
        for (int ox = -1; ox <= 1; ++ox) {
            if (ox == 0 && oy == 0) continue;
            int sad = 0;
            for (int y = y0; y < y0 + h; ++y)
                for (int x = x0; x < x0 + w; ++x)
                    sad += std::abs(int(cur[size_t(y * width + x)]) -
                                    int(prev[size_t((y + dy + oy) * width + x + dx + ox)]));
            if (sad < 4 * w * h) return false;
        }
    return true;
}

Truth CountTruth(const std::vector<std::vector<enc_test::ExportedVector>>& motion,
                 const std::vector<std::vector<uint8_t>>& frames, int widthMbs, int heightMbs, int dx, int dy) {
    Truth t;
    const int width = 16 * widthMbs;
    for (size_t p = 1; p < motion.size() && p < frames.size(); ++p)
        for (int y = 1; y + 1 < heightMbs; ++y)
            for (int x = 1; x + 1 < widthMbs; ++x) {
                if (!Distinct(frames[p], frames[p - 1], width, 16 * x, 16 * y, 16, 16, dx, dy)) continue;
                int blocks = 0;
                bool ok = true;
                for (const enc_test::ExportedVector& v : motion[p]) {
                    if (v.x0 / 16 != x || v.y0 / 16 != y) continue;
                    ++blocks;
                    // Every block whose own samples have one clear match must have found it.
                    if (Distinct(frames[p], frames[p - 1], width, v.x0, v.y0, v.w, v.h, dx, dy))
                        ok &= v.mvx == 4 * dx && v.mvy == 4 * dy;
                    if (!ok && getenv("MD_DEBUG"))
                        printf("  picture %zu mb %d,%d block %d,%d %dx%d mv %d,%d\n", p, x, y, v.x0, v.y0, v.w, v.h,
                               v.mvx, v.mvy);
                }
                if (blocks == 0) {
                    ++t.intra;
                    continue;
                }
                ++t.inter;
                t.exact += ok;
            }
    return t;
}

TEST(ModeDecisionStream, MovingCropsFindTheStep) {
    const int width = 160, height = 96;
    struct Case {
        const char* source;
        int dx, dy, scale;
    };
    for (const Case c : {Case{"testsrc2", 3, -2, 1}, Case{"testsrc2", -6, -3, 1}, Case{"mandelbrot", -5, 1, 4},
                         Case{"mandelbrot", 2, 4, 4}}) {
        const auto frames = md_test::MovingCrop(c.source, width, height, 3, c.dx, c.dy, c.scale);
        ASSERT_EQ(frames.size(), 3u) << c.source;
        for (int level = 2; level <= 5; ++level)
            for (int motion = 2; motion <= 5; ++motion) {
                const std::string what = std::string(c.source) + " step " + std::to_string(c.dx) + "," +
                                         std::to_string(c.dy) + " level " + std::to_string(level) + " motion " +
                                         std::to_string(motion);
                ns_avc::rvcCEncoderCore core;
                ASSERT_EQ(core.Configure(Config(width, height, 26, false), 1), 0) << what;
                ns_avc::rvcCModeDecisionSet md(0);
                ns_avc::rvcModeDecisionConfig mc;
                mc.decisionLevel = level;
                mc.motionLevel = motion;
                ASSERT_EQ(md.Configure(mc), 0) << what;
                md_test::ClipResult clip;
                ASSERT_EQ(md_test::EncodeClip(&core, &md, frames, width, height, &clip), 0) << what;
                std::vector<std::vector<enc_test::ExportedVector>> vectors;
                std::string error;
                ASSERT_TRUE(enc_test::ExportedMotion(clip.coded.stream, &vectors, &error)) << what << ": " << error;
                ASSERT_EQ(vectors.size(), frames.size()) << what;
                const Truth t = CountTruth(vectors, frames, width / 16, height / 16, c.dx, c.dy);
                printf("%s: with vectors %d exact %d intra %d\n", what.c_str(), t.inter, t.exact, t.intra);
                EXPECT_EQ(t.exact, t.inter) << what;
                EXPECT_GT(t.inter, 0) << what;
            }
    }
}

}  // namespace

namespace {

// A still picture: the first P pictures code what the IDR left far from the
// source (sharp edges), and from the fourth picture on every macroblock is P_Skip.
TEST(ModeDecisionStream, StaticClipIsSkipped) {
    const int width = 128, height = 80;
    const auto source = md_test::SourceClip("testsrc2", width, height, 1);
    ASSERT_EQ(source.size(), 1u);
    struct Case {
        const char* name;
        std::vector<uint8_t> still;
        size_t firstAllSkipped;
    };
    for (const Case& c : {Case{"testsrc2", source[0], 3}, Case{"synthetic", enc_test::MakeFrame(width, height, 0, 11), 3}})
        for (int level = 2; level <= 5; ++level) {
            const std::string what = std::string(c.name) + " level " + std::to_string(level);
            const std::vector<std::vector<uint8_t>> frames(5, c.still);
            ns_avc::rvcCEncoderCore core;
            ASSERT_EQ(core.Configure(Config(width, height, 30, false), 1), 0);
            ns_avc::rvcCModeDecisionSet md(0);
            ns_avc::rvcModeDecisionConfig mc;
            mc.decisionLevel = level;
            ASSERT_EQ(md.Configure(mc), 0);
            md_test::ClipResult clip;
            ASSERT_EQ(md_test::EncodeClip(&core, &md, frames, width, height, &clip), 0) << what;
            enc_test::ExpectDecodesToRecon(clip.coded, width, height, what);
            const auto maps = enc_test::DebugMbMaps(clip.coded.stream);
            ASSERT_EQ(maps.size(), frames.size()) << what;
            for (size_t p = c.firstAllSkipped; p < maps.size(); ++p) {
                int coded = 0;
                for (const std::string& m : maps[p]) coded += m.substr(2, 1) != "S";
                if (coded && getenv("MD_DEBUG"))
                    for (size_t m = 0; m < maps[p].size(); ++m)
                        if (maps[p][m].substr(2, 1) != "S") {
                            const auto& d = clip.decisions[p][m];
                            printf("  p%zu mb %zu '%s' kind %d part %d mv %d,%d\n", p, m, maps[p][m].c_str(), int(d.kind),
                                   d.partition, d.mvx, d.mvy);
                        }
                EXPECT_EQ(coded, 0) << what << ": picture " << p;
            }
        }
}

// A still with a few samples one brighter or darker in every picture: the
// level-2 skip test accepts most macroblocks by its transform tests, and then
// the SAD alone decides for macroblocks that differ less than a skipped
// neighbour or their co-located skip; the stream still decodes to the
// reconstruction and stays (nearly) all skips. Pictures of random samples
// take no shortcut.
TEST(ModeDecisionStream, FastSkipTakesShortcutsOnNearlyStaticContent) {
    const int width = 128, height = 80;
    const std::vector<uint8_t> still = enc_test::MakeFrame(width, height, 0, 11);
    std::vector<std::vector<uint8_t>> nearlyStatic;
    uint32_t rng = 5;
    for (int t = 0; t < 5; ++t) {
        std::vector<uint8_t> f = still;
        for (size_t i = 0; i < size_t(width) * height; ++i) {
            rng = rng * 1103515245u + 12345u;
            if ((rng >> 16) % 50 == 0) f[i] = uint8_t(std::clamp(int(f[i]) + ((rng >> 8) & 1 ? 1 : -1), 0, 255));
        }
        nearlyStatic.push_back(f);
    }
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> frames;
        bool shortcuts;
    };
    // Pictures of new random samples: no skip passes, so none lends its SAD.
    std::vector<std::vector<uint8_t>> noise;
    for (int t = 0; t < 5; ++t) {
        std::vector<uint8_t> f(size_t(width) * height * 3 / 2);
        for (uint8_t& v : f) {
            rng = rng * 1103515245u + 12345u;
            v = uint8_t(rng >> 16);
        }
        noise.push_back(f);
    }
    const Case cases[] = {{"nearly static", nearlyStatic, true}, {"random samples", noise, false}};
    for (const Case& c : cases) {
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(Config(width, height, 30, false), 1), 0);
        ns_avc::rvcCModeDecisionSet md(0);
        ns_avc::rvcModeDecisionConfig mc;
        mc.decisionLevel = 2;
        ASSERT_EQ(md.Configure(mc), 0);
        md_test::ClipResult clip;
        ASSERT_EQ(md_test::EncodeClip(&core, &md, c.frames, width, height, &clip), 0) << c.what;
        enc_test::ExpectDecodesToRecon(clip.coded, width, height, c.what);
        std::printf("%s: %lld skips by SAD alone\n", c.what, static_cast<long long>(md.skip_shortcuts()));
        if (!c.shortcuts) {
            EXPECT_EQ(md.skip_shortcuts(), 0) << c.what;
            continue;
        }
        EXPECT_GT(md.skip_shortcuts(), 40) << c.what;
        const auto maps = enc_test::DebugMbMaps(clip.coded.stream);
        ASSERT_EQ(maps.size(), c.frames.size());
        for (size_t p = 1; p < maps.size(); ++p) {
            int skipped = 0;
            for (const std::string& m : maps[p]) skipped += m.substr(2, 1) == "S";
            EXPECT_GE(skipped * 10, int(maps[p].size()) * 9) << c.what << " picture " << p;
        }
    }
}

// A fade to black with the weighted-prediction picture parameters (and the
// 8x8 transform they bring): the streams still decode to the reconstruction.
TEST(ModeDecisionStream, FadeWithWeightedPrediction) {
    const int width = 96, height = 64;
    std::vector<std::vector<uint8_t>> frames;
    const std::vector<uint8_t> base = enc_test::MakeFrame(width, height, 0, 8);
    for (int t = 0; t < 5; ++t) {
        std::vector<uint8_t> f = base;
        const size_t luma = static_cast<size_t>(width) * height;
        for (size_t i = 0; i < f.size(); ++i)
            f[i] = static_cast<uint8_t>(i < luma ? f[i] * (6 - t) / 6 : 128 + (f[i] - 128) * (6 - t) / 6);
        frames.push_back(std::move(f));
    }
    for (int level : {2, 5}) {
        ns_avc::rvcEncStreamConfig cfg = Config(width, height, 26, true);
        cfg.weighted_pred = 1;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        ns_avc::rvcCModeDecisionSet md(0);
        ns_avc::rvcModeDecisionConfig mc;
        mc.decisionLevel = level;
        mc.motionLevel = level;
        ASSERT_EQ(md.Configure(mc), 0);
        md_test::ClipResult clip;
        ASSERT_EQ(md_test::EncodeClip(&core, &md, frames, width, height, &clip), 0);
        enc_test::ExpectDecodesToRecon(clip.coded, width, height, "fade, level " + std::to_string(level));
    }
}

// The same clip and configuration give the same bytes whether the slices run
// inline or on 2 or 4 worker threads.
TEST(ModeDecisionStream, BytesDoNotDependOnThreads) {
    const int width = 160, height = 128;
    const auto frames = Synthetic(width, height, 4, 5);
    for (int level : {2, 5}) {
        auto encode = [&](int threads, md_test::ClipResult* clip) {
            ns_avc::rvcEncStreamConfig cfg = Config(width, height, 27, true);
            cfg.threads = threads;
            ns_avc::rvcCEncoderCore core;
            ASSERT_EQ(core.Configure(cfg, 4), 0);
            ns_avc::rvcCModeDecisionSet md(0);
            ns_avc::rvcModeDecisionConfig mc;
            mc.decisionLevel = level;
            mc.motionLevel = level;
            ASSERT_EQ(md.Configure(mc), 0);
            ASSERT_EQ(md_test::EncodeClip(&core, &md, frames, width, height, clip), 0);
        };
        md_test::ClipResult inline1;
        encode(1, &inline1);
        enc_test::ExpectDecodesToRecon(inline1.coded, width, height, "inline");
        for (int threads : {2, 4}) {
            md_test::ClipResult threaded;
            encode(threads, &threaded);
            EXPECT_EQ(threaded.coded.stream, inline1.coded.stream) << "level " << level << ", " << threads << " threads";
        }
    }
}

// Wavefront rows decided by several workers (each with its own decision)
// give the inline bytes: at motion levels 1 and 2 a macroblock's search is
// predicted from its neighbours' search costs, which must be read as the
// row above was decided, whichever worker decided it. Repeated, since a
// stale cost shows only when rows change workers.
TEST(ModeDecisionStream, WavefrontRowsGiveTheInlineBytes) {
    const int width = 160, height = 128;
    const auto frames = Synthetic(width, height, 4, 7);
    for (int motion : {1, 2}) {
        auto encode = [&](int threads, int wavefront, md_test::ClipResult* clip) {
            ns_avc::rvcEncStreamConfig cfg = Config(width, height, 24, true);
            cfg.threads = threads;
            cfg.wavefront = wavefront;
            ns_avc::rvcCEncoderCore core;
            ASSERT_EQ(core.Configure(cfg, 1), 0);
            ns_avc::rvcCModeDecisionSet md(0);
            ns_avc::rvcModeDecisionConfig mc;
            mc.decisionLevel = 3;
            mc.motionLevel = motion;
            ASSERT_EQ(md.Configure(mc), 0);
            ASSERT_EQ(md_test::EncodeClip(&core, &md, frames, width, height, clip), 0);
        };
        md_test::ClipResult inline1;
        encode(1, 0, &inline1);
        for (int run = 0; run < 4; ++run) {
            md_test::ClipResult rows;
            encode(4, 1, &rows);
            ASSERT_EQ(rows.coded.stream, inline1.coded.stream) << "motion level " << motion << ", run " << run;
        }
    }
}

// Level 1 follows hints: here the decisions of a level-5 encode of the same
// clip, as a decoder would export them.
TEST(ModeDecisionStream, LevelOneFollowsHints) {
    const int width = 128, height = 96;
    const auto frames = md_test::MovingCrop("mandelbrot", width, height, 4, 2, -1, 4);
    ASSERT_EQ(frames.size(), 4u);
    md_test::ClipResult reference;
    {
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(Config(width, height, 28, false), 1), 0);
        ns_avc::rvcCModeDecisionSet md(0);
        ns_avc::rvcModeDecisionConfig mc;
        mc.decisionLevel = 5;
        mc.motionLevel = 5;
        ASSERT_EQ(md.Configure(mc), 0);
        ASSERT_EQ(md_test::EncodeClip(&core, &md, frames, width, height, &reference), 0);
    }
    // Hints from the decisions (kind codes, modes, vectors per 4x4 block).
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(Config(width, height, 28, false), 1), 0);
    ns_avc::rvcCModeDecisionSet md(0);
    ns_avc::rvcModeDecisionConfig mc;
    mc.decisionLevel = 1;
    ASSERT_EQ(md.Configure(mc), 0);
    md_test::ClipResult guided;
    for (size_t p = 0; p < frames.size(); ++p) {
        std::vector<ns_avc::rvcMbHint> hints;
        for (const ns_avc::rvcMbDecisionRecord& d : reference.decisions[p]) {
            ns_avc::rvcMbHint h;
            h.i16Mode = d.i16Mode;
            h.chromaMode = d.chromaMode;
            switch (d.kind) {
                case rvcMbChoice::Intra16x16: h.kind = 9; break;
                case rvcMbChoice::Intra4x4:
                    h.kind = 8;
                    for (int b = 0; b < 16; ++b) h.intraModes[ns_avc::rvcCEncTransQuant::kBlockPosition[b]] = d.i4Modes[b];
                    break;
                case rvcMbChoice::Skip:
                    h.kind = 5;
                    for (auto& v : h.mvs) v[0] = d.mvx, v[1] = d.mvy;
                    break;
                default: {
                    h.kind = static_cast<uint8_t>(d.partition == 4 ? 3 : d.partition);
                    for (int r = 0; r < 16; ++r) {
                        const int x = r % 4, y = r / 4;
                        int mv[2] = {d.mvx, d.mvy};
                        if ((d.partition == 1 && y >= 2) || (d.partition == 2 && x >= 2)) mv[0] = d.mvx2, mv[1] = d.mvy2;
                        if (d.partition >= 3) {
                            mv[0] = d.subMv[2 * (y / 2) + x / 2][0][0];
                            mv[1] = d.subMv[2 * (y / 2) + x / 2][0][1];
                        }
                        h.mvs[r][0] = static_cast<int16_t>(mv[0]);
                        h.mvs[r][1] = static_cast<int16_t>(mv[1]);
                    }
                    break;
                }
            }
            hints.push_back(h);
        }
        md.SetHints(&hints);
        // One picture at a time, continuing the same core (IDR first).
        ns_avc::rvcEncPicture* src = nullptr;
        ASSERT_EQ(core.AcquireSourcePicture(&src), 0);
        src->CopyFromI420(frames[p].data());
        std::vector<uint8_t> buffer(200000);
        ns_avc::rvcCBsWriter writer(buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr);
        ns_avc::rvcEncPictureResult result;
        ns_avc::rvcEncReconExport target;
        ASSERT_EQ(core.Control(ns_avc::enc_control::kExportRecon, nullptr, &target), 0);
        ns_avc::rvcEncPictureInput input;
        input.type = p == 0 ? ns_avc::rvcEncPictureType::Idr : ns_avc::rvcEncPictureType::P;
        md_test::RecordingDecision recorder(&md, (width / 16) * (height / 16));
        ASSERT_EQ(core.EncodePicture(input, &recorder, &writer, &result), 0) << "picture " << p;
        ASSERT_EQ(ns_avc::rvcPackAnnexB(writer, &guided.coded.stream), 0);
        guided.coded.recon.insert(guided.coded.recon.end(), target.i420.begin(), target.i420.end());
        // The kinds and vectors are the hinted ones.
        for (size_t m = 0; m < hints.size(); ++m) {
            const ns_avc::rvcMbDecisionRecord& want = reference.decisions[p][m];
            const ns_avc::rvcMbDecisionRecord& got = recorder.last()[m];
            ASSERT_EQ(int(got.kind), int(want.kind)) << "picture " << p << " macroblock " << m;
            if (want.kind == rvcMbChoice::Inter) {
                EXPECT_EQ(got.mvx, want.mvx) << "picture " << p << " macroblock " << m;
                EXPECT_EQ(got.mvy, want.mvy) << "picture " << p << " macroblock " << m;
            }
            if (want.kind == rvcMbChoice::Intra16x16) {
                EXPECT_EQ(got.i16Mode, want.i16Mode) << "picture " << p << " macroblock " << m;
            }
        }
    }
    enc_test::ExpectDecodesToRecon(guided.coded, width, height, "level 1");
}

// Quality and size of every level on a clip of ffmpeg's testsrc2 (printed,
// not asserted: the figures for the record).
TEST(ModeDecisionStream, LevelFiguresOnAClip) {
    const int width = 176, height = 144;
    const auto frames = md_test::SourceClip("testsrc2", width, height, 8);
    ASSERT_EQ(frames.size(), 8u);
    for (int qp : {24, 32}) {
        for (int level = 2; level <= 5; ++level) {
            ns_avc::rvcCEncoderCore core;
            ASSERT_EQ(core.Configure(Config(width, height, qp, true), 1), 0);
            ns_avc::rvcCModeDecisionSet md(0);
            ns_avc::rvcModeDecisionConfig mc;
            mc.decisionLevel = level;
            mc.motionLevel = level;
            ASSERT_EQ(md.Configure(mc), 0);
            md_test::ClipResult clip;
            ASSERT_EQ(md_test::EncodeClip(&core, &md, frames, width, height, &clip), 0);
            const std::string what = "QP " + std::to_string(qp) + " level " + std::to_string(level);
            enc_test::ExpectDecodesToRecon(clip.coded, width, height, what);
            printf("%s: %zu bytes, luma PSNR %.2f dB\n", what.c_str(), clip.coded.stream.size(),
                   md_test::LumaPsnr(clip.coded.recon, frames, width, height));
        }
    }
}

}  // namespace
