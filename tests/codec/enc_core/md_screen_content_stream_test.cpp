// Screen content through the mode decision's block copies: a page of text
// scrolled up three rows per picture and a text window dragged across a flat
// desktop. The streams decode in ffmpeg (-err_detect explode) to the
// reconstruction, and the moved macroblocks are coded as copies at the
// scroll or drag step without residual (as libavcodec reads them: its
// exported vectors, and decoded samples equal to the previous picture's at
// the step). Text information from the caller
// turns the macroblocks it marks as text into text macroblocks (our
// screen-content decoder reads them back to the reconstruction). Near
// copies at level 5 take the screen-content residual mode where the core
// codes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

#include "codec/enc_core/enc_nal_output.h"
#include "tests/codec/enc_core/enc_stream_support.h"
#include "tests/codec/enc_core/exported_motion_support.h"
#include "tests/codec/enc_core/md_stream_support.h"

namespace {

using ns_avc::rvcMbChoice;

constexpr int kWidth = 320, kHeight = 192, kFrames = 6;

// A luma page of dark glyphs (random 5x8 stroke patterns in 8x12 cells, a
// few cells left blank) on a light background.
std::vector<uint8_t> TextPage(int width, int height, uint32_t seed) {
    std::vector<uint8_t> page(size_t(width) * height, 235);
    std::mt19937 rng(seed);
    for (int cy = 0; cy + 12 <= height; cy += 12)
        for (int cx = 0; cx + 8 <= width; cx += 8) {
            if (rng() % 6 == 0) continue;  // a space
            for (int y = 2; y < 10; ++y)
                for (int x = 1; x < 6; ++x)
                    if (rng() % 5 < 2) page[size_t(cy + y) * width + cx + x] = 20;
        }
    return page;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& luma, uint8_t u, uint8_t v) {
    std::vector<uint8_t> f(luma);
    f.resize(luma.size() * 3 / 2, 0);
    std::fill(f.begin() + long(luma.size()), f.begin() + long(luma.size() * 5 / 4), u);
    std::fill(f.begin() + long(luma.size() * 5 / 4), f.end(), v);
    return f;
}

// The page scrolled up `step` rows per picture.
std::vector<std::vector<uint8_t>> ScrollClip(int step) {
    const std::vector<uint8_t> page = TextPage(kWidth, kHeight + step * kFrames, 5);
    std::vector<std::vector<uint8_t>> frames;
    for (int t = 0; t < kFrames; ++t) {
        std::vector<uint8_t> luma(page.begin() + long(t * step * kWidth),
                                  page.begin() + long((t * step + kHeight) * kWidth));
        frames.push_back(Frame(luma, 128, 128));
    }
    return frames;
}

// A 128x80 text window with a tinted background, moved `step` samples right
// per picture over a flat desktop; with `noise`, about half of the window's
// luma samples are one brighter, differently in every picture.
std::vector<std::vector<uint8_t>> DragClip(int step, bool noise = false) {
    std::mt19937 rng(17);
    const int ww = 128, wh = 80, wy = 48;
    const std::vector<uint8_t> text = TextPage(ww, wh, 9);
    std::vector<std::vector<uint8_t>> frames;
    for (int t = 0; t < kFrames; ++t) {
        std::vector<uint8_t> f(size_t(kWidth) * kHeight * 3 / 2, 90);
        uint8_t* u = f.data() + kWidth * kHeight;
        uint8_t* v = u + kWidth * kHeight / 4;
        std::fill(u, u + kWidth * kHeight / 4, 128);
        std::fill(v, v + kWidth * kHeight / 4, 128);
        const int wx = 24 + step * t;
        for (int y = 0; y < wh; ++y)
            for (int x = 0; x < ww; ++x)
                f[size_t(wy + y) * kWidth + wx + x] = uint8_t(text[size_t(y) * ww + x] + (noise ? rng() % 2 : 0));
        for (int y = 0; y < wh / 2; ++y)
            for (int x = 0; x < ww / 2; ++x) {
                u[(wy / 2 + y) * (kWidth / 2) + wx / 2 + x] = 110;
                v[(wy / 2 + y) * (kWidth / 2) + wx / 2 + x] = 140;
            }
        frames.push_back(f);
    }
    return frames;
}

ns_avc::rvcEncStreamConfig Config(int qp) { return enc_test::StreamConfig(kWidth, kHeight, 77, 30, 1, qp); }

bool Flat(const std::vector<uint8_t>& frame, int mbX, int mbY) {
    const uint8_t first = frame[size_t(16 * mbY) * kWidth + 16 * mbX];
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            if (frame[size_t(16 * mbY + y) * kWidth + 16 * mbX + x] != first) return false;
    return true;
}

// Whether libavcodec reads macroblock (x, y) of a P picture as a copy at
// (mvx, mvy) quarter samples: every vector it exports for the macroblock is
// that one (P_Skip included), and the decoded luma (the reconstruction, which
// ffmpeg decodes to exactly) equals the previous picture's at that whole-
// sample step, so no residual changed it. Only the samples at least 3 from
// the macroblock's edges are compared (the deblocking filter may change the
// others next to a neighbour with residual or another vector); each 4x4
// block has some of them.
bool CopiedAt(const std::vector<enc_test::ExportedVector>& motion, const std::vector<uint8_t>& recon, size_t picture,
              int x, int y, int mvx, int mvy) {
    int blocks = 0;
    for (const enc_test::ExportedVector& v : motion) {
        if (v.x0 / 16 != x || v.y0 / 16 != y) continue;
        ++blocks;
        if (v.mvx != mvx || v.mvy != mvy) return false;
    }
    if (blocks == 0) return false;
    const size_t frameBytes = size_t(kWidth) * kHeight * 3 / 2;
    const uint8_t* cur = recon.data() + picture * frameBytes;
    const uint8_t* prev = cur - frameBytes;
    const int dx = mvx / 4, dy = mvy / 4;
    for (int r = 3; r < 13; ++r)
        for (int c = 3; c < 13; ++c) {
            const int sx = 16 * x + c + dx, sy = 16 * y + r + dy;
            if (sx < 0 || sy < 0 || sx >= kWidth || sy >= kHeight) return false;
            if (cur[size_t(16 * y + r) * kWidth + 16 * x + c] != prev[size_t(sy) * kWidth + sx]) return false;
        }
    return true;
}

struct Outcome {
    int moved = 0;   // textured macroblocks whose content the reference has at the step
    int copied = 0;  // of those, coded as copies at the step
    int64_t copies = 0;
    size_t bytes = 0;
};

// Encodes the clip and counts, over the P pictures, the textured macroblocks
// inside `region` (macroblock rectangle x0, y0, x1, y1 exclusive) coded as a
// copy at (mvx, mvy) quarter samples.
Outcome EncodeAndCount(const std::vector<std::vector<uint8_t>>& frames, int level, int screen, const int region[4],
                       int mvx, int mvy, const std::string& what, int tolerance = 0) {
    Outcome o;
    ns_avc::rvcCEncoderCore core;
    EXPECT_EQ(core.Configure(Config(26), 1), 0);
    ns_avc::rvcCModeDecisionSet md(0);
    ns_avc::rvcModeDecisionConfig mc;
    mc.decisionLevel = level;
    mc.motionLevel = level;
    mc.screenContent = screen;
    mc.matchTolerance = tolerance;
    EXPECT_EQ(md.Configure(mc), 0);
    md_test::ClipResult clip;
    EXPECT_EQ(md_test::EncodeClip(&core, &md, frames, kWidth, kHeight, &clip), 0) << what;
    enc_test::ExpectDecodesToRecon(clip.coded, kWidth, kHeight, what);
    // What the outside decoder reads: its exported vectors per picture.
    std::vector<std::vector<enc_test::ExportedVector>> motion;
    std::string error;
    EXPECT_TRUE(enc_test::ExportedMotion(clip.coded.stream, &motion, &error)) << what << ": " << error;
    EXPECT_EQ(motion.size(), frames.size()) << what;
    for (size_t p = 1; p < motion.size() && p < frames.size(); ++p)
        for (int y = region[1]; y < region[3]; ++y)
            for (int x = region[0]; x < region[2]; ++x) {
                if (Flat(frames[p], x, y)) continue;
                ++o.moved;
                o.copied += CopiedAt(motion[p], clip.coded.recon, p, x, y, mvx, mvy);
            }
    o.copies = md.copies();
    o.bytes = clip.coded.stream.size();
    return o;
}

TEST(ModeDecisionScreenContent, ScrolledPageIsCodedAsCopies) {
    const auto frames = ScrollClip(3);
    // The copy window keeps 19 samples inside the picture: columns 2..17
    // and rows 1..9 can take the vector (0, 3).
    const int region[4] = {2, 1, kWidth / 16 - 2, kHeight / 16 - 2};
    for (int level = 3; level <= 5; ++level) {
        const std::string what = "scroll, level " + std::to_string(level);
        const Outcome sc = EncodeAndCount(frames, level, 1, region, 0, 12, what);
        const Outcome plain = EncodeAndCount(frames, level, 0, region, 0, 12, what + " without copies");
        std::printf("%s: %d of %d moved macroblocks copied, %lld copies, %zu bytes (%zu without copies)\n",
                    what.c_str(), sc.copied, sc.moved, static_cast<long long>(sc.copies), sc.bytes, plain.bytes);
        ASSERT_GT(sc.moved, 100) << what;
        EXPECT_EQ(sc.copied, sc.moved) << what;
        EXPECT_EQ(plain.copies, 0) << what;
        EXPECT_LT(sc.bytes, plain.bytes) << what;
    }
}

TEST(ModeDecisionScreenContent, DraggedWindowIsCodedAsCopies) {
    const int step = 8;
    const auto frames = DragClip(step);
    // The window's macroblocks that stay inside it from one picture to the
    // next: columns 4..8 of rows 3..7 (the window spans x 24 + 8t .. 152 + 8t).
    // In the first P picture the top row has only flat neighbours and no
    // earlier motion to take the step from.
    const int region[4] = {4, 3, 9, 8};
    for (int level = 3; level <= 5; ++level) {
        const std::string what = "drag, level " + std::to_string(level);
        const Outcome sc = EncodeAndCount(frames, level, 1, region, -4 * step, 0, what);
        std::printf("%s: %d of %d moved macroblocks copied, %lld copies, %zu bytes\n", what.c_str(), sc.copied,
                    sc.moved, static_cast<long long>(sc.copies), sc.bytes);
        ASSERT_GT(sc.moved, 50) << what;
        EXPECT_GE(sc.copied * 10, sc.moved * 9) << what;
    }
}

TEST(ModeDecisionScreenContent, NearCopiesNeedTheTolerance) {
    // Samples one apart from picture to picture: no exact copy, but within a
    // tolerance of 1 (and a luma SAD below 256) every moved macroblock is a
    // copy, coded with its residual.
    const int step = 8;
    const auto frames = DragClip(step, true);
    const int region[4] = {4, 3, 9, 8};
    const Outcome exact = EncodeAndCount(frames, 3, 1, region, -4 * step, 0, "noisy drag, exact", 0);
    const Outcome near = EncodeAndCount(frames, 3, 1, region, -4 * step, 0, "noisy drag, tolerance 1", 1);
    std::printf("noisy drag: %lld copies exact, %lld within 1 (%d moved macroblocks)\n",
                static_cast<long long>(exact.copies), static_cast<long long>(near.copies), near.moved);
    ASSERT_GT(near.moved, 50);
    EXPECT_GE((near.copies - exact.copies) * 10, int64_t{near.moved} * 9);
}

// A text window (rows 2..8, columns 3..14 of macroblocks) whose text
// changes in every picture over a flat desktop, and the caller's text
// information marking the window's macroblocks as text (class 1, the
// glyphs' contrast and density as measures).
constexpr int kTextX0 = 3, kTextX1 = 15, kTextY0 = 2, kTextY1 = 9;

// With noise, every text sample moves by up to 3 levels (rendering noise).
std::vector<std::vector<uint8_t>> ChangingTextClip(bool noise = false) {
    std::vector<std::vector<uint8_t>> frames;
    std::mt19937 rng(23);
    for (int t = 0; t < kFrames; ++t) {
        std::vector<uint8_t> luma(size_t(kWidth) * kHeight, 90);
        const int ww = 16 * (kTextX1 - kTextX0), wh = 16 * (kTextY1 - kTextY0);
        std::vector<uint8_t> text = TextPage(ww, wh, uint32_t(40 + t));
        if (noise)
            for (uint8_t& v : text) v = uint8_t(int(v) + int(rng() % 7) - 3);
        for (int y = 0; y < wh; ++y)
            std::copy(text.begin() + long(y) * ww, text.begin() + long(y + 1) * ww,
                      luma.begin() + long(16 * kTextY0 + y) * kWidth + 16 * kTextX0);
        frames.push_back(Frame(luma, 128, 128));
    }
    return frames;
}

bool InTextWindow(int x, int y) { return x >= kTextX0 && x < kTextX1 && y >= kTextY0 && y < kTextY1; }

struct TextMap {
    std::vector<uint8_t> cls, a, b;
    ns_avc::rvcEncScreenMap map;
    TextMap(int widthMbs, int heightMbs) {
        const size_t n = size_t(widthMbs) * heightMbs;
        cls.assign(n, 0);
        a.assign(n, 0);
        b.assign(n, 0);
        for (int y = 0; y < heightMbs; ++y)
            for (int x = 0; x < widthMbs; ++x)
                if (InTextWindow(x, y)) {
                    cls[size_t(y * widthMbs + x)] = 1;
                    a[size_t(y * widthMbs + x)] = 215;
                    b[size_t(y * widthMbs + x)] = 30;
                }
        map = {cls.data(), a.data(), b.data(), widthMbs, heightMbs};
    }
};

struct TextOutcome {
    int textInWindow = 0, window = 0, textOutside = 0;
    bool textExact = true;  // every text macroblock reconstructs its source exactly
    int maxTextError = 0;   // the largest difference of a text sample from its source
    size_t bytes = 0;
    int intra16InFirstWindow = 0, intra4InFirstWindow = 0;  // the IDR picture's window macroblocks
    int intra4InLaterWindows = 0;                           // the P pictures' window macroblocks
};

TextOutcome EncodeText(int level, uint32_t textInfo, int scLevel, const ns_avc::rvcEncScreenMap* map,
                       const std::string& what, int qp = 26, bool noise = false,
                       const std::vector<std::vector<uint8_t>>* source = nullptr, md_test::ClipResult* coded = nullptr,
                       int forcedQp = -1) {
    const auto frames = source != nullptr ? *source : ChangingTextClip(noise);
    ns_avc::rvcEncStreamConfig cfg = Config(qp);
    cfg.screen_content = 1;
    cfg.sc_level = scLevel;
    cfg.sc_copies = 0;
    ns_avc::rvcCEncoderCore core;
    EXPECT_EQ(core.Configure(cfg, 1), 0);
    ns_avc::rvcCModeDecisionSet md(0);
    ns_avc::rvcModeDecisionConfig mc;
    mc.decisionLevel = level;
    mc.motionLevel = level;
    mc.screenContent = 1;
    mc.textInfo = textInfo;
    EXPECT_EQ(md.Configure(mc), 0);
    // A QP below the fixed-QP controller's lowest (12) only as the decision's own.
    if (forcedQp >= 0) md.slot(0)->ForceQp(forcedQp);
    md_test::ClipResult clip;
    EXPECT_EQ(md_test::EncodeClip(&core, &md, frames, kWidth, kHeight, &clip, map), 0) << what;
    if (scLevel == 0)
        enc_test::ExpectDecodesToRecon(clip.coded, kWidth, kHeight, what);
    else
        enc_test::ExpectOwnDecoderGivesRecon(clip.coded, kWidth, kHeight, true, what);
    TextOutcome o;
    const size_t frame = size_t(kWidth) * kHeight * 3 / 2;
    for (size_t p = 0; p < clip.decisions.size(); ++p)
        for (int y = 0; y < kHeight / 16; ++y)
            for (int x = 0; x < kWidth / 16; ++x) {
                const rvcMbChoice kind = clip.decisions[p][size_t(y * (kWidth / 16) + x)].kind;
                const bool text = kind == rvcMbChoice::Text;
                if (p == 0 && InTextWindow(x, y)) {
                    o.intra16InFirstWindow += kind == rvcMbChoice::Intra16x16;
                    o.intra4InFirstWindow += kind == rvcMbChoice::Intra4x4;
                } else if (InTextWindow(x, y)) {
                    o.intra4InLaterWindows += kind == rvcMbChoice::Intra4x4;
                }
                o.window += InTextWindow(x, y);
                o.textInWindow += text && InTextWindow(x, y);
                o.textOutside += text && !InTextWindow(x, y);
                if (!text) continue;
                for (int r = 0; r < 16; ++r)
                    for (int c = 0; c < 16; ++c) {
                        const size_t at = size_t(16 * y + r) * kWidth + size_t(16 * x + c);
                        const int e = std::abs(int(frames[p][at]) - int(clip.coded.recon[p * frame + at]));
                        o.textExact &= e == 0;
                        o.maxTextError = std::max(o.maxTextError, e);
                    }
            }
    o.bytes = clip.coded.stream.size();
    if (coded != nullptr) *coded = std::move(clip);
    return o;
}

TEST(ModeDecisionScreenContent, MarkedTextBecomesTextMacroblocks) {
    const TextMap text(kWidth / 16, kHeight / 16);
    for (int level : {4, 5}) {
        const std::string what = "text, level " + std::to_string(level);
        const TextOutcome o = EncodeText(level, 1, 1, &text.map, what);
        std::printf("%s: %d of %d window macroblocks coded as text\n", what.c_str(), o.textInWindow, o.window);
        // The intra picture codes the whole window as text; the P pictures'
        // new text leaves strong differences against any prediction.
        EXPECT_GE(o.textInWindow * 10, o.window * 9) << what;
        EXPECT_EQ(o.textOutside, 0) << what;
        EXPECT_TRUE(o.textExact) << what;
    }
}

// Screen content of uniform lines: in every macroblock of the text window,
// rows 0 mod 4 are the background, rows 1 mod 4 linear ramps (a gradient bar
// of 20 levels across the macroblock, a different one in each macroblock and
// picture), the others glyph rows of two colours.
constexpr int kRampW[16] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16};
uint8_t RampSample(int first, int last, int k) { return uint8_t(first + ((8 + (last - first) * kRampW[k]) >> 4)); }

