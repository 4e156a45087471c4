// Crafted streams decoded by ffmpeg: I_PCM macroblocks of random samples come
// back exactly, and Intra16x16 / Intra4x4 macroblocks without residual next
// to them (in the same slice, in a slice of their own, at picture edges)
// decode to the prediction the standard defines for the vertical,
// horizontal and DC modes. This checks the crafter's syntax (mb_type, the
// always-present Intra16x16 DC block with its nC, the predicted 4x4 modes
// and their rem codes, the chroma mode, coded_block_pattern) against a peer.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "tests/codec/avc/ffmpeg_decode_support.h"
#include "tools/stream_crafter/crafter.h"

namespace {

using crafter::MbDecision;
using crafter::MbKind;

using avc_test::Planes;

// Shortens the call for this file. An empty err afterwards is what the caller takes as success.
Planes Decode(const std::vector<uint8_t>& stream, int wMbs, int hMbs, std::string* err) {
    return avc_test::DecodeWithFfmpeg(stream, wMbs, hMbs, err);
}

// Fills all samples of the macroblock: Mb below reads 256 luma values, then 64 for Cb from index
// 256 and 64 for Cr from index 320.
MbDecision RandomPcm(std::mt19937& rng) {
    MbDecision d;
    d.kind = MbKind::Pcm;
    for (auto& v : d.pcm) v = static_cast<uint8_t>(rng() & 0xff);
    return d;
}

// The expected picture: I_PCM samples and the prediction of the other
// macroblocks, in decoding order, with availability by slice.
class Expect {
public:
    // Builds the whole picture at construction, slice by slice. slice_ starts at -1 and is filled
    // in decoding order, so a macroblock not yet reached matches no slice number. Only a reference
    // to the picture is kept, so it must outlive this object.
    Expect(const crafter::Picture& pic) : pic_(pic), p_(pic.widthMbs, pic.heightMbs), slice_(pic.widthMbs * pic.heightMbs, -1) {
        for (size_t s = 0; s < pic.slices.size(); ++s) {
            for (size_t i = 0; i < pic.slices[s].mbs.size(); ++i) {
                // Macroblocks of a slice lie at consecutive addresses from firstMb on.
                const int addr = pic.slices[s].firstMb + static_cast<int>(i);
                slice_[addr] = static_cast<int>(s);
                Mb(pic.slices[s].mbs[i], addr, static_cast<int>(s));
            }
        }
    }
    const Planes& planes() const { return p_; }

private:
    // A neighbour counts only if it lies in the picture and in the same slice. Column and row are
    // tested separately: with a width of 3, the left neighbour of address 3 is column -1, not
    // address 2 at the end of the row above.
    bool Avail(int addr, int dx, int dy, int s) const {
        const int x = addr % pic_.widthMbs + dx, y = addr / pic_.widthMbs + dy;
        return x >= 0 && y >= 0 && x < pic_.widthMbs && slice_[y * pic_.widthMbs + x] == s;
    }
    // Returns a reference, so the same helper reads neighbours and writes predictions.
    static int& At(std::vector<int>& plane, int stride, int x, int y) { return plane[y * stride + x]; }

    // DC / vertical / horizontal prediction of an n x n block at (x0, y0).
    void Predict(std::vector<int>& plane, int stride, int x0, int y0, int n, int mode, bool top, bool left) {
        int sumTop = 0, sumLeft = 0;
        for (int i = 0; i < n; ++i) {
            if (top) sumTop += At(plane, stride, x0 + i, y0 - 1);
            if (left) sumLeft += At(plane, stride, x0 - 1, y0 + i);
        }
        // The base-2 logarithm of n, by which the sum of n samples is divided.
        const int shift = n == 16 ? 4 : n == 8 ? 3 : 2;
        int dc = 128;
        // Rounds to nearest over the edges that exist. For n = 4 that is (sum + 4) >> 3 with both
        // edges and (sum + 2) >> 2 with one; with neither, the middle value 128 stays.
        if (top && left) dc = (sumTop + sumLeft + n) >> (shift + 1);
        else if (top) dc = (sumTop + n / 2) >> shift;
        else if (left) dc = (sumLeft + n / 2) >> shift;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                int v = dc;
                // Modes 0 and 1 read the edge without asking top or left, so callers must choose
                // them only where those samples exist. Any other mode falls through to DC.
                if (mode == 0) v = At(plane, stride, x0 + x, y0 - 1);
                if (mode == 1) v = At(plane, stride, x0 - 1, y0 + y);
                At(plane, stride, x0 + x, y0 + y) = v;
            }
    }

