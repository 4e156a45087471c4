// Black-box checks of the sample kernels against ffmpeg:
// - intra prediction: crafted pictures of I_PCM macroblocks of random samples
//   around Intra4x4 and Intra16x16 macroblocks without residual, every mode
//   the neighbour availability allows (picture edges, no top-right), with
//   every chroma mode; our kernels, fed with ffmpeg's own decoded
//   neighbours, give ffmpeg's samples block by block;
// - deblocking: x264 intra pictures decoded by ffmpeg with and without the
//   loop filter; our filter applied to the unfiltered decode gives the
//   filtered one, over QPs 18..51 and offsets -6..6.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/cavlc_tables.h"
#include "codec/avc/deblock.h"
#include "codec/avc/interpolation.h"
#include "codec/avc/intra_pred.h"
#include "codec/avc/reconstruction.h"
#include "codec/avc/reconstruction_qm.h"
#include "codec/avc/weighted_predict.h"
#include "codec/util/cpu_flags.h"
#include "codec/base/nal_unit.h"
#include "codec/base/param_set_store.h"
#include "codec/base/pps.h"
#include "codec/base/slice_header.h"
#include "codec/base/sps.h"
#include "tests/codec/avc/ffmpeg_decode_support.h"
#include "tests/codec/avc/slice_walk_support.h"
#include "tests/codec/base/annexb_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"
#include "tools/stream_crafter/crafter.h"