std::vector<std::vector<uint8_t>> LinesAndRampsClip() {
    std::vector<std::vector<uint8_t>> frames;
    std::mt19937 rng(31);
    for (int t = 0; t < kFrames; ++t) {
        std::vector<uint8_t> luma(size_t(kWidth) * kHeight, 90);
        for (int my = kTextY0; my < kTextY1; ++my)
            for (int mx = kTextX0; mx < kTextX1; ++mx) {
                const int first = 40 + int(rng() % 120);
                const bool down = rng() & 1;
                for (int y = 0; y < 16; ++y)
                    for (int x = 0; x < 16; ++x) {
                        uint8_t v = 220;
                        if (y % 4 == 1) v = down ? RampSample(first + 20, first, x) : RampSample(first, first + 20, x);
                        if (y % 4 >= 2) v = rng() % 5 < 2 ? 25 : 220;
                        luma[size_t(16 * my + y) * kWidth + size_t(16 * mx + x)] = v;
                    }
            }
        frames.push_back(Frame(luma, 128, 128));
    }
    return frames;
}

// The text macroblocks code the background rows and the ramps as uniform
// lines: the ramps come back exactly, the stream is a fraction of what the
// palette form alone takes, and our decoder reads every picture back to the
// reconstruction.
TEST(ModeDecisionScreenContent, UniformLinesAndRampsOfTextMacroblocksAreCodedAsLines) {
    const TextMap text(kWidth / 16, kHeight / 16);
    const auto frames = LinesAndRampsClip();
    for (int qp : {26, 34}) {
        const std::string what = "lines and ramps, QP " + std::to_string(qp);
        // EncodeText also checks that our decoder reads back the reconstruction.
        md_test::ClipResult clip;
        const TextOutcome o = EncodeText(5, 1, 1, &text.map, what, qp, false, &frames, &clip);
        ASSERT_GE(o.textInWindow * 10, o.window * 9) << what;
        EXPECT_EQ(o.textOutside, 0) << what;
        const size_t frame = size_t(kWidth) * kHeight * 3 / 2;
        int rampRows = 0, exactRampRows = 0;
        for (size_t p = 0; p < clip.decisions.size(); ++p)
            for (int my = kTextY0; my < kTextY1; ++my)
                for (int mx = kTextX0; mx < kTextX1; ++mx) {
                    if (clip.decisions[p][size_t(my * (kWidth / 16) + mx)].kind != rvcMbChoice::Text) continue;
                    for (int y = 1; y < 16; y += 4) {
                        const size_t at = size_t(16 * my + y) * kWidth + size_t(16 * mx);
                        ++rampRows;
                        exactRampRows += std::equal(frames[p].begin() + long(at), frames[p].begin() + long(at) + 16,
                                                    clip.coded.recon.begin() + long(p * frame + at));
                    }
                }
        std::printf("%s: %d of %d ramp rows of text macroblocks exact, %zu bytes\n", what.c_str(), exactRampRows,
                    rampRows, clip.coded.stream.size());
        ASSERT_GT(rampRows, 0) << what;
        EXPECT_GE(exactRampRows * 10, rampRows * 9) << what;
        // Coded in the palette form alone (every line from the line before),
        // the same reconstruction took 76 kB; as uniform lines under a quarter.
        EXPECT_LT(clip.coded.stream.size(), 38000u) << what;
    }
}