    // Chroma: modes 0 DC (per 4x4 block with the standard's edge rules), 1 H, 2 V.
    void PredictChroma(std::vector<int>& plane, int x0, int y0, int mode, bool top, bool left) {
        // Chroma planes have half the luma width.
        const int stride = p_.w / 2;
        if (mode == 1 || mode == 2) {
            // Chroma numbers its modes differently: 2 is vertical and 1 horizontal, while Predict
            // takes 0 for vertical and 1 for horizontal.
            Predict(plane, stride, x0, y0, 8, mode == 2 ? 0 : 1, top, left);
            return;
        }
        for (int by = 0; by < 2; ++by)
            for (int bx = 0; bx < 2; ++bx) {
                int sumT = 0, sumL = 0;
                for (int i = 0; i < 4; ++i) {
                    if (top) sumT += At(plane, stride, x0 + 4 * bx + i, y0 - 1);
                    if (left) sumL += At(plane, stride, x0 - 1, y0 + 4 * by + i);
                }
                int dc = 128;
                // True for the top-left and bottom-right blocks, which average both edges when
                // they can. With 100 along the top and 50 along the left they get (400 + 200 + 4)
                // >> 3 = 75, the top-right block gets 100 and the bottom-left 50.
                const bool corner = bx == by;
                if (corner) {
                    if (top && left) dc = (sumT + sumL + 4) >> 3;
                    else if (top) dc = (sumT + 2) >> 2;
                    else if (left) dc = (sumL + 2) >> 2;
                } else if (bx == 1) {  // top-right block prefers the top
                    if (top) dc = (sumT + 2) >> 2;
                    else if (left) dc = (sumL + 2) >> 2;
                } else {  // bottom-left block prefers the left
                    if (left) dc = (sumL + 2) >> 2;
                    else if (top) dc = (sumT + 2) >> 2;
                }
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 4; ++x) At(plane, stride, x0 + 4 * bx + x, y0 + 4 * by + y) = dc;
            }
    }

    // Writes one macroblock into the planes. Without residual the prediction is already the
    // decoded result, so later macroblocks can predict from what is stored here.
    void Mb(const MbDecision& d, int addr, int s) {
        const int mx = addr % pic_.widthMbs, my = addr / pic_.widthMbs;
        const bool top = Avail(addr, 0, -1, s), left = Avail(addr, -1, 0, s);
        if (d.kind == MbKind::Pcm) {
            for (int i = 0; i < 256; ++i) At(p_.y, p_.w, 16 * mx + i % 16, 16 * my + i / 16) = d.pcm[i];
            for (int i = 0; i < 64; ++i) {
                At(p_.cb, p_.w / 2, 8 * mx + i % 8, 8 * my + i / 8) = d.pcm[256 + i];
                At(p_.cr, p_.w / 2, 8 * mx + i % 8, 8 * my + i / 8) = d.pcm[320 + i];
            }
            return;
        }
        if (d.kind == MbKind::Intra16x16) {
            Predict(p_.y, p_.w, 16 * mx, 16 * my, 16, d.i16Mode, top, left);
        } else {
            // Maps the coding order of the 4x4 blocks to raster positions: block 2 has raster
            // index 4, which is column 0, row 1.
            static constexpr int kRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
            for (int b = 0; b < 16; ++b) {
                const int bx = kRaster[b] % 4, by = kRaster[b] / 4;
                // Inside the macroblock the edge blocks come from earlier turns of this loop, so
                // the blocks must be done in coding order. Only the first row and column depend on
                // neighbouring macroblocks.
                Predict(p_.y, p_.w, 16 * mx + 4 * bx, 16 * my + 4 * by, 4, d.i4Modes[b], by > 0 || top, bx > 0 || left);
            }
        }
        PredictChroma(p_.cb, 8 * mx, 8 * my, d.chromaMode, top, left);
        PredictChroma(p_.cr, 8 * mx, 8 * my, d.chromaMode, top, left);
    }

    const crafter::Picture& pic_;
    Planes p_;
    // The slice number of each macroblock, or -1 as long as it has not been decoded.
    std::vector<int> slice_;
};