namespace {

using namespace ns_avc;
using avc_test::Planes;
using crafter::MbDecision;
using crafter::MbKind;

// Maps a 4x4 block's coding index to its raster index, so that % 4 gives the column and / 4 the
// row. Block 6 is raster 6 (column 2, row 1), while block 2 is raster 4 (column 0, row 1).
constexpr int kRasterOfBlk[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// Copies the neighbours of an n x n block at (x0, y0) of a decoded plane into
// the kernels' work buffer (stride 32; `src` returned at the block).
struct WorkBuffer {
    // One row above the block, up to 16 rows of it and a spare row, each 32 bytes wide. Column 0
    // holds the left neighbours, so the block itself starts at offset 33.
    std::array<uint8_t, 32 * 18> buf{};
    // n is the block size and topRight the count of extra samples wanted beyond the row above. The
    // caller decides whether those count as available; this method only drops positions outside
    // the plane. The returned pointer aims into buf, so it holds until the next Load or the end of
    // the WorkBuffer.
    uint8_t* Load(const std::vector<int>& plane, int stride, int x0, int y0, int n, int topRight) {
        uint8_t* src = buf.data() + 32 + 1;
        // Neighbours that do not exist keep this filler, so a kernel that reads one it was told is
        // missing gives samples that differ from ffmpeg's. Refilling also removes what an earlier
        // block or plane left here.
        buf.fill(0x77);
        // Starts at -1 to take the top-left corner along with the row above. For a block at x0 = 0
        // the corner fails the range test and keeps the filler.
        for (int x = -1; x < n + topRight; ++x)
            if (y0 > 0 && x0 + x >= 0 && x0 + x < stride) src[-32 + x] = uint8_t(plane[size_t((y0 - 1) * stride + x0 + x)]);
        // The left column comes from the finished ffmpeg picture and not from our own output, so
        // one wrong block cannot spoil the input of the next.
        for (int y = 0; y < n; ++y)
            if (x0 > 0) src[32 * y - 1] = uint8_t(plane[size_t((y0 + y) * stride + x0 - 1)]);
        return src;
    }
};

// Tells whether a mode's neighbours exist: t above, l left, tl the corner. DC (2) passes in both
// branches whatever is missing, so callers that redraw until a mode is allowed come to an end.
bool ModeAllowed(int mode, bool t, bool l, bool tl, bool i16) {
    if (i16) {  // 0 V, 1 H, 2 DC, 3 plane; chroma uses the same table with its numbering mapped by the caller
        if (mode == 0) return t;
        if (mode == 1) return l;
        if (mode == 3) return t && l && tl;
        return true;
    }
    // Numbering of the 4x4 and 8x8 modes: 0, 3 and 7 read the row above, 1 and 8 the left column,
    // 4 to 6 both and the corner. A block with nothing but a top neighbour may therefore use 0, 2,
    // 3 and 7. Modes 3 and 7 also read the top-right, whose absence does not forbid them because
    // substitutes take its place.
    if (mode == 0 || mode == 3 || mode == 7) return t;
    if (mode == 1 || mode == 8) return l;
    if (mode >= 4 && mode <= 6) return t && l && tl;
    return true;
}

// Works in two passes over the same rounds: the first crafts 24 pictures into one stream and
// remembers the decisions, the second predicts each tested macroblock from ffmpeg's decoded
// neighbours. As these macroblocks have no residual, the prediction itself must equal the decoded
// samples.
TEST(PredictionFfmpeg, IntraKernelsGiveFfmpegSamples) {
    std::mt19937 rng(30131);
    // CPU flags of zero here, where the residual tests for Intra4x4 and Intra8x8 further down pass
    // the flags of the machine.
    rvcCIntraPred pred(0, 0);
    int checkedBlocks = 0;
    constexpr int kRounds = 24;
    std::vector<crafter::Picture> pictures;
    std::vector<std::vector<int>> testedOf;
    std::vector<uint8_t> stream;
    for (int round = 0; round < kRounds; ++round) {
        crafter::Picture pic;
        pic.widthMbs = 3;
        pic.heightMbs = 2;
        crafter::Slice slice;
        slice.firstMb = 0;
        // Tested macroblocks: (1, 1) with every neighbour, (2, 1) without a
        // top-right, and in odd rounds (0, 1) without a left and (1, 0) without a top.
        std::vector<int> tested = {4, 5};
        if (round % 2) tested = {3, 1, 5};
        for (int addr = 0; addr < 6; ++addr) {
            MbDecision d;
            d.kind = MbKind::Pcm;
            // About a third of the samples span the full byte range and the rest lie in 60..199,
            // which gives the predictors both extreme and moderate neighbours.
            for (auto& v : d.pcm) v = uint8_t(rng() % 3 == 0 ? rng() : 60 + rng() % 140);
            const bool test = std::find(tested.begin(), tested.end(), addr) != tested.end();
            if (test) {
                const int mx = addr % 3, my = addr / 3;
                const bool top = my > 0, left = mx > 0;
                d.kind = (rng() % 3 == 0) ? MbKind::Intra16x16 : MbKind::Intra4x4;
                // Redraws until the neighbours allow the mode. For macroblock 1 in the top row,
                // which has a left neighbour but none above, this leaves horizontal (1) and DC
                // (2).
                if (d.kind == MbKind::Intra16x16) {
                    do d.i16Mode = int(rng() % 4);
                    while (!ModeAllowed(d.i16Mode, top, left, top && left, true));
                } else {
                    for (int b = 0; b < 16; ++b) {
                        const int bx = kRasterOfBlk[b] % 4, by = kRasterOfBlk[b] / 4;
                        const bool t = by > 0 || top, l = bx > 0 || left;
                        // The corner of a block lies in one of four places: inside this
                        // macroblock, in the left one, in the one above, or diagonally in the
                        // macroblock above left. The last exists exactly when both top and left
                        // do, as the picture is a single slice.
                        const bool tl = (bx > 0 && by > 0) || (bx == 0 && by > 0 && left) || (by == 0 && bx > 0 && top) ||
                                        (bx == 0 && by == 0 && top && left);
                        int m;
                        do m = int(rng() % 9);
                        while (!ModeAllowed(m, t, l, tl, false));
                        d.i4Modes[size_t(b)] = uint8_t(m);
                    }
                }
                // Chroma: 0 DC, 1 H, 2 V, 3 plane.
                do d.chromaMode = int(rng() % 4);
                while ((d.chromaMode == 1 && !left) || (d.chromaMode == 2 && !top) || (d.chromaMode == 3 && !(top && left)));
            }
            slice.mbs.push_back(d);
        }
        pic.slices.push_back(slice);
        std::vector<uint8_t> one;
        // Each crafted picture is a complete piece of stream, so the pieces can simply be joined
        // and decoded in one ffmpeg run instead of one run per round.
        ASSERT_EQ(crafter::Craft(pic, &one), 0);
        stream.insert(stream.end(), one.begin(), one.end());
        pictures.push_back(pic);
        testedOf.push_back(tested);
    }
    std::string err;
    // Frame k belongs to round k. An empty error string stands for success and is checked before
    // decoded is indexed.
    const std::vector<Planes> decoded = avc_test::DecodeFramesWithFfmpeg(stream, 3, 2, kRounds, &err);
    ASSERT_TRUE(err.empty()) << err;
    for (int round = 0; round < kRounds; ++round) {
        const Planes& got = decoded[size_t(round)];
        const crafter::Slice& slice = pictures[size_t(round)].slices[0];
        const std::vector<int>& tested = testedOf[size_t(round)];
        for (int addr : tested) {
            const MbDecision& d = slice.mbs[size_t(addr)];
            const int mx = addr % 3, my = addr / 3;
            const bool top = my > 0, left = mx > 0, topRightMb = my > 0 && mx < 2;
            WorkBuffer w;
            if (d.kind == MbKind::Intra4x4) {
                for (int b = 0; b < 16; ++b) {
                    const int bx = kRasterOfBlk[b] % 4, by = kRasterOfBlk[b] / 4;
                    const int x0 = 16 * mx + 4 * bx, y0 = 16 * my + 4 * by;
                    const bool t = by > 0 || top, l = bx > 0 || left;
                    // The top-right 4x4 exists when it is decoded before this block.
                    static constexpr bool kInnerTopRight[16] = {true, true, true, false, true, false, true, false,
                                                                true, true, true, false, true, false, true, false};
                    // In the top row the top-right samples belong to the macroblock above, or for
                    // column 3 to the one above right. Lower down they belong to this macroblock
                    // and count if already decoded: block 2 sees block 1, but block 3 would need
                    // block 4, which comes later.
                    bool tr = by == 0 ? (bx < 3 ? top : topRightMb) : (bx < 3 && kInnerTopRight[b]);
                    // Below the top row, column 3 would look into the macroblock to the right,
                    // which is decoded after this one.
                    if (bx == 3 && by > 0) tr = false;
                    uint8_t* src = w.Load(got.y, got.w, x0, y0, 4, tr ? 4 : 0);
                    // The standard repeats the last sample above when the top-right is missing.
                    // Without this step the filler would enter modes 3 and 7. With no row above
                    // there is nothing to repeat, and those modes were not drawn.
                    if (t && !tr)
                        for (int x = 4; x < 8; ++x) src[-32 + x] = src[-32 + 3];
                    const int mode = d.i4Modes[size_t(b)];
                    // Bit 0 stands for the row above and bit 1 for the left column. DC has a
                    // separate kernel for each combination, so its slot is looked up from the
                    // mask, while the other modes index the kernel table directly.
                    const uint32_t mask = (t ? 1u : 0u) | (l ? 2u : 0u);
                    uint8_t out[16];
                    pred.Predict4x4(mode == 2 ? rvcIntraDc4x4Slot(mask) : mode, out, src);
                    for (int k = 0; k < 16; ++k)
                        ASSERT_EQ(out[k], got.y[size_t((y0 + k / 4) * got.w + x0 + k % 4)])
                            << "round " << round << " mb " << addr << " block " << b << " mode " << mode;
                    ++checkedBlocks;
                }
            } else {
                // No Intra16x16 mode reads beyond the 16 samples above, so no top-right samples
                // are asked for.
                uint8_t* src = w.Load(got.y, got.w, 16 * mx, 16 * my, 16, 0);
                const uint32_t mask = (top ? 1u : 0u) | (left ? 2u : 0u);
                const int mode = d.i16Mode == 2 ? rvcIntraDc16x16Mode(mask) : d.i16Mode;
                uint8_t out[256];
                pred.Predict16x16(mode, out, src);
                for (int k = 0; k < 256; ++k)
                    ASSERT_EQ(out[k], got.y[size_t((16 * my + k / 16) * got.w + 16 * mx + k % 16)])
                        << "round " << round << " mb " << addr << " 16x16 mode " << d.i16Mode;
                ++checkedBlocks;
            }
            for (const std::vector<int>* plane : {&got.cb, &got.cr}) {
                // Chroma planes are half as wide and high, so the macroblock starts at 8 * mx, 8 *
                // my and the stride is got.w / 2. Reloading w for each plane keeps Cb neighbours
                // out of the Cr prediction.
                uint8_t* src = w.Load(*plane, got.w / 2, 8 * mx, 8 * my, 8, 0);
                const uint32_t mask = (top ? 1u : 0u) | (left ? 2u : 0u);
                const int mode = d.chromaMode == 0 ? rvcIntraDcChromaMode(mask) : d.chromaMode;
                uint8_t out[64];
                pred.PredictChroma(mode, out, src);
                for (int k = 0; k < 64; ++k)
                    ASSERT_EQ(out[k], (*plane)[size_t((8 * my + k / 8) * (got.w / 2) + 8 * mx + k % 8)])
                        << "round " << round << " mb " << addr << " chroma mode " << d.chromaMode;
            }
        }
    }
    // Guards against a run that checks next to nothing. The rounds hold 12 * 2 + 12 * 3 = 60
    // tested macroblocks, about two thirds of them Intra4x4 with 16 blocks each, so roughly 660
    // checks are expected.
    EXPECT_GT(checkedBlocks, 300);
}

// The chroma QP of a luma QP (offset 0).
int ChromaQp(int qp) {
    static constexpr int kHigh[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                      36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
    // Expects a QP of 0..51. Below 30 both QPs are equal; above, chroma lags behind: 34 gives
    // kHigh[4] = 32 and 51 gives 39.
    return qp < 30 ? qp : kHigh[qp - 30];
}

// The macroblock kinds of the first picture of a CAVLC stream, read with the
// library's syntax readers (empty when a unit does not parse).
std::vector<uint8_t> MacroblockKinds(const std::vector<uint8_t>& stream) {
    // Parameter sets are kept here by id, so that the PPS parser can find its SPS and the slice
    // parser its PPS. The stream must therefore bring them in that order.
    rvcCParamSetStore store;
    // Created by the SPS, which supplies the picture size; until then slices are passed over.
    std::unique_ptr<syntax_test::SliceWalker> walker;
    for (const auto& nal : syntax_test::SplitAnnexB(stream)) {
        rvcCBsReader reader(nal.data(), int32_t(nal.size()), nullptr);
        rvcCNalHdrParser header;
        header.SetSyntaxMode(2);
        if (header.Process(&reader) != 0) return {};
        const int type = header.nal_unit_type;
        // NAL unit types of the standard: 7 is an SPS, 8 a PPS and 5 a slice of an IDR picture.
        // Other units, such as the SEI x264 writes, are parsed no further than their header.
        if (type == 7) {
            auto sps = std::make_shared<rvcCSpsParser>();
            sps->CopyHeader(header);
            if (sps->Process(&reader) != 0) return {};
            walker = std::make_unique<syntax_test::SliceWalker>(sps->WidthInMbs(), sps->HeightInMbs());
            store.StoreSps(sps->seq_parameter_set_id, sps);
        } else if (type == 8) {
            auto pps = std::make_shared<rvcCPpsParser>(0, &store);
            pps->CopyHeader(header);
            if (pps->Process(&reader) != 0) return {};
            store.StorePps(pps->pic_parameter_set_id, pps);
        } else if (type == 5 && walker) {
            // The slice header must be parsed first, because the walker needs the PPS it names and
            // continues with the same reader where the header ended.
            rvcCSliceHdrParser slice(0, &store);
            slice.CopyHeader(header);
            if (slice.Process(&reader) != 0) return {};
            syntax_test::WalkStats stats;
            std::string where;
            if (walker->WalkSlice(slice, *slice.pps, &reader, &stats, &where) != 0) return {};
        }
    }
    // A stream without an SPS also gives an empty vector. The caller compares the size with the
    // macroblock count, so a failure here shows up there.
    return walker ? walker->Kinds() : std::vector<uint8_t>{};
}

// x264 intra pictures, 4x4 transforms only and (High profile) with the 8x8
// transform, so that the internal edges 1 and 3 of the Intra8x8 macroblocks
// stay unfiltered while those of the other intra macroblocks are filtered.
TEST(PredictionFfmpeg, DeblockingOfX264IntraPicturesGivesFfmpegSamples) {
    const int wMbs = 5, hMbs = 4, w = 16 * wMbs, h = 16 * hMbs;
    test_support::temp_dir dir;
    // A picture with texture, smooth areas and block-sized steps.
    std::mt19937 rng(1321);
    // Planar 4:2:0: 80 * 64 = 5120 luma samples, then 1280 each of Cb and Cr, 7680 bytes in all.
    std::vector<uint8_t> yuv(size_t(w * h * 3 / 2));
    // A slow ramp plus steps of 20 or 40 every 7 columns and 5 rows, which fall off the 4x4 grid,
    // plus noise of 0..8. The largest value is 40 + 79 + 31 + 40 + 8 = 198, so the clamp does not
    // flatten anything.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            yuv[size_t(y * w + x)] = uint8_t(std::clamp(40 + x + y / 2 + ((x / 7 + y / 5) % 3) * 20 + int(rng() % 9), 0, 255));
    // Chroma runs through a pattern of period 37, which does not line up with the 40-sample rows,
    // and stays within 100..140.
    for (size_t i = size_t(w * h); i < yuv.size(); ++i) yuv[i] = uint8_t(100 + (i % 37) + rng() % 5);
    const std::string input = dir.path() + "/in.yuv";
    test_support::write_file(input, yuv);
    struct Case {
        int qp, alpha, beta;
    };
    // The offsets are in the halved units of the slice header, the same units x264's option takes
    // and SetSliceParams receives below.
    const Case cases[] = {{18, 6, 6}, {24, 0, 0}, {28, 3, -2}, {30, -3, 3}, {33, 0, 0}, {36, -6, -6},
                          {38, 2, 5}, {40, 6, -6}, {44, 0, 0}, {47, -2, 1}, {51, 0, 0}, {51, -6, 6}};
    int filteredCases = 0, withEight = 0;
    // Twelve parameter sets, each with and without the 8x8 transform, make 24 encodes. The output
    // file is overwritten each time.
    for (const bool eight : {false, true})
    for (const Case& c : cases) {
        const std::string what = "qp " + std::to_string(c.qp) + " deblock " + std::to_string(c.alpha) + ":" +
                                 std::to_string(c.beta) + (eight ? " with 8x8 transform" : "");
        const std::string out = dir.path() + "/q.264";
        test_support::run_options quiet;
        quiet.capture_err = true;
        // The options pin down what the test assumes later: an I-frame ratio of 1.0 and no
        // adaptive quantisation keep each macroblock at the given QP, a chroma offset of 0 fits
        // ChromaQp, and CAVLC is needed because MacroblockKinds reads the stream with a CAVLC
        // walker.
        const auto enc = test_support::run_program(
            {"x264", "--quiet", "--input-res", std::to_string(w) + "x" + std::to_string(h), "--frames", "1", "--qp",
             std::to_string(c.qp), "--ipratio", "1.0", "--aq-mode", "0", "--no-psy", "--chroma-qp-offset", "0",
             eight ? "--8x8dct" : "--no-8x8dct", "--no-cabac", "--keyint", "1", "--deblock",
             std::to_string(c.alpha) + ":" + std::to_string(c.beta), "--threads", "1", "-o", out, input},
            quiet);
        ASSERT_EQ(enc.status, 0) << enc.err;
        const std::vector<uint8_t> stream = test_support::read_file(out);
        std::string err;
        const Planes filtered = avc_test::DecodeWithFfmpeg(stream, wMbs, hMbs, &err);
        ASSERT_TRUE(err.empty()) << err;
        // Intra prediction uses samples from before the loop filter, so skipping the filter
        // changes nothing else: this is exactly the picture the filter starts from.
        Planes raw = avc_test::DecodeWithFfmpeg(stream, wMbs, hMbs, &err, {"-skip_loop_filter", "all"});
        ASSERT_TRUE(err.empty()) << err;
        // Every macroblock intra at the slice QP, one slice.
        const int n = wMbs * hMbs;
        std::vector<uint32_t> sliceIds(size_t(n), 1);
        // I4x4 may stand in for Intra16x16 as well, since the filter strengths of intra edges are
        // the same for both: 4 on macroblock edges and 3 inside. The chroma QPs follow from the
        // luma QP at offset 0.
        std::vector<uint8_t> kinds(size_t(n), mbkind::kI4x4), qps(size_t(n), uint8_t(c.qp)),
            qpcs(size_t(n), uint8_t(ChromaQp(c.qp)));
        // With the 8x8 transform the real kinds matter, because an Intra8x8 macroblock has no
        // transform edge at columns and rows 4 and 12.
        if (eight) {
            kinds = MacroblockKinds(stream);
            ASSERT_EQ(kinds.size(), size_t(n)) << what;
            withEight += int(std::count(kinds.begin(), kinds.end(), uint8_t(mbkind::kI8x8)));
        }
        // Counts, vectors and references stay zero. An edge with an intra macroblock gets its
        // strength without them, but the cursor is still given arrays to point into.
        std::vector<std::array<uint8_t, 24>> nz(static_cast<size_t>(n));
        std::vector<std::array<rvcMv, 16>> mvs(static_cast<size_t>(n));
        std::vector<std::array<int8_t, 4>> refs(static_cast<size_t>(n));
        rvcMbInfoArrays arrays;
        arrays.sliceIds = sliceIds.data();
        arrays.mbKinds = kinds.data();
        arrays.nzCounts = reinterpret_cast<uint8_t(*)[24]>(nz.data());
        arrays.mvs = reinterpret_cast<rvcMv(*)[16]>(mvs.data());
        arrays.refIdx = reinterpret_cast<int8_t(*)[4]>(refs.data());
        rvcCDeblock d(0, ns_util::rvc_cpu_flags(), nullptr);
        d.SetGeometry(w, w / 2, wMbs);
        ASSERT_EQ(d.Alloc(n), 0);
        // One slice covers all n macroblocks with the filter enabled (idc 0). Geometry, allocation
        // and slice parameters have to be in place before the strengths are computed and the rows
        // filtered.
        d.SetSliceParams(0, n, 0, c.alpha, c.beta);
        for (int a = 0; a < n; ++a) {
            rvcMbCursor cur;
            rvcSeekMbCursor(&cur, arrays, uint32_t(a));
            // The third argument marks the 8x8 transform. The last two say whether there is a
            // macroblock to the left and above, so the picture border is not filtered: with five
            // columns, a = 5 has none to the left.
            d.CalcMbStrength(&cur, a, kinds[size_t(a)] == mbkind::kI8x8 ? 1 : 0, a % wMbs > 0, a / wMbs > 0);
        }
        // The decoded planes hold ints and the filter works in place on bytes. The copies also
        // leave raw intact for the failure messages and for the comparison at the end.
        std::vector<uint8_t> y(raw.y.begin(), raw.y.end()), cb(raw.cb.begin(), raw.cb.end()), cr(raw.cr.begin(), raw.cr.end());
        d.FilterRows(y.data(), cb.data(), cr.data(), qps.data(), qpcs.data(), kinds.data(), hMbs);
        // Reporting stops after four differing samples, shared by luma and chroma, so one wrong
        // strength does not flood the log.
        int bad = 0;
        for (size_t i = 0; i < y.size() && bad < 4; ++i)
            if (y[i] != filtered.y[i]) {
                ADD_FAILURE() << what << ": luma (" << i % size_t(w) << ", " << i / size_t(w) << ") " << int(y[i])
                              << " != " << filtered.y[i] << " (unfiltered " << raw.y[i] << ")";
                ++bad;
            }
        for (size_t i = 0; i < cb.size() && bad < 4; ++i)
            if (cb[i] != filtered.cb[i] || cr[i] != filtered.cr[i]) {
                ADD_FAILURE() << what << ": chroma (" << i % size_t(w / 2) << ", " << i / size_t(w / 2) << ")";
                ++bad;
            }
        // Counts the cases in which the filter changed luma at all. Without this, a decoder that
        // ignored the filter switch and a filter that did nothing would agree.
        filteredCases += raw.y != filtered.y ? 1 : 0;
    }
    EXPECT_GE(filteredCases, 20);  // the filter really ran in nearly every case
    EXPECT_GT(withEight, 0);        // and Intra8x8 macroblocks were among them
}

}  // namespace

namespace {

// One crafted picture whose Intra16x16 macroblocks carry residual.
struct ReconRound {
    int qp;
    bool matrices;
    // Kept after crafting because the second pass rebuilds the coefficients and scaling lists from
    // these decisions.
    crafter::Picture pic;
};

// Gives a level that is never zero, of magnitude 1..limit and either sign. A limit below 1 counts
// as 1, which also avoids a modulo by zero.
int16_t Level(std::mt19937& rng, int limit) {
    const int v = 1 + int(rng() % uint32_t(std::max(1, limit)));
    return int16_t((rng() & 1) ? -v : v);
}

// Sparse or dense levels in scan order.
template <size_t N>
void Levels(std::mt19937& rng, std::array<int16_t, N>& out, int limit) {
    out.fill(0);
    // Each shape comes up a quarter of the time: no level at all, the first position alone, one
    // level anywhere, or each position filled with a chance of one in four. They cover the empty,
    // DC-only, single-coefficient and dense inputs of the inverse transform.
    switch (rng() % 4) {
        case 0: break;
        case 1: out[0] = Level(rng, limit); break;
        case 2: out[rng() % N] = Level(rng, limit); break;
        default:
            for (auto& v : out)
                if (rng() % 4 == 0) v = Level(rng, limit);
    }
}

// Fills in what the residual parser would report about a block. The coefficients must already be
// in storage order. acOnly leaves out position 0, whose DC travels in a descriptor of its own for
// Intra16x16 and chroma.
void Describe(rvcCoeffBlock& b, bool acOnly) {
    b.numCoeffs = 0;
    b.lastPos = 0;
    for (int s = acOnly ? 1 : 0; s < 16; ++s) {
        const int k = ns_avc::kZigzag4x4Storage[s];
        // The walk follows the scan, so lastPos ends at the last coded coefficient, but as its
        // storage index k and not as its scan number s.
        if (b.coeffs[k] != 0) ++b.numCoeffs, b.lastPos = uint8_t(k);
    }
}

}  // namespace

// Intra4x4 macroblocks with residual in the quadrants their pattern names,
// beside I_PCM ones, at every QP (flat) and with PPS matrices: each 4x4
// block predicted from ffmpeg's decoded neighbours (a missing top-right
// replicated) and reconstructed from its levels gives ffmpeg's samples.
TEST(PredictionFfmpeg, ReconstructionOfIntra4x4ResidualGivesFfmpegSamples) {
    static constexpr int kRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
    std::mt19937 rng(30143);
    std::vector<ReconRound> rounds;
    // The flat rounds come first, one per QP, so their index equals the QP and the rounds with
    // matrices start at 52. The lookups into the two decoded streams rely on this order.
    for (int qp = 0; qp < 52; ++qp) rounds.push_back({qp, false, {}});
    for (int qp : {0, 5, 17, 23, 24, 29, 30, 35, 36, 41, 47, 48, 51}) rounds.push_back({qp, true, {}});
    std::vector<uint8_t> flatStream, qmStream;
    for (ReconRound& r : rounds) {
        crafter::Picture& pic = r.pic;
        pic.widthMbs = 3;
        pic.heightMbs = 2;
        if (r.matrices) {
            // Each 4x4 list gets weights of 4..63. Zero has to stay out, because in a coded
            // scaling list it is no weight but a sign to stop or to use the default list.
            pic.scalingMatrices = true;
            for (auto& l : pic.lists4x4)
                for (auto& w : l) w = uint8_t(4 + rng() % 60);
        }
        crafter::Slice slice;
        slice.qp = r.qp;
        // Keeps the scaled levels small enough for the transform by halving the limit every 6 QP
        // steps. Flat rounds get 80 at QP 0, 5 at QP 29 and 2000 / 6400 = 0, raised to 1, at QP
        // 51. With matrices the budget is a quarter, since a weight can reach nearly four times
        // the flat 16.
        const int limit = std::max(1, (r.matrices ? 2000 * 16 / 64 : 2000) / (25 << (r.qp / 6)));
        for (int addr = 0; addr < 6; ++addr) {
            MbDecision d;
            d.kind = MbKind::Pcm;
            for (auto& v : d.pcm) v = uint8_t(40 + rng() % 176);
            // Both macroblocks have neighbours above, to the left and at the corner, so each mode
            // is allowed and none has to be redrawn. Number 5 sits in the last column and covers
            // the missing top-right.
            if (addr == 4 || addr == 5) {
                d.kind = MbKind::Intra4x4;
                for (auto& m : d.i4Modes) m = uint8_t(rng() % 9);
                d.cbpLuma = int(rng() % 16);
                // Levels are drawn for all 16 blocks, including those in quadrants the pattern
                // leaves out. The second pass has to skip the latter, as they never reach the
                // stream.
                for (auto& levels : d.luma4x4) Levels(rng, levels, limit);
            }
            slice.mbs.push_back(d);
        }
        pic.slices.push_back(slice);
        std::vector<uint8_t> one;
        ASSERT_EQ(crafter::Craft(pic, &one), 0);
        auto& stream = r.matrices ? qmStream : flatStream;
        stream.insert(stream.end(), one.begin(), one.end());
    }
    std::string err;
    const std::vector<Planes> flat = avc_test::DecodeFramesWithFfmpeg(flatStream, 3, 2, 52, &err);
    ASSERT_TRUE(err.empty()) << err;
    // The second stream holds the 65 - 52 = 13 rounds with matrices.
    const std::vector<Planes> qm = avc_test::DecodeFramesWithFfmpeg(qmStream, 3, 2, rounds.size() - 52, &err);
    ASSERT_TRUE(err.empty()) << err;
    rvcCIntraPred pred(0, ns_util::rvc_cpu_flags());
    int codedBlocks = 0;
    for (size_t i = 0; i < rounds.size(); ++i) {
        const ReconRound& r = rounds[i];
        const Planes& got = r.matrices ? qm[i - 52] : flat[i];
        for (int addr : {4, 5}) {
            const MbDecision& d = r.pic.slices[0].mbs[size_t(addr)];
            const int mx = addr % 3, my = addr / 3;
            std::array<int16_t, 16 * 16> luma{};
            // Descriptors 0..15 belong to the 4x4 blocks in coding order and 16 to the Intra16x16
            // DC levels.
            std::array<rvcCoeffBlock, 17> lumaBlocks{};
            std::array<rvcCoeffBlock, 10> chromaBlocks{};
            std::array<int16_t, 16> dcStore{};
            // This macroblock kind has no separate DC levels, so descriptor 16 points at a store
            // of zeros.
            lumaBlocks[16].coeffs = dcStore.data();
            for (int b = 0; b < 16; ++b) {
                lumaBlocks[size_t(b)].coeffs = luma.data() + 16 * b;
                // Bit b / 4 of the pattern covers four blocks in coding order; block 6, for
                // example, belongs to bit 1. Blocks of an uncoded quadrant stay zero, and their
                // expected result is the bare prediction.
                if ((d.cbpLuma >> (b / 4)) & 1)
                    for (int s = 0; s < 16; ++s) luma[size_t(16 * b + ns_avc::kZigzag4x4Storage[s])] = d.luma4x4[size_t(b)][size_t(s)];
                Describe(lumaBlocks[size_t(b)], false);
                codedBlocks += lumaBlocks[size_t(b)].numCoeffs > 0 ? 1 : 0;
            }
            // Built anew for each macroblock, because it is bound to descriptor arrays that live
            // for one turn of this loop. The fourth argument selects the form that uses scaling
            // matrices.
            std::unique_ptr<rvcCReconstruction> recon(rvcCReconstruction::Create(
                0, 0, ns_util::rvc_cpu_flags(), r.matrices ? 1 : 0, lumaBlocks.data(), chromaBlocks.data()));
            if (r.matrices) {
                const uint8_t* lists[6];  // raster, as the PPS carries them
                for (int l = 0; l < 6; ++l) lists[l] = r.pic.lists4x4[size_t(l)].data();
                // Converts the raster lists to the storage order in which the coefficients lie; an
                // unconverted list would weight a coefficient with its transposed neighbour's
                // entry. There are no 8x8 lists, hence the null pointer.
                const rvcQmStorageLists storage(lists, nullptr);
                ns_util::rvcResult result = 0;
                recon->SetScalingLists(&result, storage.lists4x4(), nullptr);
                ASSERT_EQ(result, 0);
            }
            for (int b = 0; b < 16; ++b) {
                const int raster = kRaster[b], bx = 4 * (raster % 4), by = 4 * (raster / 4);
                // Top-right samples: none to the right of the macroblock's
                // right column below its top row, none in blocks decoded
                // later (3, 11), none beyond the picture.
                const bool topRight = raster % 4 == 3 ? (by == 0 && mx + 1 < 3) : !(b == 3 || b == 11 || b == 7 || b == 13 || b == 15);
                WorkBuffer w;
                uint8_t* src = w.Load(got.y, got.w, 16 * mx + bx, 16 * my + by, 4, topRight ? 4 : 0);
                // Same substitution as for prediction without residual: the last sample above
                // fills the four missing ones. No test for a row above is needed, as macroblocks 4
                // and 5 lie in the second row.
                if (!topRight)
                    for (int k = 4; k < 8; ++k) src[-32 + k] = src[-32 + 3];
                const int mode = d.i4Modes[size_t(b)];
                uint8_t prediction[16], out[16];
                // Mask 3 means both above and left exist, which holds for each block of these two
                // macroblocks.
                pred.Predict4x4(mode == 2 ? rvcIntraDc4x4Slot(3) : mode, prediction, src);
                // Block b selects the descriptor and its coefficients, while the pixels go to a
                // 4x4 buffer of stride 4. Comparing block by block against ffmpeg's picture keeps
                // an error at the block where it starts.
                recon->ReconLuma4x4(out, 4, prediction, 4, b, r.qp);
                for (int k = 0; k < 16; ++k)
                    ASSERT_EQ(out[k], got.y[size_t((16 * my + by + k / 4) * got.w + 16 * mx + bx + k % 4)])
                        << "qp " << r.qp << (r.matrices ? " matrices" : " flat") << " mb " << addr << " block " << b
                        << " mode " << mode << " sample " << k;
            }
        }
    }
    // Of the 65 * 2 * 16 = 2080 blocks about half lie in coded quadrants, and about three quarters
    // of those have a level, so some 780 are expected.
    EXPECT_GT(codedBlocks, 600);
}

// Follows the same two passes as the Intra4x4 test, but rebuilds luma DC, luma AC and both chroma
// planes separately, since an Intra16x16 macroblock codes its DC levels apart from the AC ones and
// transforms them first.
TEST(PredictionFfmpeg, ReconstructionOfIntra16x16ResidualGivesFfmpegSamples) {
    std::mt19937 rng(30141);
    std::vector<ReconRound> rounds;
    for (int qp = 0; qp < 52; ++qp) rounds.push_back({qp, false, {}});
    for (int qp : {0, 5, 17, 23, 24, 29, 30, 35, 36, 41, 47, 48, 51}) rounds.push_back({qp, true, {}});
    // Two streams (flat and with matrices), every picture with its own SPS and PPS.
    std::vector<uint8_t> flatStream, qmStream;
    for (ReconRound& r : rounds) {
        crafter::Picture& pic = r.pic;
        pic.widthMbs = 3;
        pic.heightMbs = 2;
        if (r.matrices) {
            pic.scalingMatrices = true;
            for (auto& l : pic.lists4x4)
                for (auto& w : l) w = uint8_t(4 + rng() % 60);
        }
        crafter::Slice slice;
        slice.qp = r.qp;
        const int limitAc = std::max(1, (r.matrices ? 2000 * 16 / 64 : 2000) / (25 << (r.qp / 6)));
        // The DC transform adds up to 16 levels into each output, so DC levels get a smaller
        // limit: at QP 0 without matrices 20 against 80 for AC.
        const int limitDc = std::max(1, limitAc / 4);
        for (int addr = 0; addr < 6; ++addr) {
            MbDecision d;
            d.kind = MbKind::Pcm;
            for (auto& v : d.pcm) v = uint8_t(40 + rng() % 176);
            if (addr == 4 || addr == 5) {
                d.kind = MbKind::Intra16x16;
                d.i16Mode = int(rng() % 4);
                d.chromaMode = int(rng() % 4);
                // For Intra16x16 the syntax can say all or none of the luma AC blocks, so 15 and 0
                // are the possible patterns.
                d.cbpLuma = (rng() & 1) ? 15 : 0;
                // 0 codes no chroma residual, 1 the DC levels and 2 both DC and AC. The draws
                // below follow this, so the decision holds no levels that the stream would lack.
                d.cbpChroma = int(rng() % 3);
                // Drawn whatever the pattern says, because the luma DC levels of an Intra16x16
                // macroblock are coded even when cbpLuma is 0.
                Levels(rng, d.lumaDc, limitDc);
                if (d.cbpLuma)
                    for (auto& ac : d.lumaAc) Levels(rng, ac, limitAc);
                if (d.cbpChroma)
                    for (auto& dc : d.chromaDc) Levels(rng, dc, limitDc);
                if (d.cbpChroma == 2)
                    for (auto& plane : d.chromaAc)
                        for (auto& ac : plane) Levels(rng, ac, limitAc);
            }
            slice.mbs.push_back(d);
        }
        pic.slices.push_back(slice);
        std::vector<uint8_t> one;
        ASSERT_EQ(crafter::Craft(pic, &one), 0);
        auto& stream = r.matrices ? qmStream : flatStream;
        stream.insert(stream.end(), one.begin(), one.end());
    }
    std::string err;
    const std::vector<Planes> flat = avc_test::DecodeFramesWithFfmpeg(flatStream, 3, 2, 52, &err);
    ASSERT_TRUE(err.empty()) << err;
    const std::vector<Planes> qm = avc_test::DecodeFramesWithFfmpeg(qmStream, 3, 2, rounds.size() - 52, &err);
    ASSERT_TRUE(err.empty()) << err;
    rvcCIntraPred pred(0, 0);
    int coded = 0;
    for (size_t i = 0; i < rounds.size(); ++i) {
        const ReconRound& r = rounds[i];
        const Planes& got = r.matrices ? qm[i - 52] : flat[i];
        for (int addr : {4, 5}) {
            const MbDecision& d = r.pic.slices[0].mbs[size_t(addr)];
            const int mx = addr % 3, my = addr / 3;
            // The levels as the residual parsers leave them (storage order).
            std::array<int16_t, 16 * 16> luma{};
            std::array<int16_t, 16> lumaDc{}, cbDc{}, crDc{};
            std::array<int16_t, 64> cb{}, cr{};
            std::array<rvcCoeffBlock, 17> lumaBlocks{};
            std::array<rvcCoeffBlock, 10> chromaBlocks{};
            // The 16 luma DC levels form a 4x4 block of their own and take the same
            // scan-to-storage mapping as the coefficients.
            for (int s = 0; s < 16; ++s) lumaDc[ns_avc::kZigzag4x4Storage[s]] = d.lumaDc[size_t(s)];
            for (int b = 0; b < 16; ++b) {
                lumaBlocks[size_t(b)].coeffs = luma.data() + 16 * b;
                // An AC list starts at scan position 1, so its entry s - 1 belongs to position s.
                // Storage position 0 stays zero here; the DC value arrives through descriptor 16.
                for (int s = 1; s < 16; ++s) luma[size_t(16 * b + ns_avc::kZigzag4x4Storage[s])] = d.lumaAc[size_t(b)][size_t(s - 1)];
                Describe(lumaBlocks[size_t(b)], true);
            }
            lumaBlocks[16].coeffs = lumaDc.data();
            // Described with position 0 included, unlike the AC blocks: in the DC block that is an
            // ordinary level.
            Describe(lumaBlocks[16], false);
            for (int c = 0; c < 2; ++c) {
                int16_t* ac = c ? cr.data() : cb.data();
                int16_t* dc = c ? crDc.data() : cbDc.data();
                // The four chroma DC levels are copied as they are; a 2x2 block needs no zigzag
                // mapping.
                for (int k = 0; k < 4; ++k) dc[k] = d.chromaDc[size_t(c)][size_t(k)];
                // Five descriptors per plane: four AC blocks, then the DC block. Cb uses 0..4 and
                // Cr 5..9.
                rvcCoeffBlock* blocks = chromaBlocks.data() + 5 * c;
                blocks[4].coeffs = dc;
                blocks[4].numCoeffs = 0;
                // Counted by hand, as Describe would walk 16 positions through the 4x4 scan while
                // this block has four.
                for (int k = 0; k < 4; ++k) blocks[4].numCoeffs += dc[k] != 0 ? 1 : 0;
                for (int b = 0; b < 4; ++b) {
                    blocks[b].coeffs = ac + 16 * b;
                    for (int s = 1; s < 16; ++s) ac[16 * b + ns_avc::kZigzag4x4Storage[s]] = d.chromaAc[size_t(c)][size_t(b)][size_t(s - 1)];
                    Describe(blocks[b], true);
                }
            }
            std::unique_ptr<rvcCReconstruction> recon(rvcCReconstruction::Create(
                0, 0, ns_util::rvc_cpu_flags(), r.matrices ? 1 : 0, lumaBlocks.data(), chromaBlocks.data()));
            if (r.matrices) {
                const uint8_t* lists[6];  // raster, as the PPS carries them
                for (int l = 0; l < 6; ++l) lists[l] = r.pic.lists4x4[size_t(l)].data();
                const rvcQmStorageLists storage(lists, nullptr);
                ns_util::rvcResult result = 0;
                recon->SetScalingLists(&result, storage.lists4x4(), nullptr);
                ASSERT_EQ(result, 0);
            }
            const std::string what = "qp " + std::to_string(r.qp) + (r.matrices ? " matrices" : " flat") + " mb " +
                                     std::to_string(addr) + " cbp " + std::to_string(d.cbpLuma) + "/" +
                                     std::to_string(d.cbpChroma);
            WorkBuffer w;
            const uint8_t* src = w.Load(got.y, got.w, 16 * mx, 16 * my, 16, 0);
            uint8_t prediction[256], out[256];
            // With both neighbours present, DC again takes the variant for mask 3. The other mode
            // numbers go straight to the kernel.
            pred.Predict16x16(d.i16Mode == 2 ? rvcIntraDc16x16Mode(3) : d.i16Mode, prediction, src);
            // cbpLuma is passed on because the DC levels can be present while the AC blocks are
            // not coded.
            recon->ReconLuma16x16(out, 16, prediction, 16, r.qp, d.cbpLuma);
            for (int k = 0; k < 256; ++k)
                ASSERT_EQ(out[k], got.y[size_t((16 * my + k / 16) * got.w + 16 * mx + k % 16)]) << what << " luma " << k;
            for (int c = 0; c < 2; ++c) {
                const std::vector<int>& plane = c ? got.cr : got.cb;
                const uint8_t* csrc = w.Load(plane, got.w / 2, 8 * mx, 8 * my, 8, 0);
                uint8_t cpred[64], cout[64];
                pred.PredictChroma(d.chromaMode == 0 ? rvcIntraDcChromaMode(3) : d.chromaMode, cpred, csrc);
                // 5 * c is the plane's first descriptor, so a wrong offset would mix Cb and Cr
                // residual. The QP is the chroma one: a slice at 51 reconstructs chroma at 39.
                recon->ReconChroma(cout, 8, cpred, 8, 5 * c, ChromaQp(r.qp), d.cbpChroma, 0);
                for (int k = 0; k < 64; ++k)
                    ASSERT_EQ(cout[k], plane[size_t((8 * my + k / 8) * (got.w / 2) + 8 * mx + k % 8)])
                        << what << (c ? " Cr " : " Cb ") << k;
            }
            // Counts macroblocks whose pattern codes AC or that have a nonzero DC level. The bound
            // of 60 below is under half of the 130 macroblocks checked.
            coded += (d.cbpLuma || lumaBlocks[16].numCoeffs) ? 1 : 0;
        }
    }
    EXPECT_GT(coded, 60);
}

namespace {

// Position and size in luma samples within the macroblock; chroma halves all four.
struct Partition {
    int x, y, w, h;
};

// Type 0 and any value not listed give the undivided macroblock. The order is that of coding, so
// element k goes with vector k of MvdsFor.
std::vector<Partition> PartitionsOf(int type) {
    if (type == 1) return {{0, 0, 16, 8}, {0, 8, 16, 8}};
    if (type == 2) return {{0, 0, 8, 16}, {8, 0, 8, 16}};
    if (type == 3) return {{0, 0, 8, 8}, {8, 0, 8, 8}, {0, 8, 8, 8}, {8, 8, 8, 8}};
    return {{0, 0, 16, 16}};
}

// Limits c to the range spanned by a and b, which is the median: for (3, 9, 5) it is max(3, min(9,
// 5)) = 5.
int Median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// The vector differences that give these partition vectors to a macroblock
// in a slice of its own (every neighbour outside the macroblock unavailable,
// one reference): 16x16 and partition 0 predict (0, 0); the second 16x8 or
// 8x16 partition predicts the first's vector; of P_8x8's four, 1 predicts
// 0's, 2 the median of (0, 0), 0's and 1's, 3 the median of 2's, 1's and 0's.
std::array<std::array<int32_t, 2>, 4> MvdsFor(int type, const std::vector<rvcMv>& mv) {
    // mv needs one entry per partition, so four for type 3. Differences of partitions that do not
    // exist stay zero.
    std::array<std::array<int32_t, 2>, 4> d{};
    auto diff = [&](size_t k, int px, int py) { d[k] = {mv[k].x - px, mv[k].y - py}; };
    diff(0, 0, 0);
    // The first partition is the one neighbour with the same reference, so its vector is the
    // prediction without a median.
    if (type == 1 || type == 2) diff(1, mv[0].x, mv[0].y);
    if (type == 3) {
        diff(1, mv[0].x, mv[0].y);
        // Partition 2 has nothing to its left, which counts as zero in the median. With x
        // components 4 and 10 for partitions 0 and 1, the prediction is median(0, 4, 10) = 4.
        diff(2, Median3(0, mv[0].x, mv[1].x), Median3(0, mv[0].y, mv[1].y));
        // The block above right of partition 3 lies outside the macroblock and is not available,
        // so the one above left, partition 0, takes its place.
        diff(3, Median3(mv[2].x, mv[1].x, mv[0].x), Median3(mv[2].y, mv[1].y, mv[0].y));
    }
    return d;
}

}  // namespace

// Crafted P pictures: every tested macroblock sits in a slice of its own (so
// its vector predictors are known), with one, two or four partitions whose vectors
// reach all 16 luma and 64 chroma fractions, some 100 samples outside the
// picture, and in half of the streams with explicit weights (denominators
// 0..7, weights and offsets -128..127). Our interpolation through the padded
// reference copy, then the weighting kernels, give ffmpeg's samples.
TEST(PredictionFfmpeg, InterpolationAndWeightsGiveFfmpegSamples) {
    const int wMbs = 4, hMbs = 3, W = 16 * wMbs, H = 16 * hMbs;
    std::mt19937 rng(30140);
    struct Tested {
        int addr;
        MbDecision d;
        std::vector<rvcMv> mvs;
        crafter::Weights weights;
    };
    // A crafted picture holds an I_PCM reference and the P picture that predicts from it, so pair
    // p decodes to frames 2p and 2p + 1.
    struct Pair {
        crafter::Picture pic;
        std::vector<Tested> tested;
    };
    std::vector<Pair> pairs;
    std::vector<uint8_t> stream;
    // Runs on across all pictures, so consecutive partitions walk through the fractions instead of
    // drawing them at random.
    int fractions = 0;
    for (int p = 0; p < 24; ++p) {
        Pair pair;
        crafter::Picture& pic = pair.pic;
        pic.widthMbs = wMbs;
        pic.heightMbs = hMbs;
        pic.weightedPrediction = p % 2 == 1;
        crafter::Slice intra;
        for (int addr = 0; addr < wMbs * hMbs; ++addr) {
            MbDecision d;
            d.kind = MbKind::Pcm;
            const int mx = addr % wMbs, my = addr / wMbs;
            // 256 luma samples, then 64 of Cb and 64 of Cr. x and y are positions in the whole
            // plane, so the texture continues across macroblocks.
            for (int i = 0; i < 384; ++i) {
                const int x = i < 256 ? 16 * mx + i % 16 : 8 * mx + (i - 256) % 8;
                const int y = i < 256 ? 16 * my + i / 16 : 8 * my + ((i - 256) % 64) / 8;
                const int smooth = (x * 5 + y * 3 + p * 17) % 256;
                // A quarter of the samples are noise. The others follow a ramp whose top bit flips
                // in cells of 3 x 2 samples, for instance 15 to 143 at x = 3, y = 0 of picture 0.
                // Such steps push the interpolation filter beyond 0..255, so its clipping is
                // covered too.
                d.pcm[size_t(i)] = uint8_t((rng() % 4 == 0) ? rng() : uint32_t(smooth) ^ ((x / 3 + y / 2) % 2 ? 0x80u : 0u));
            }
            intra.mbs.push_back(d);
        }
        pic.slices.push_back(intra);
        // Covers the top row, inner macroblocks and the last corner. 5 and 6 are adjacent, which
        // shows that slices of their own keep one vector out of the other's prediction.
        const std::vector<int> testedAddrs = {1, 5, 6, 11};
        int next = 0;
        for (int addr : testedAddrs) {
            if (addr > next) {  // the macroblocks before it: skipped, in a slice of their own
                crafter::Slice skips;
                skips.firstMb = next;
                for (int a = next; a < addr; ++a) {
                    MbDecision d;
                    d.kind = MbKind::Skip;
                    skips.mbs.push_back(d);
                }
                pic.pSlices.push_back(skips);
            }
            Tested t;
            t.addr = addr;
            t.d.kind = MbKind::Inter;
            t.d.partition = int(rng() % 4);
            const auto parts = PartitionsOf(t.d.partition);
            for (size_t k = 0; k < parts.size(); ++k) {
                const int frac = fractions++ % 64;  // chroma fraction; its luma fraction is frac & 3 | ...
                // Whole steps of 8 quarter samples, two luma samples or one chroma sample, so
                // adding frac leaves the fraction as chosen.
                int ix = int(rng() % 41) - 20, iy = int(rng() % 31) - 15;
                // Now and then the block lies wholly outside the picture: 164 steps are 328 luma
                // samples in a plane 64 wide, so only repeated border samples remain.
                if (rng() % 5 == 0) ix = (rng() & 1) ? -(W + 100) : W + 100;
                if (rng() % 5 == 0) iy = (rng() & 1) ? -(H + 100) : H + 100;
                // The low three bits are the chroma fraction and the low two of them the luma
                // fraction. With ix = 2 and a horizontal fraction of 5, x is 21: luma moves 5
                // samples and 1 quarter, chroma 2 samples and 5 eighths.
                t.mvs.push_back(rvcMv{int16_t(8 * ix + (frac & 7)), int16_t(8 * iy + (frac >> 3))});
            }
            t.d.mvd = MvdsFor(t.d.partition, t.mvs);
            crafter::Slice own;
            own.firstMb = addr;
            own.mbs.push_back(t.d);
            if (pic.weightedPrediction) {
                crafter::Weights& wt = own.weights;
                wt.lumaLog2Denom = int(rng() % 8);
                wt.chromaLog2Denom = int(rng() % 8);
                // Luma and chroma weights are switched on independently, three times out of four,
                // so streams with one of them absent occur as well.
                wt.luma = rng() % 4 != 0;
                wt.chroma = rng() % 4 != 0;
                wt.lumaWeight = int(rng() % 256) - 128;
                wt.lumaOffset = int(rng() % 256) - 128;
                // Unity is 1 << denominator, here varied by -2..2. At denominator 7 unity is 128,
                // beyond the largest codable weight, hence the cap at 127.
                if (rng() % 3 == 0) wt.lumaWeight = std::min(127, (1 << wt.lumaLog2Denom) + int(rng() % 5) - 2);  // near unity
                for (int c = 0; c < 2; ++c) {
                    wt.chromaWeight[size_t(c)] = int(rng() % 256) - 128;
                    wt.chromaOffset[size_t(c)] = int(rng() % 256) - 128;
                }
            }
            // The second pass applies the weights from here. In unweighted pictures they keep
            // their initial state.
            t.weights = own.weights;
            pic.pSlices.push_back(own);
            pair.tested.push_back(t);
            next = addr + 1;
        }
        crafter::Slice tail;
        tail.firstMb = next;
        for (int a = next; a < wMbs * hMbs; ++a) {
            MbDecision d;
            d.kind = MbKind::Skip;
            tail.mbs.push_back(d);
        }
        // An empty tail adds no slice; that is the case here, as 11 is the last of the twelve
        // addresses.
        if (!tail.mbs.empty()) pic.pSlices.push_back(tail);
        std::vector<uint8_t> one;
        ASSERT_EQ(crafter::Craft(pic, &one), 0);
        stream.insert(stream.end(), one.begin(), one.end());
        pairs.push_back(std::move(pair));
    }
    std::string err;
    const std::vector<Planes> decoded = avc_test::DecodeFramesWithFfmpeg(stream, wMbs, hMbs, 2 * pairs.size(), &err);
    ASSERT_TRUE(err.empty()) << err;
    ns_util::rvcResult result = 0;
    std::unique_ptr<rvcCInterPolate> mc(rvcCInterPolate::Create(0, &result, 16, ns_util::rvc_cpu_flags()));
    ASSERT_NE(mc, nullptr);
    rvcCWeightedPredict wp(ns_util::rvc_cpu_flags());  // the forms this machine runs
    for (size_t p = 0; p < pairs.size(); ++p) {
        const Planes& ref = decoded[2 * p];
        const Planes& got = decoded[2 * p + 1];
        std::vector<uint8_t> refY(ref.y.begin(), ref.y.end()), refCb(ref.cb.begin(), ref.cb.end()),
            refCr(ref.cr.begin(), ref.cr.end());
        for (const Tested& t : pairs[p].tested) {
            const int mx = t.addr % wMbs, my = t.addr / wMbs;
            const auto parts = PartitionsOf(t.d.partition);
            for (size_t k = 0; k < parts.size(); ++k) {
                const Partition& part = parts[k];
                const rvcMv mv = t.mvs[k];
                const std::string what = "picture " + std::to_string(p) + " mb " + std::to_string(t.addr) + " part " +
                                         std::to_string(k) + " mv " + std::to_string(mv.x) + "," + std::to_string(mv.y) +
                                         " w " + std::to_string(part.w) + "x" + std::to_string(part.h);
                // Luma through the padded copy of its reference area.
                const int x = 16 * mx + part.x + (mv.x >> 2), y = 16 * my + part.y + (mv.y >> 2);
                // A far vector puts this address well outside the plane, where pointer arithmetic
                // on refY would be undefined, so it is computed as an integer. The padding call
                // also gets the block's coordinates and the plane size.
                const uint8_t* at = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(refY.data()) +
                                                                     uintptr_t(int64_t(y - 2) * W + x - 2));
                // The six-tap filter reads 2 samples before and 3 after each position, so the copy
                // starts at (-2, -2) and is 5 larger each way. A 16x16 block needs 21 x 21
                // samples, which sets the stride of 21.
                rvcPadReferenceBlock(mc->lumaPad(), 21, at, W, part.w + 5, part.h + 5, x - 2, y - 2, W, H);
                uint8_t luma[16 * 16];
                // Skips the two extra rows and columns, so the kernel starts at the block's first
                // sample and can still read its margins.
                mc->LumaMc(mc->lumaPad() + 2 * 21 + 2, 21, luma, 16, mv.x & 3, mv.y & 3,
                           rvcMcSize(uint32_t(part.w), uint32_t(part.h)));
                // Weighting runs in place after interpolation, in the order the standard gives for
                // prediction from one reference.
                if (t.weights.luma)
                    wp.ForWidth(part.w)(luma, 16, luma, 16, part.h, t.weights.lumaLog2Denom, t.weights.lumaWeight,
                                        t.weights.lumaOffset);
                for (int r = 0; r < part.h; ++r)
                    for (int c = 0; c < part.w; ++c)
                        ASSERT_EQ(luma[16 * r + c], got.y[size_t((16 * my + part.y + r) * W + 16 * mx + part.x + c)])
                            << what << " luma (" << c << ", " << r << ")";
                // Chroma, Cb and Cr.
                const int cw = part.w / 2, ch = part.h / 2;
                // The same vector counts eighths of a sample in the half-size chroma planes, hence
                // >> 3 and & 7. The right shift rounds towards minus infinity, so -3 becomes -1
                // whole and 5 eighths.
                const int cx = 8 * mx + part.x / 2 + (mv.x >> 3), cy = 8 * my + part.y / 2 + (mv.y >> 3);
                for (int c = 0; c < 2; ++c) {
                    const std::vector<uint8_t>& plane = c ? refCr : refCb;
                    uint8_t* pad = c ? mc->crPad() : mc->cbPad();
                    const uint8_t* cat = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(plane.data()) +
                                                                          uintptr_t(int64_t(cy) * (W / 2) + cx));
                    // Bilinear chroma interpolation needs one more column and row and nothing
                    // before the block, so 8x8 takes 9 x 9 samples and starts at the position
                    // itself.
                    rvcPadReferenceBlock(pad, 9, cat, W / 2, cw + 1, ch + 1, cx, cy, W / 2, H / 2);
                    uint8_t chroma[8 * 8];
                    mc->ChromaMc(pad, 9, chroma, 8, mv.x & 7, mv.y & 7, rvcMcSize(uint32_t(cw), uint32_t(ch)));
                    // Cb and Cr share the denominator but have their own weight and offset.
                    if (t.weights.chroma)
                        wp.ForWidth(cw)(chroma, 8, chroma, 8, ch, t.weights.chromaLog2Denom,
                                        t.weights.chromaWeight[size_t(c)], t.weights.chromaOffset[size_t(c)]);
                    const std::vector<int>& out = c ? got.cr : got.cb;
                    for (int r = 0; r < ch; ++r)
                        for (int q = 0; q < cw; ++q)
                            ASSERT_EQ(chroma[8 * r + q], out[size_t((8 * my + part.y / 2 + r) * (W / 2) + 8 * mx + part.x / 2 + q)])
                                << what << (c ? " Cr (" : " Cb (") << q << ", " << r << ")";
                }
            }
        }
    }
    // Each of the 24 * 4 = 96 tested macroblocks has at least one partition, so the 64
    // combinations are all reached.
    EXPECT_GE(fractions, 64);
}