// Text with rendering noise: at QP 2 (the decision's, below the fixed-QP
// controller's lowest) the text tolerances are 0 and the
// text macroblocks reconstruct their samples exactly; at QP 30 the samples
// are merged within the QP's tolerance (32 at QP 30) before they
// are coded, which takes fewer bytes, and our decoder still reads back the
// reconstruction.
TEST(ModeDecisionScreenContent, TextIsQuantisedByTheQp) {
    const TextMap text(kWidth / 16, kHeight / 16);
    const TextOutcome fine = EncodeText(5, 1, 1, &text.map, "noisy text, QP 2", 2, true, nullptr, nullptr, 2);
    const TextOutcome coarse = EncodeText(5, 1, 1, &text.map, "noisy text, QP 30", 30, true);
    std::printf("noisy text: %zu bytes at QP 2 (largest error %d), %zu at QP 30 (largest error %d)\n", fine.bytes,
                fine.maxTextError, coarse.bytes, coarse.maxTextError);
    ASSERT_GE(fine.textInWindow * 10, fine.window * 9);
    ASSERT_GE(coarse.textInWindow * 10, coarse.window * 9);
    EXPECT_TRUE(fine.textExact);
    EXPECT_FALSE(coarse.textExact);
    EXPECT_LE(coarse.maxTextError, 2 * 32);
    EXPECT_LT(coarse.bytes * 2, fine.bytes);
}