// Reports the first differences with their coordinates. Luma and chroma share the limit of five,
// so one wrong macroblock does not flood the log with hundreds of lines.
void ExpectSame(const Planes& got, const Planes& want, const std::string& what) {
    ASSERT_EQ(got.y.size(), want.y.size());
    int bad = 0;
    for (size_t i = 0; i < want.y.size() && bad < 5; ++i)
        if (got.y[i] != want.y[i]) {
            ADD_FAILURE() << what << ": luma (" << i % want.w << ", " << i / want.w << ") " << got.y[i] << " != " << want.y[i];
            ++bad;
        }
    // One index serves both chroma planes, so a position that differs in either is reported once
    // with both values.
    for (size_t i = 0; i < want.cb.size() && bad < 5; ++i)
        if (got.cb[i] != want.cb[i] || got.cr[i] != want.cr[i]) {
            ADD_FAILURE() << what << ": chroma (" << i % (want.w / 2) << ", " << i / (want.w / 2) << ") " << got.cb[i]
                          << "/" << got.cr[i] << " != " << want.cb[i] << "/" << want.cr[i];
            ++bad;
        }
}

// The path shared by the tests: craft the stream, decode it with ffmpeg, compare with the model.
// Fatal assertions leave only this helper, so the loops of the callers go on to their next case.
void CraftDecodeCompare(const crafter::Picture& pic, const std::string& what) {
    std::vector<uint8_t> stream;
    ASSERT_EQ(crafter::Craft(pic, &stream), 0) << what;
    std::string err;
    const Planes got = Decode(stream, pic.widthMbs, pic.heightMbs, &err);
    ASSERT_TRUE(err.empty()) << what << ": " << err;
    // The temporary Expect lives until the end of this statement, which keeps the reference from
    // planes() valid during the comparison.
    ExpectSame(got, Expect(pic).planes(), what);
}

TEST(CraftedIntra, PcmMacroblocksComeBackExactly) {
    std::mt19937 rng(30);
    crafter::Picture pic;
    pic.widthMbs = 4;
    pic.heightMbs = 3;
    // Slices of uneven lengths, one starting mid-row.
    const int starts[] = {0, 3, 5, 11};
    for (int s = 0; s < 4; ++s) {
        crafter::Slice slice;
        slice.firstMb = starts[s];
        // A slice ends where the next one starts, and the last ends at 12, the 4 * 3 macroblocks
        // of the picture.
        const int end = s + 1 < 4 ? starts[s + 1] : 12;
        for (int a = starts[s]; a < end; ++a) slice.mbs.push_back(RandomPcm(rng));
        pic.slices.push_back(slice);
    }
    CraftDecodeCompare(pic, "pcm");
}