// Crafted P pictures with the loop filter on (their reference, an I_PCM
// picture, is written unfiltered, so both decodes predict from the same
// samples): P_L0 macroblocks whose partition and neighbour vectors differ by
// 3 and 4 quarter samples and more, some with luma residual (strength 2 on
// the edges of their coded blocks), P_Skip and I_PCM macroblocks (QP 0 beside
// high QPs), slices with disable_deblocking_filter_idc 0 and 2 and offsets
// -6..6. Our strengths and filter applied to ffmpeg's unfiltered decode give
// its filtered decode.
TEST(PredictionFfmpeg, DeblockingOfInterEdgesGivesFfmpegSamples) {
    const int wMbs = 4, hMbs = 3, n = wMbs * hMbs, W = 16 * wMbs;
    std::mt19937 rng(30132);
    // What the deblocker needs to know about a macroblock, recorded while crafting so that the
    // strengths need not be parsed from the stream. The defaults describe P_Skip with a zero
    // vector.
    struct Mb {
        uint8_t kind = mbkind::kPSkip;
        std::array<rvcMv, 16> mv{};
        std::array<uint8_t, 16> nz{};  // coefficient counts, raster
        uint32_t slice = 0;
        int qp = 26;
    };
    struct Pic {
        crafter::Picture pic;
        std::vector<Mb> mbs;
    };
    std::vector<Pic> pics;
    std::vector<uint8_t> stream;
    for (int p = 0; p < 16; ++p) {
        Pic P;
        crafter::Picture& pic = P.pic;
        pic.widthMbs = wMbs;
        pic.heightMbs = hMbs;
        crafter::Slice intra;
        for (int addr = 0; addr < n; ++addr) {
            MbDecision d;
            d.kind = MbKind::Pcm;
            // Nearly flat macroblocks at different levels: their borders are steps, while the
            // samples beside them vary by at most 6, which lets the edge thresholds pass at the
            // higher QPs.
            const int base = 60 + int(rng() % 120);
            for (auto& v : d.pcm) v = uint8_t(base + int(rng() % 7));
            intra.mbs.push_back(d);
        }
        pic.slices.push_back(intra);
        P.mbs.resize(size_t(n));
        // Every fourth picture uses idc 2, which leaves the edges between slices unfiltered. With
        // so many small slices that changes many edges.
        const int idc = p % 4 == 3 ? 2 : 0;
        int addr = 0;
        uint32_t sliceId = 1;
        while (addr < n) {
            crafter::Slice s;
            s.firstMb = addr;
            s.qp = 24 + int(rng() % 28);
            s.deblockIdc = idc;
            s.alphaOffsetDiv2 = int(rng() % 13) - 6;
            s.betaOffsetDiv2 = int(rng() % 13) - 6;
            // 0..3 are the four partition shapes of an inter macroblock, 4..6 a run of skipped and
            // I_PCM ones.
            const uint32_t pick = rng() % 7;
            if (pick < 4) {  // one inter macroblock in its own slice
                MbDecision d;
                d.kind = MbKind::Inter;
                d.partition = int(pick);
                // A vector difference of 4 quarter samples or more in one component gives an edge
                // strength 1. Steps of 3 stay just below that and steps of 4 just reach it, so an
                // error of one in the comparison shows.
                static constexpr int kSteps[] = {0, 3, -3, 4, -4, 7};
                std::vector<rvcMv> mvp{{int16_t(int(rng() % 25) - 12), int16_t(int(rng() % 25) - 12)}};
                for (int k = 1; k < 4; ++k)
                    mvp.push_back({int16_t(mvp[size_t(k - 1)].x + kSteps[rng() % 6]), int16_t(mvp[size_t(k - 1)].y + kSteps[rng() % 6])});
                // Four vectors are always drawn, but a shape uses just as many as it has
                // partitions.
                d.mvd = MvdsFor(d.partition, mvp);
                const rvcMv mv0 = mvp[0], mv1 = mvp[1];
                Mb& m = P.mbs[size_t(addr)];
                if (rng() % 2) {  // residual in some quadrants: strength 2 on their edges
                    d.cbpLuma = 1 + int(rng() % 15);
                    for (int b = 0; b < 16; ++b) {
                        if (!((d.cbpLuma >> (b / 4)) & 1)) continue;
                        auto& levels = d.luma4x4[size_t(b)];
                        // The quadrant counts as coded while this block stays empty, so strength 2
                        // must follow the block's own count and not the pattern.
                        if (rng() % 3 == 0) continue;  // a block of the quadrant without levels
                        levels[rng() % 16] = int16_t(int(rng() % 2) ? 1 + int(rng() % 6) : -1 - int(rng() % 6));
                        if (rng() % 2) levels[0] = int16_t(int(rng() % 7) - 3);
                        // Counted afterwards because the DC draw can add a level, replace the one
                        // at position 0 or set it to zero.
                        int count = 0;
                        for (int16_t v : levels) count += v != 0 ? 1 : 0;
                        static constexpr int kRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
                        // Blocks are coded in zigzag order of quadrants, but the deblocker's
                        // counts are in raster order, where block 4 is entry 2.
                        m.nz[size_t(kRaster[b])] = uint8_t(count);
                    }
                }
                s.mbs.push_back(d);
                m.kind = pick == 0 ? mbkind::kP16x16 : pick == 1 ? mbkind::kP16x8 : pick == 2 ? mbkind::kP8x16 : mbkind::kP8x8;
                for (int b = 0; b < 16; ++b) {
                    const bool second = (pick == 1 && b / 4 >= 2) || (pick == 2 && b % 4 >= 2);
                    // Gives each raster block the vector of its partition. For P_8x8 the quadrant
                    // is (b / 8) * 2 + (b % 4) / 2, so block 6 takes vector 1 and block 13 vector
                    // 2.
                    m.mv[size_t(b)] = pick == 3 ? mvp[size_t((b / 8) * 2 + (b % 4) / 2)] : second ? mv1 : mv0;
                }
                m.qp = s.qp;
                m.slice = sliceId;
                ++addr;
            } else {  // a run of skipped and I_PCM macroblocks
                // A run has at most three macroblocks in a picture four wide, so none has a
                // macroblock of its own slice above it. P_Skip then gets the zero vector, which is
                // what Mb holds by default.
                const int count = 1 + int(rng() % 3);
                for (int k = 0; k < count && addr < n; ++k, ++addr) {
                    MbDecision d;
                    Mb& m = P.mbs[size_t(addr)];
                    m.slice = sliceId;
                    if (rng() % 4 == 0) {
                        d.kind = MbKind::Pcm;
                        const int base = 60 + int(rng() % 120);
                        for (auto& v : d.pcm) v = uint8_t(base + int(rng() % 9));
                        m.kind = mbkind::kIPcm;
                        // I_PCM counts as QP 0 in the filter whatever the slice QP is. The edge
                        // uses the average of both sides, so next to QP 40 it is filtered as 20.
                        m.qp = 0;
                    } else {
                        d.kind = MbKind::Skip;
                        m.kind = mbkind::kPSkip;
                        m.qp = s.qp;
                    }
                    s.mbs.push_back(d);
                }
            }
            pic.pSlices.push_back(s);
            ++sliceId;
        }
        std::vector<uint8_t> one;
        ASSERT_EQ(crafter::Craft(pic, &one), 0);
        stream.insert(stream.end(), one.begin(), one.end());
        pics.push_back(std::move(P));
    }
    std::string err;
    const std::vector<Planes> filtered = avc_test::DecodeFramesWithFfmpeg(stream, wMbs, hMbs, 2 * pics.size(), &err);
    ASSERT_TRUE(err.empty()) << err;
    // Decodes the same stream without the loop filter. The odd frames are then the unfiltered P
    // pictures that our filter starts from.
    const std::vector<Planes> raw =
        avc_test::DecodeFramesWithFfmpeg(stream, wMbs, hMbs, 2 * pics.size(), &err, {"-skip_loop_filter", "all"});
    ASSERT_TRUE(err.empty()) << err;
    int changed = 0;
    for (size_t p = 0; p < pics.size(); ++p) {
        const Pic& P = pics[p];
        const size_t count = static_cast<size_t>(n);
        std::vector<uint32_t> sliceIds(count);
        std::vector<uint8_t> kinds(count), qps(count), qpcs(count);
        std::vector<std::array<uint8_t, 24>> nz(count);
        std::vector<std::array<rvcMv, 16>> mvs(static_cast<size_t>(n));
        std::vector<std::array<int8_t, 4>> refs(static_cast<size_t>(n));
        for (int a = 0; a < n; ++a) {
            const Mb& m = P.mbs[size_t(a)];
            sliceIds[size_t(a)] = m.slice;
            kinds[size_t(a)] = m.kind;
            qps[size_t(a)] = uint8_t(m.qp);
            qpcs[size_t(a)] = uint8_t(ChromaQp(m.qp));
            // I_PCM counts as fully coded, with 16 in each entry. For the others the 16 luma
            // counts are copied over zeros and the chroma entries behind them stay zero.
            nz[size_t(a)].fill(m.kind == mbkind::kIPcm ? 16 : 0);
            if (m.kind != mbkind::kIPcm) std::copy(m.nz.begin(), m.nz.end(), nz[size_t(a)].begin());
            mvs[size_t(a)] = m.mv;
            // -1 marks a macroblock without a reference, 0 the single reference picture all inter
            // macroblocks share.
            refs[size_t(a)].fill(m.kind == mbkind::kIPcm ? -1 : 0);
        }
        rvcMbInfoArrays arrays;
        arrays.sliceIds = sliceIds.data();
        arrays.mbKinds = kinds.data();
        arrays.nzCounts = reinterpret_cast<uint8_t(*)[24]>(nz.data());
        arrays.mvs = reinterpret_cast<rvcMv(*)[16]>(mvs.data());
        arrays.refIdx = reinterpret_cast<int8_t(*)[4]>(refs.data());
        // Even pictures run with the machine's CPU flags and odd ones with none, so both settings
        // are held against ffmpeg.
        rvcCDeblock d(0, p % 2 ? 0 : ns_util::rvc_cpu_flags(), nullptr);
        d.SetGeometry(W, W / 2, wMbs);
        ASSERT_EQ(d.Alloc(n), 0);
        // Registers the parameters of all slices before any strength is computed, since filtering
        // across a slice edge involves both sides.
        for (const crafter::Slice& s : P.pic.pSlices)
            d.SetSliceParams(s.firstMb, int(s.mbs.size()), s.deblockIdc, s.alphaOffsetDiv2, s.betaOffsetDiv2);
        for (int a = 0; a < n; ++a) {
            rvcMbCursor cur;
            rvcSeekMbCursor(&cur, arrays, uint32_t(a));
            // No macroblock here uses the 8x8 transform. The two flags tell picture borders only;
            // slice borders under idc 2 must come from the slice ids and parameters set above.
            d.CalcMbStrength(&cur, a, 0, a % wMbs > 0, a / wMbs > 0);
        }
        const Planes& unfiltered = raw[2 * p + 1];
        const Planes& want = filtered[2 * p + 1];
        std::vector<uint8_t> y(unfiltered.y.begin(), unfiltered.y.end()), cb(unfiltered.cb.begin(), unfiltered.cb.end()),
            cr(unfiltered.cr.begin(), unfiltered.cr.end());
        d.FilterRows(y.data(), cb.data(), cr.data(), qps.data(), qpcs.data(), kinds.data(), hMbs);
        int bad = 0;
        for (size_t i = 0; i < y.size() && bad < 4; ++i)
            if (y[i] != want.y[i]) {
                ADD_FAILURE() << "picture " << p << ": luma (" << i % size_t(W) << ", " << i / size_t(W) << ") " << int(y[i])
                              << " != " << want.y[i] << " (unfiltered " << unfiltered.y[i] << ")";
                ++bad;
            }
        for (size_t i = 0; i < cb.size() && bad < 4; ++i)
            if (cb[i] != want.cb[i] || cr[i] != want.cr[i]) {
                ADD_FAILURE() << "picture " << p << ": chroma (" << i % size_t(W / 2) << ", " << i / size_t(W / 2) << ")";
                ++bad;
            }
        // The test also demands that at least 12 of the 16 pictures are altered by filtering, so
        // that agreement is not the trivial kind.
        changed += unfiltered.y != want.y ? 1 : 0;
    }
    EXPECT_GE(changed, 12);
}