TEST(ModeDecisionScreenContent, TextNeedsTheInformationTheLevelAndTheCore) {
    const TextMap text(kWidth / 16, kHeight / 16);
    const TextMap wrongSize(kWidth / 16 - 1, kHeight / 16);
    struct Case {
        const char* what;
        int level;
        uint32_t textInfo;
        int scLevel;
        const ns_avc::rvcEncScreenMap* map;
    };
    const Case cases[] = {
        {"no map", 5, 1, 1, nullptr},
        {"a map of another size", 5, 1, 1, &wrongSize.map},
        {"text information off", 5, 0, 1, &text.map},
        {"text information 2 (only 1 reads it)", 5, 2, 1, &text.map},
        {"level 2", 2, 1, 1, &text.map},
        {"a core without text macroblocks", 5, 1, 0, &text.map},
    };
    for (const Case& c : cases) {
        const TextOutcome o = EncodeText(c.level, c.textInfo, c.scLevel, c.map, c.what);
        EXPECT_EQ(o.textInWindow + o.textOutside, 0) << c.what;
    }
    // Level 3 codes the marked macroblocks of the intra picture with the
    // Intra 4x4 modes, never Intra 16x16; in the P pictures the new text
    // leaves strong differences against any prediction and takes them too.
    const TextOutcome l3 = EncodeText(3, 1, 1, &text.map, "level 3");
    const int window = (kTextX1 - kTextX0) * (kTextY1 - kTextY0);
    std::printf("level 3: %d of %d window macroblocks of the P pictures Intra 4x4\n", l3.intra4InLaterWindows,
                window * (kFrames - 1));
    EXPECT_EQ(l3.textInWindow, 0);
    EXPECT_EQ(l3.intra16InFirstWindow, 0);
    EXPECT_EQ(l3.intra4InFirstWindow, window);
    EXPECT_GE(l3.intra4InLaterWindows * 10, window * (kFrames - 1) * 9);
}