// A 3x3 picture of I_PCM macroblocks with one tested macroblock at addr;
// ownSlice puts the tested macroblock in a slice of its own.
crafter::Picture Around(std::mt19937& rng, const MbDecision& tested, int addr, bool ownSlice) {
    crafter::Picture pic;
    pic.widthMbs = 3;
    pic.heightMbs = 3;
    crafter::Slice first, second, third;
    first.firstMb = 0;
    // Everything before the tested macroblock is random I_PCM in the first slice, so its
    // neighbours hold known samples without relying on any prediction.
    for (int a = 0; a < addr; ++a) first.mbs.push_back(RandomPcm(rng));
    if (ownSlice) {
        second.firstMb = addr;
        second.mbs.push_back(tested);
        third.firstMb = addr + 1;
    } else {
        // The tested macroblock ends the first slice, which makes its upper and left neighbours
        // available. What follows goes into a new slice.
        first.mbs.push_back(tested);
        third.firstMb = addr + 1;
    }
    for (int a = addr + 1; a < 9; ++a) third.mbs.push_back(RandomPcm(rng));
    // An empty slice is left out: the first has no macroblocks when a slice of its own starts at
    // addr 0, the third when addr is 8.
    if (!first.mbs.empty()) pic.slices.push_back(first);
    if (ownSlice) pic.slices.push_back(second);
    if (!third.mbs.empty()) pic.slices.push_back(third);
    return pic;
}

TEST(CraftedIntra, Intra16x16PredictionForEveryAvailability) {
    std::mt19937 rng(31);
    struct Where {
        const char* name;
        int addr;
        bool ownSlice;
        // Availability stated by hand for each place rather than taken from the model; it decides
        // which modes may be tried.
        bool top, left;
    };
    const Where places[] = {
        {"centre", 4, false, true, true},
        {"own slice", 4, true, false, false},
        {"picture corner", 0, false, false, false},
        {"top row", 1, false, false, true},
        {"left column", 3, false, true, false},
        {"slice starts mid-row", 5, true, false, false},
    };
    for (const Where& w : places) {
        for (int mode = 0; mode < 3; ++mode) {
            // Vertical needs the row above and horizontal the column to the left; DC works
            // everywhere. Together with the chroma filter this leaves 9 combinations at the
            // centre, 4 each for the top row and left column, and 1 at each of the other three
            // places.
            if ((mode == 0 && !w.top) || (mode == 1 && !w.left)) continue;
            for (int chroma = 0; chroma < 3; ++chroma) {
                // The numbers are swapped against luma: chroma 1 needs the left edge and chroma 2
                // the top.
                if ((chroma == 2 && !w.top) || (chroma == 1 && !w.left)) continue;
                MbDecision d;
                d.kind = MbKind::Intra16x16;
                d.i16Mode = mode;
                d.chromaMode = chroma;
                CraftDecodeCompare(Around(rng, d, w.addr, w.ownSlice),
                                   std::string(w.name) + " mode " + std::to_string(mode) + " chroma " +
                                       std::to_string(chroma));
            }
        }
    }
}

TEST(CraftedIntra, Intra4x4ModesAndTheirPredictionCodes) {
    // Random vertical / horizontal / DC modes per block where the samples
    // they need exist; the crafter codes each against the predicted mode.
    std::mt19937 rng(32);
    static constexpr int kRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
    for (int round = 0; round < 12; ++round) {
        // The rounds take turns between the centre, the top row and the left column, four rounds
        // each.
        const int addr = round % 3 == 0 ? 4 : round % 3 == 1 ? 1 : 3;
        const bool top = addr == 4 || addr == 3, left = addr == 4 || addr == 1;
        MbDecision d;
        d.kind = MbKind::Intra4x4;
        for (int b = 0; b < 16; ++b) {
            const int bx = kRaster[b] % 4, by = kRaster[b] / 4;
            int mode;
            // Draws again until the needed edge exists. DC is accepted everywhere, so the loop
            // ends, and blocks away from the macroblock's top and left border accept any draw.
            do {
                mode = static_cast<int>(rng() % 3);
            } while ((mode == 0 && by == 0 && !top) || (mode == 1 && bx == 0 && !left));
            d.i4Modes[b] = static_cast<uint8_t>(mode);
        }
        // Horizontal and vertical chroma each need one edge, so a free choice is made only when
        // both exist; otherwise DC is used.
        d.chromaMode = top && left ? static_cast<int>(rng() % 3) : 0;
        CraftDecodeCompare(Around(rng, d, addr, false), "intra 4x4 round " + std::to_string(round));
    }
}

}  // namespace