// Intra8x8 macroblocks among I_PCM ones (every mode the availability
// allows; no left, no top, no top-right), most with 8x8 residual in the
// quadrants of a random pattern at QPs 12..45: our filtered-reference
// kernels, fed with ffmpeg's decoded neighbours and the block masks, and the
// 8x8 reconstruction give ffmpeg's samples.
TEST(PredictionFfmpeg, Intra8x8KernelsGiveFfmpegSamples) {
    std::mt19937 rng(30138);
    rvcCIntraPred pred(0, ns_util::rvc_cpu_flags());
    constexpr int kRounds = 30;
    std::vector<crafter::Picture> pictures;
    std::vector<std::vector<int>> testedOf;
    std::vector<uint8_t> stream;
    for (int round = 0; round < kRounds; ++round) {
        crafter::Picture pic;
        pic.widthMbs = 3;
        pic.heightMbs = 2;
        pic.transform8x8 = true;
        crafter::Slice slice;
        const std::vector<int> tested = round % 2 ? std::vector<int>{3, 1, 5} : std::vector<int>{4, 5};
        for (int addr = 0; addr < 6; ++addr) {
            MbDecision d;
            d.kind = MbKind::Pcm;
            for (auto& v : d.pcm) v = uint8_t(rng() % 3 == 0 ? rng() : 50 + rng() % 150);
            if (std::find(tested.begin(), tested.end(), addr) != tested.end()) {
                const bool top = addr >= 3, left = addr % 3 > 0;
                d.kind = MbKind::Intra8x8;
                for (int b = 0; b < 4; ++b) {
                    const int bx = b & 1, by = b >> 1;
                    const bool t = by > 0 || top, l = bx > 0 || left;
                    // The same four cases as for 4x4 blocks, on a 2 x 2 grid. Block 1 of
                    // macroblock 3 has its corner in the macroblock above, so it is available
                    // although macroblock 3 has none to the left.
                    const bool tl = (bx > 0 && by > 0) || (bx == 0 && by > 0 && left) || (by == 0 && bx > 0 && top) ||
                                    (bx == 0 && by == 0 && top && left);
                    int m;
                    do m = int(rng() % 9);
                    while (!ModeAllowed(m, t, l, tl, false));
                    d.i8Modes[size_t(b)] = uint8_t(m);
                }
                do d.chromaMode = int(rng() % 4);
                while ((d.chromaMode == 1 && !left) || (d.chromaMode == 2 && !top) || (d.chromaMode == 3 && !(top && left)));
                // Each third round stays without residual and so checks the prediction alone.
                if (round % 3 != 0) {  // residual in the quadrants of a random pattern
                    // Scaled levels of at most about 2000 keep the transform's
                    // first pass within 16 bits, as conforming streams do.
                    const int qp = 12 + 3 * (round % 12);
                    d.cbpLuma = int(rng() % 16);
                    // The limit falls from 8000 / 232 = 34 at QP 12 to 8000 / 7424 = 1 at QP 45.
                    for (auto& levels : d.luma8x8) Levels(rng, levels, std::max(1, 8000 / (58 << (qp / 6))));
                }
            }
            slice.mbs.push_back(d);
        }
        // Has to equal the qp used for the limit above, or the levels would no longer fit the
        // scale they were drawn for.
        slice.qp = 12 + 3 * (round % 12);
        pic.slices.push_back(slice);
        std::vector<uint8_t> one;
        ASSERT_EQ(crafter::Craft(pic, &one), 0);
        stream.insert(stream.end(), one.begin(), one.end());
        pictures.push_back(pic);
        testedOf.push_back(tested);
    }
    std::string err;
    const std::vector<Planes> decoded = avc_test::DecodeFramesWithFfmpeg(stream, 3, 2, kRounds, &err);
    ASSERT_TRUE(err.empty()) << err;
    int blocks = 0, coded = 0;
    for (int round = 0; round < kRounds; ++round) {
        const Planes& got = decoded[size_t(round)];
        const int qp = pictures[size_t(round)].slices[0].qp;
        for (int addr : testedOf[size_t(round)]) {
            const MbDecision& d = pictures[size_t(round)].slices[0].mbs[size_t(addr)];
            // The levels as the residual parser leaves them: 64 per 8x8 block
            // in storage order, the count in the block's first descriptor.
            std::array<int16_t, 256> luma{};
            std::array<rvcCoeffBlock, 17> lumaBlocks{};
            std::array<rvcCoeffBlock, 10> chromaBlocks{};
            for (int b8 = 0; b8 < 4; ++b8) {
                // Each 8x8 block owns four descriptors and uses the first, so block 2 is described
                // by entry 8. The pointer is set even for an uncoded block, whose count of zero
                // leaves the bare prediction.
                rvcCoeffBlock& first = lumaBlocks[size_t(4 * b8)];
                first.coeffs = luma.data() + 64 * b8;
                if (!((d.cbpLuma >> b8) & 1)) continue;
                for (int sc = 0; sc < 64; ++sc) {
                    const int16_t v = d.luma8x8[size_t(b8)][size_t(sc)];
                    luma[size_t(64 * b8 + ns_avc::kZigzag8x8Storage[sc])] = v;
                    // As in Describe, lastPos is the storage index of the last nonzero level in
                    // scan order.
                    if (v != 0) ++first.numCoeffs, first.lastPos = ns_avc::kZigzag8x8Storage[sc];
                }
                coded += first.numCoeffs > 0 ? 1 : 0;
            }
            std::unique_ptr<rvcCReconstruction> recon(
                rvcCReconstruction::Create(0, 0, ns_util::rvc_cpu_flags(), 0, lumaBlocks.data(), chromaBlocks.data()));
            const int mx = addr % 3, my = addr / 3;
            // Mask bits: 1 above, 2 left, 0x10 corner, 0x20 above right. For block 0 the
            // macroblock above supplies the top-right too, hence 0x21, and for block 1 the corner,
            // hence 0x11. Block 2 sees blocks 0 and 1 above it, and the left macroblock adds left
            // and corner. Block 3 never has a top-right, as that macroblock comes later.
            const bool top = my > 0, left = mx > 0, topLeft = top && left, topRight = top && mx < 2;
            // The block masks of the four 8x8 blocks.
            const uint32_t masks[4] = {
                (top ? 0x21u : 0u) | (left ? 2u : 0u) | (topLeft ? 0x10u : 0u),
                (top ? 0x11u : 0u) | 2u | (topRight ? 0x20u : 0u),
                left ? 0x33u : 0x21u,
                0x13u,
            };
            for (int b = 0; b < 4; ++b) {
                const int x0 = 16 * mx + 8 * (b & 1), y0 = 16 * my + 8 * (b >> 1);
                WorkBuffer w;
                // Unlike the 4x4 case, missing top-right samples are not replaced here: they keep
                // the filler, and the kernel has to substitute them itself from the mask.
                const uint8_t* src = w.Load(got.y, got.w, x0, y0, 8, (masks[b] & 0x20) ? 8 : 0);
                const int mode = d.i8Modes[size_t(b)];
                uint8_t prediction[64], out[64];
                // Takes raw neighbours and smooths them before predicting. The smoothing depends
                // on which neighbours exist, so a wrong mask gives wrong samples even when the
                // mode itself is allowed.
                pred.Predict8x8WithRefs(mode == 2 ? rvcIntraDc4x4Slot(masks[b]) : mode, prediction, nullptr, masks[b], src);
                recon->ReconLuma8x8(out, 8, prediction, 8, b, qp);
                for (int k = 0; k < 64; ++k)
                    ASSERT_EQ(out[k], got.y[size_t((y0 + k / 8) * got.w + x0 + k % 8)])
                        << "round " << round << " mb " << addr << " block " << b << " mode " << mode << " mask " << masks[b]
                        << " qp " << qp << " cbp " << d.cbpLuma;
                ++blocks;
            }
        }
    }
    // 15 rounds with two and 15 with three tested macroblocks give 75 * 4 = 300 blocks.
    EXPECT_GT(blocks, 200);
    // The 20 rounds with residual hold 50 tested macroblocks, so 200 quadrants. Half are coded and
    // about three quarters of those get a level, so some 75 are expected.
    EXPECT_GT(coded, 40);
}