// The intra picture of the text clip with the 8x8 transform allowed (High
// profile), by level: at levels 4 and 5 every marked macroblock is a text
// macroblock (no copy hints at level 5); at level 3 none is, and none takes
// Intra 16x16 either: the glyphs' macroblocks become Intra 8x8 or Intra 4x4.
// Macroblocks of class 0 decide at levels 3 and 4 as at level 5: with
// Intra 8x8 tried for the textured ones. The streams without text
// macroblocks go through ffmpeg, the others through our decoder.
TEST(ModeDecisionScreenContent, IntraPicturesCodeTextClassesByLevel) {
    const TextMap text(kWidth / 16, kHeight / 16);
    const std::vector<std::vector<uint8_t>> frames(1, ChangingTextClip().front());
    const int window = (kTextX1 - kTextX0) * (kTextY1 - kTextY0);
    struct Case {
        int level;
        uint32_t textInfo;
        bool allText;  // every window macroblock a text macroblock (else none)
        bool some8x8;  // some window macroblocks Intra 8x8
    };
    const Case cases[] = {{5, 1, true, false}, {4, 1, true, false}, {3, 1, false, true},
                          {5, 0, false, true}, {4, 0, false, true}, {3, 0, false, true}};
    for (const Case& c : cases) {
        const std::string what =
            "level " + std::to_string(c.level) + ", text information " + std::to_string(c.textInfo);
        ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(kWidth, kHeight, 100, 30, 1, 26);
        cfg.screen_content = 1;
        cfg.sc_level = c.textInfo == 1 ? 1 : 0;  // the core codes text macroblocks
        cfg.sc_copies = 0;
        cfg.several_pps = 1;
        cfg.transform_mode = 2;  // the PPS with the 8x8 transform
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0) << what;
        ns_avc::rvcCModeDecisionSet md(0);
        ASSERT_EQ(md.Configure(
                      {.decisionLevel = c.level, .motionLevel = c.level, .screenContent = 1, .textInfo = c.textInfo}),
                  0)
            << what;
        md_test::ClipResult clip;
        ASSERT_EQ(md_test::EncodeClip(&core, &md, frames, kWidth, kHeight, &clip, &text.map), 0) << what;
        ASSERT_EQ(clip.decisions.size(), 1u) << what;
        int texts = 0, textOutside = 0, intra16 = 0, intra8 = 0;
        for (int y = 0; y < kHeight / 16; ++y)
            for (int x = 0; x < kWidth / 16; ++x) {
                const rvcMbChoice kind = clip.decisions[0][size_t(y * (kWidth / 16) + x)].kind;
                if (!InTextWindow(x, y)) {
                    textOutside += kind == rvcMbChoice::Text;
                    continue;
                }
                texts += kind == rvcMbChoice::Text;
                intra16 += kind == rvcMbChoice::Intra16x16;
                intra8 += kind == rvcMbChoice::Intra8x8;
            }
        if (cfg.sc_level == 0)
            enc_test::ExpectDecodesToRecon(clip.coded, kWidth, kHeight, what);
        else
            enc_test::ExpectOwnDecoderGivesRecon(clip.coded, kWidth, kHeight, true, what);
        EXPECT_EQ(texts, c.allText ? window : 0) << what;
        EXPECT_EQ(textOutside, 0) << what;
        if (c.textInfo == 1 && !c.allText) {
            EXPECT_EQ(intra16, 0) << what;
        }
        EXPECT_EQ(intra8 > 0, c.some8x8) << what << ": " << intra8 << " Intra 8x8";
    }
}

// Copy hints at level 5: an intra picture shows the same 4x3-macroblock text
// block twice, at macroblock columns 2 and 12 (rows 1 to 3), every block
// marked as text. The hints give the right-hand block's macroblocks the
// displacement to the left-hand one: they are coded as block copies there
// and reconstruct their source exactly. A hint that points at blocks not yet
// coded (the left block's first row, pointing right) leaves its macroblocks
// text; a QP offset of 1 codes the left block's second row at QP 24 instead
// of the slice's 20; an offset of -3 changes nothing. Without the switch no
// hint is followed; a core that codes no block copies takes only the QP
// offsets. Our decoder
// reads every stream back to the reconstruction.
TEST(ModeDecisionScreenContent, CopyHintsCodeRepeatedTextAsBlockCopies) {
    const int wMbs = kWidth / 16, hMbs = kHeight / 16;
    std::vector<uint8_t> luma(size_t(kWidth) * kHeight, 90);
    const std::vector<uint8_t> block = TextPage(64, 48, 61);
    for (const int x0 : {32, 192})
        for (int y = 0; y < 48; ++y)
            std::copy(block.begin() + long(y) * 64, block.begin() + long(y + 1) * 64,
                      luma.begin() + long(16 + y) * kWidth + x0);
    const std::vector<std::vector<uint8_t>> frames = {Frame(luma, 128, 128)};
    auto inLeft = [](int x, int y) { return x >= 2 && x < 6 && y >= 1 && y < 4; };
    auto inRight = [](int x, int y) { return x >= 12 && x < 16 && y >= 1 && y < 4; };
    std::vector<uint8_t> cls(size_t(wMbs) * hMbs, 0), a(cls.size(), 0), b(cls.size(), 0);
    std::vector<ns_avc::rvcMdCopyHint> hints(cls.size());
    for (int y = 0; y < hMbs; ++y)
        for (int x = 0; x < wMbs; ++x) {
            const size_t i = size_t(y * wMbs + x);
            if (!inLeft(x, y) && !inRight(x, y)) continue;
            cls[i] = 1;
            a[i] = 215;
            b[i] = 30;
            if (inRight(x, y)) hints[i].dx = -160;
            if (inLeft(x, y) && y == 1) hints[i].dx = 160;  // not coded yet
            if (inLeft(x, y) && y == 2) hints[i].qpOffset = 1;
            if (inLeft(x, y) && y == 3) hints[i].qpOffset = -3;
        }
    const ns_avc::rvcEncScreenMap map{cls.data(), a.data(), b.data(), wMbs, hMbs};
    struct Case {
        const char* what;
        int copyHints, scLevel;
        bool copied, offsets;  // the displacements and the QP offsets followed
    } cases[] = {
        {"copy hints", 1, 2, true, true},
        {"copy hints off", 0, 2, false, false},
        {"a core without block copies", 1, 1, false, true},
    };
    for (const Case& c : cases) {
        ns_avc::rvcEncStreamConfig cfg = Config(20);
        cfg.screen_content = 1;
        cfg.sc_level = c.scLevel;
        cfg.sc_copies = 0;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        ns_avc::rvcCModeDecisionSet md(0);
        ns_avc::rvcModeDecisionConfig mc;
        mc.decisionLevel = 5;
        mc.motionLevel = 5;
        mc.screenContent = 1;
        mc.textInfo = 1;
        mc.copyHints = c.copyHints;
        ASSERT_EQ(md.Configure(mc), 0);
        md.SetCopyHints(&hints);
        md_test::ClipResult clip;
        ASSERT_EQ(md_test::EncodeClip(&core, &md, frames, kWidth, kHeight, &clip, &map), 0) << c.what;
        enc_test::ExpectOwnDecoderGivesRecon(clip.coded, kWidth, kHeight, true, c.what);
        int copies = 0, text = 0, other = 0, atQp24 = 0;
        for (int y = 0; y < hMbs; ++y)
            for (int x = 0; x < wMbs; ++x) {
                if (!inLeft(x, y) && !inRight(x, y)) continue;
                const ns_avc::rvcMbDecisionRecord& d = clip.decisions[0][size_t(y * wMbs + x)];
                if (d.kind == rvcMbChoice::BlockCopy) {
                    ++copies;
                    EXPECT_TRUE(inRight(x, y)) << c.what << " " << x << "," << y;
                    EXPECT_EQ(d.mvx, -640) << c.what;
                    EXPECT_EQ(d.mvy, 0) << c.what;
                    for (int r = 0; r < 16; ++r)
                        for (int k = 0; k < 16; ++k) {
                            const size_t at = size_t(16 * y + r) * kWidth + size_t(16 * x + k);
                            ASSERT_EQ(clip.coded.recon[at], frames[0][at]) << c.what;
                        }
                } else if (d.kind == rvcMbChoice::Text) {
                    ++text;
                    const bool offset = c.offsets && inLeft(x, y) && y == 2;
                    EXPECT_EQ(d.qp, offset ? 24 : -1) << c.what << " " << x << "," << y;
                    atQp24 += d.qp == 24;
                } else {
                    ++other;
                }
            }
        EXPECT_EQ(other, 0) << c.what;
        EXPECT_EQ(copies, c.copied ? 12 : 0) << c.what;
        EXPECT_EQ(text, c.copied ? 12 : 24) << c.what;
        EXPECT_EQ(atQp24, c.offsets ? 4 : 0) << c.what;
        EXPECT_EQ(md.copies(), c.copied ? 12 : 0) << c.what;
    }
}

// Static refinement: a still text page coded at QP 36 and repeated eight
// times. With the switch, every macroblock of picture p (1..6) repeats its
// reference in place and is re-coded at the zero vector with residual at
// QP 36 - 3p (33 .. 18), and the reconstruction sharpens picture by
// picture; pictures 7 and 8 find their content at QP 18 already and copy it
// (the QP stays the slice's). Without the switch every P macroblock is a
// copy without residual (those away from the border, where copies may
// lie). ffmpeg decodes both streams to the reconstruction.
TEST(ModeDecisionScreenContent, StaticAreasAreRecodedAtFinerQps) {
    const std::vector<uint8_t> page = TextPage(kWidth, kHeight, 71);
    const std::vector<std::vector<uint8_t>> frames(9, Frame(page, 120, 136));
    for (const int level : {3, 4, 5})
        for (const int refine : {1, 0}) {
            const std::string what = "level " + std::to_string(level) + (refine ? ", refining" : ", not refining");
            ns_avc::rvcCEncoderCore core;
            ASSERT_EQ(core.Configure(Config(36), 1), 0);
            ns_avc::rvcCModeDecisionSet md(0);
            ns_avc::rvcModeDecisionConfig mc;
            mc.decisionLevel = level;
            mc.motionLevel = level;
            mc.screenContent = 1;
            mc.staticRefine = refine;
            ASSERT_EQ(md.Configure(mc), 0);
            md_test::ClipResult clip;
            ASSERT_EQ(md_test::EncodeClip(&core, &md, frames, kWidth, kHeight, &clip), 0) << what;
            enc_test::ExpectDecodesToRecon(clip.coded, kWidth, kHeight, what);
            const size_t frame = size_t(kWidth) * kHeight * 3 / 2;
            std::vector<double> psnr;
            for (size_t p = 0; p < frames.size(); ++p) {
                const std::vector<uint8_t> recon(clip.coded.recon.begin() + long(p * frame),
                                                 clip.coded.recon.begin() + long((p + 1) * frame));
                psnr.push_back(md_test::LumaPsnr(recon, {frames[p]}, kWidth, kHeight));
            }
            for (size_t p = 1; p < frames.size(); ++p) {
                const bool refined = refine && p <= 6;
                const int want = refined ? 36 - 3 * int(p) : -1;
                int wrong = 0;
                for (int i = 0; i < int(clip.decisions[p].size()); ++i) {
                    const ns_avc::rvcMbDecisionRecord& d = clip.decisions[p][size_t(i)];
                    // Copies lie 19 samples inside the picture: the border
                    // macroblocks are decided as any others when not refined.
                    const int x = i % (kWidth / 16), y = i / (kWidth / 16);
                    const bool border = x < 2 || y < 2 || x >= kWidth / 16 - 2 || y >= kHeight / 16 - 2;
                    if (!refined && border) continue;
                    const bool residual = d.kind == rvcMbChoice::Inter && d.partition == 0 && d.mvx == 0 &&
                                          d.mvy == 0 && !d.noResidual;
                    const bool copied = d.kind == rvcMbChoice::Skip || (d.kind == rvcMbChoice::Inter && d.noResidual);
                    wrong += d.qp != want || (refined ? !residual : !copied);
                }
                EXPECT_EQ(wrong, 0) << what << ", picture " << p;
                if (refined) {
                    EXPECT_GT(psnr[p], psnr[p - 1] + 0.5) << what << ", picture " << p;
                }
            }
        }
}

// Near copies at level 5 take the screen-content residual mode (samples
// quantised without a transform) where the core codes it, except a noisy
// copy (a field of small changes) of sparse high-contrast text of class 0
// or 1; levels 3 and 4 and a core without that mode keep the transform.
// Every stream decodes in our decoder to the reconstruction; ffmpeg reads
// the plain core's.
TEST(ModeDecisionScreenContent, NearCopiesAtLevel5UseTheScreenContentResidual) {
    const int step = 8;
    const auto frames = DragClip(step, true);  // every copy is noisy: samples one apart
    const int region[4] = {4, 3, 9, 8};
    const int widthMbs = kWidth / 16, heightMbs = kHeight / 16;
    // Where the near copies take the mode: none anywhere, every one, or
    // few (the noisy ones, measured against the coded reference, are kept out).
    enum Expect { kNone, kEvery, kFew };
    struct Case {
        const char* what;
        int level, scLevel;  // scLevel -1: the plain core
        int textClass;       // of the window's surroundings (-1: no text information)
        int measureA;        // their contrast
        Expect expect;
    };
    const Case cases[] = {
        {"level 5, sc_level 2", 5, 2, -1, 0, kEvery},
        {"level 5, sc_level 2, class 1 of low contrast", 5, 2, 1, 40, kEvery},
        {"level 5, sc_level 2, class 2", 5, 2, 2, 215, kEvery},
        {"level 5, sc_level 2, class 0 of high contrast", 5, 2, 0, 215, kFew},
        {"level 5, sc_level 2, class 1 of high contrast", 5, 2, 1, 215, kFew},
        {"level 4, sc_level 2", 4, 2, -1, 0, kNone},
        {"level 3, sc_level 2", 3, 2, -1, 0, kNone},
        {"level 5, sc_level 1", 5, 1, -1, 0, kNone},
        {"level 5, plain core", 5, -1, -1, 0, kNone},
    };
    for (const Case& c : cases) {
        ns_avc::rvcEncStreamConfig cfg = Config(26);
        if (c.scLevel >= 0) {
            cfg.screen_content = 1;
            cfg.sc_level = c.scLevel;
            cfg.sc_copies = 0;
        }
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0) << c.what;
        ns_avc::rvcCModeDecisionSet md(0);
        ns_avc::rvcModeDecisionConfig mc;
        mc.decisionLevel = c.level;
        mc.motionLevel = c.level;
        mc.screenContent = 1;
        mc.matchTolerance = 1;
        mc.textInfo = c.textClass >= 0 ? 1 : 0;
        ASSERT_EQ(md.Configure(mc), 0) << c.what;
        // The window's macroblocks (and what surrounds them) of the given
        // class and contrast, sparse (measure B 30).
        std::vector<uint8_t> cls(size_t(widthMbs) * heightMbs, 0), a(cls.size(), 0), b(cls.size(), 0);
        for (int y = 2; y < 9; ++y)
            for (int x = 1; x < 15; ++x) {
                cls[size_t(y * widthMbs + x)] = uint8_t(std::max(c.textClass, 0));
                a[size_t(y * widthMbs + x)] = uint8_t(c.measureA);
                b[size_t(y * widthMbs + x)] = 30;
            }
        const ns_avc::rvcEncScreenMap map{cls.data(), a.data(), b.data(), widthMbs, heightMbs};
        md_test::ClipResult clip;
        ASSERT_EQ(md_test::EncodeClip(&core, &md, frames, kWidth, kHeight, &clip,
                                      c.textClass >= 0 && c.scLevel >= 0 ? &map : nullptr),
                  0)
            << c.what;
        if (c.scLevel >= 0)
            enc_test::ExpectOwnDecoderGivesRecon(clip.coded, kWidth, kHeight, true, c.what);
        else
            enc_test::ExpectDecodesToRecon(clip.coded, kWidth, kHeight, c.what);
        int moved = 0, nearCopies = 0, scResidual = 0, scResidualElsewhere = 0;
        for (size_t p = 1; p < clip.decisions.size(); ++p)
            for (int y = 0; y < heightMbs; ++y)
                for (int x = 0; x < widthMbs; ++x) {
                    const ns_avc::rvcMbDecisionRecord& d = clip.decisions[p][size_t(y * widthMbs + x)];
                    const bool inRegion = x >= region[0] && x < region[2] && y >= region[1] && y < region[3];
                    if (!inRegion) {
                        scResidualElsewhere += d.scResidual;
                        continue;
                    }
                    if (Flat(frames[p], x, y)) continue;
                    ++moved;
                    const bool nearCopy = d.kind == rvcMbChoice::Inter && d.partition == 0 && !d.noResidual &&
                                          d.mvx == -4 * step && d.mvy == 0;
                    nearCopies += nearCopy;
                    scResidual += nearCopy && d.scResidual;
                }
        std::printf("%s: %d of %d moved macroblocks near copies, %d in the screen-content residual mode (%d elsewhere)\n",
                    c.what, nearCopies, moved, scResidual, scResidualElsewhere);
        ASSERT_GT(moved, 50) << c.what;
        EXPECT_GE(nearCopies * 10, moved * 9) << c.what;
        switch (c.expect) {
            case kNone:
                EXPECT_EQ(scResidual + scResidualElsewhere, 0) << c.what;
                break;
            case kEvery:
                EXPECT_EQ(scResidual, nearCopies) << c.what;
                break;
            case kFew:
                EXPECT_LT(scResidual * 4, nearCopies) << c.what;
                break;
        }
    }
}

// At levels 3 and 4 a near copy of text whose coded reference leaves strong
// local differences is re-coded: as a text macroblock at level 4, in the
// Intra 4x4 modes at level 3. The IDR picture, without text information,
// codes the window with ordinary intra modes: coarsely at QP 44, so that the
// first P picture re-codes its copies, finely at QP 12, where they stay; at
// level 5 they stay whatever the QP. Our decoder reads every stream back to
// the reconstruction.
TEST(ModeDecisionScreenContent, NearCopiesOfTextWithStrongDifferencesAreRecoded) {
    const int step = 8;
    const auto frames = DragClip(step, true);
    const int region[4] = {4, 3, 9, 8};
    const int widthMbs = kWidth / 16, heightMbs = kHeight / 16;
    std::vector<uint8_t> cls(size_t(widthMbs) * heightMbs, 0), a(cls.size(), 0), b(cls.size(), 0);
    for (int y = 2; y < 9; ++y)
        for (int x = 1; x < 15; ++x) {
            cls[size_t(y * widthMbs + x)] = 1;
            a[size_t(y * widthMbs + x)] = 215;
            b[size_t(y * widthMbs + x)] = 30;
        }
    const ns_avc::rvcEncScreenMap map{cls.data(), a.data(), b.data(), widthMbs, heightMbs};
    for (int level : {3, 4, 5})
        for (int qp : {12, 44}) {
            const std::string what = "level " + std::to_string(level) + ", QP " + std::to_string(qp);
            ns_avc::rvcEncStreamConfig cfg = Config(qp);
            cfg.screen_content = 1;
            cfg.sc_level = 1;
            cfg.sc_copies = 0;
            ns_avc::rvcCEncoderCore core;
            ASSERT_EQ(core.Configure(cfg, 1), 0) << what;
            ns_avc::rvcCModeDecisionSet md(0);
            ns_avc::rvcModeDecisionConfig mc;
            mc.decisionLevel = level;
            mc.motionLevel = level;
            mc.screenContent = 1;
            mc.matchTolerance = 1;
            mc.textInfo = 1;
            ASSERT_EQ(md.Configure(mc), 0) << what;
            md_test::ClipResult clip;
            std::vector<const ns_avc::rvcEncScreenMap*> maps(frames.size(), &map);
            maps[0] = nullptr;
            ASSERT_EQ(md_test::EncodeClip(&core, &md, frames, kWidth, kHeight, &clip, nullptr, &maps), 0) << what;
            enc_test::ExpectOwnDecoderGivesRecon(clip.coded, kWidth, kHeight, true, what);
            int moved = 0, copies = 0, text = 0, intra4 = 0;
            for (size_t p = 1; p < 2; ++p)
                for (int y = region[1]; y < region[3]; ++y)
                    for (int x = region[0]; x < region[2]; ++x) {
                        if (Flat(frames[p], x, y)) continue;
                        ++moved;
                        const ns_avc::rvcMbDecisionRecord& d = clip.decisions[p][size_t(y * widthMbs + x)];
                        copies += d.kind == rvcMbChoice::Inter && d.partition == 0 && !d.noResidual &&
                                  d.mvx == -4 * step && d.mvy == 0;
                        text += d.kind == rvcMbChoice::Text;
                        intra4 += d.kind == rvcMbChoice::Intra4x4;
                    }
            std::printf("%s: of %d moved macroblocks %d near copies, %d text, %d Intra 4x4\n", what.c_str(), moved,
                        copies, text, intra4);
            // The region's top row has no earlier motion to take the step
            // from (its upper neighbours are flat), so a fifth is not copied.
            ASSERT_GT(moved, 20) << what;
            if (level == 5 || qp == 12) {
                EXPECT_GE(copies * 5, moved * 4) << what;
            } else if (level == 4) {
                EXPECT_GE(text * 10, moved * 9) << what;
            } else {
                // Intra 4x4 where the copy is found (the rows below the
                // re-coded ones then have no vector to take the step from).
                EXPECT_EQ(copies, 0) << what;
                EXPECT_GT(intra4 * 2, moved) << what;
            }
        }
}

}  // namespace
