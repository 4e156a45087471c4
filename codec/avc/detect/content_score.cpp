// Block scoring of the content detector's mode 2: a 32x32 luma area of four
// macroblocks is scored as a whole and then macroblock by macroblock, with
// the chroma planes consulted for macroblocks left undecided. A score of 4
// or more marks text-like content.
#include "codec/avc/detect/content_detect.h"

#include <algorithm>

namespace ns_codec {

namespace {

// Tu[luma][edge class][count class].
constexpr int32_t kTu[2][4][4] = {
    {{20, 22, 23, 33}, {20, 24, 26, 35}, {24, 32, 38, 51}, {32, 44, 49, 64}},
    {{20, 22, 23, 35}, {20, 24, 29, 39}, {24, 32, 42, 56}, {32, 44, 56, 72}},
};
// Te[edge class][count class].
constexpr int32_t kTe[4][4] = {{9, 10, 11, 11}, {9, 10, 11, 11}, {8, 9, 10, 11}, {6, 8, 10, 11}};
// Tw[smooth][count class][aggregate].
constexpr int32_t kTw[2][4][2] = {
    {{15, 17}, {13, 15}, {11, 13}, {9, 11}},
    {{19, 25}, {18, 24}, {17, 23}, {16, 22}},
};

// Sub-block offsets inside an area: 16x16 luma or 8x8 chroma blocks.
int64_t Offset(int32_t plane, int32_t i, int64_t stride) {
    // Bit 0 of i picks the column and bit 1 the row: luma block 3 at stride 64 starts at 16 * 64 +
    // 16 = 1040.
    const int64_t side = plane == 0 ? 16 : 8;
    return (i >> 1) * side * stride + (i & 1) * side;
}

}  // namespace

// Scores the entry that QuadScore or MbScore has just selected through plane, level and entry; its
// step statistics and colour counts must already be filled. The result is 0 to 3 for a single
// block and at most 2 for the whole area (entry 4), which cannot earn the last point.
int32_t rvcCContentDetect::BlockScore(const rvcQuadAnalysis* a) const {
    const int32_t level = a->level, p = a->plane, e = a->entry;
    const rvcStepStats& H = a->h[p][e];
    const rvcStepStats& V = a->v[p][e];
    const bool agg = e == 4;
    // QuadScore divides the luma totals by 4 to fit their fields; the shift by 2 restores the
    // scale, less what the division dropped. Chroma totals are stored undivided.
    const int32_t k = p == 0 && agg ? 2 : 0;
    const int64_t mn = std::min(H.max, V.max), mx = std::max(H.max, V.max);
    const int32_t l = mn <= 24 ? 0 : mn <= 40 ? 1 : mn <= 70 ? 2 : 3;
    const int64_t hc = int64_t(H.count) << k, vc = int64_t(V.count) << k;
    // The two extra bits put sums in quarter steps, so `hs < hc * w` asks whether the average step
    // is below w / 4.
    const int64_t hs = int64_t(H.sum) << (k + 2), vs = int64_t(V.sum) << (k + 2);
    // Level is log2 of the side, so this is the count divided by a quarter of the samples, rounded
    // and capped at 3. For a luma macroblock (level 4), a count of 100 gives (32 + 100) >> 6 = 2.
    const int32_t t = int32_t(std::min<int64_t>(3, ((int64_t(1) << (2 * level - 3)) + std::max(hc, vc)) >> (2 * level - 2)));
    const int64_t u = mn < 10 && agg ? mn + mn / 2 : kTu[p == 0 ? 1 : 0][l][t];
    const int64_t w = l + std::min<int64_t>(mn, 10);
    const int64_t A = 4 * (2 * l + w);
    const int32_t smooth = a->smooth[agg ? 4 : e] ? 1 : 0;
    int64_t act = (((hs + vs) * 4) >> level) * kTw[smooth][t][agg ? 1 : 0];
    // Must be taken before act is shifted: D is about 3/64 of the full value and act becomes 1/16,
    // so D is the stricter measure against Hc. From 6400, D is 100 + 200 = 300 and act 400.
    const int64_t D = (act >> 6) + (act >> 5);
    act >>= 4;
    const int64_t E = kTe[l][t];
    const int64_t F = E * std::max<int64_t>(mx, 20);
    const int64_t G = E * std::max<int64_t>(mn, 20) * 5;
    const int64_t M = std::max<int64_t>(mn, 20) * 5;
    const int64_t vp = mx > 9 ? (5 * mx) >> 2 : 2 * mx;
    if (hs < hc * w || vs < vc * w) return 0;
    const int32_t strong = hc * u < hs && vc * u < vs ? 1 : 0;
    // A chroma block is charged no more colours than luma has at the same entry, so luma has to be
    // analysed first.
    const int64_t c = std::min(a->colours[p][e], a->colours[0][e]);
    const int64_t Hc = std::min<int64_t>(vp, 105) * c;
    const int32_t ok = F >= 8 * c && G >= 24 * c && act >= Hc ? 1 : 0;
    // The last point needs a single block whose average step exceeds 2 * l + w in both directions,
    // with few colours for its edge strength.
    if (A * hc >= hs || A * vc >= vs || agg || std::max<int64_t>(mx, 20) < 2 * c || M < 6 * c || D < Hc)
        return strong + ok;
    return strong + ok + 1;
}

// One call fills the four block counts and the union, so MbScore needs no recount for this plane.
void rvcCContentDetect::ColourAnalysis(rvcQuadAnalysis* a, const uint8_t* base, int32_t plane) const {
    const int64_t stride = cur_.stride[plane];
    const int64_t offsets[4] = {Offset(plane, 0, stride), Offset(plane, 1, stride), Offset(plane, 2, stride),
                                Offset(plane, 3, stride)};
    kernels_.CountColoursQuad(base, stride, plane == 0 ? 16 : 8, offsets, a->present, a->colours[plane]);
}

// Besides scoring the area, this leaves each block's statistics in `a`, which MbScore reads; it
// therefore runs first for each plane.
int32_t rvcCContentDetect::QuadScore(rvcQuadAnalysis* a, const uint8_t* base, int32_t plane) const {
    a->plane = plane;
    a->level = plane == 0 ? 5 : 4;
    a->entry = 4;
    const int64_t stride = cur_.stride[plane];
    const int32_t size = plane == 0 ? 16 : 8;
    uint32_t hs = 0, hc = 0, hm = 0, vs = 0, vc = 0, vm = 0;
    for (int32_t i = 0; i < 4; ++i) {
        if (!a->present[i]) continue;
        kernels_.GradientStats(base + Offset(plane, i, stride), stride, size, &a->h[plane][i], &a->v[plane][i]);
        hs += a->h[plane][i].sum;
        hc += a->h[plane][i].count;
        hm = std::max<uint32_t>(hm, a->h[plane][i].max);
        vs += a->v[plane][i].sum;
        vc += a->v[plane][i].count;
        vm = std::max<uint32_t>(vm, a->v[plane][i].max);
    }
    // Four luma blocks can reach 4 * 240 = 960 steps, too many for the 8-bit count; four chroma
    // blocks reach at most 4 * 56 = 224. Absent blocks add nothing, yet the divisor stays 4.
    if (plane == 0) {
        hs /= 4;
        hc /= 4;
        vs /= 4;
        vc /= 4;
    }
    a->h[plane][4] = rvcStepStats{uint16_t(hs), uint8_t(hc), uint8_t(hm)};
    a->v[plane][4] = rvcStepStats{uint16_t(vs), uint8_t(vc), uint8_t(vm)};
    const uint32_t h = a->h[plane][4].count, v = a->v[plane][4].count;
    // Nearly every step counted in both directions means a busy area, not text. Chroma tops out at
    // 224, so this rejects luma only.
    if (h > 230 && v > 230) return 0;
    // A flat area scores 1 on planes 0 and 2, which keeps the macroblock pass going; on plane 1 it
    // scores 0.
    if (h == 0) return plane == 1 ? 0 : (v == 0 ? 1 : 0);
    if (v == 0) return 0;
    ColourAnalysis(a, base, plane);
    return BlockScore(a);
}

int32_t rvcCContentDetect::MbScore(rvcQuadAnalysis* a, int32_t plane, int32_t i) const {
    a->plane = plane;
    a->level = plane == 0 ? 4 : 3;
    a->entry = i;
    const uint32_t h = a->h[plane][i].count, v = a->v[plane][i].count;
    const uint32_t limit = plane == 0 ? 230 : 57;
    if (h > limit && v > limit) return 0;
    if (plane == 2 && h == 0 && v == 0) {
        // Both chroma planes are flat while luma has strong edges in both directions, as with grey
        // text. The 2 lifts a luma score of 3 to 3 + 2 - 1 = 4. Plane 1 statistics must be present
        // by now.
        if (a->h[1][i].count == 0 && a->v[1][i].count == 0 && a->h[0][i].max > 50 && a->v[0][i].max > 50) {
            a->flag[i] = 1;
            return 2;
        }
        return 0;
    }
    if (h == 0 && plane == 1) return 0;
    if (h == 0 && plane == 0) return v == 0 ? 1 : 0;
    if (v == 0) return 0;
    return BlockScore(a);
}

// Returns true when another chroma plane is worth trying: this one scored 0 as an area, or some
// macroblock stayed below 4.
bool rvcCContentDetect::RefineChroma(rvcQuadAnalysis* a, const uint8_t* base, int32_t plane) const {
    if (QuadScore(a, base, plane) == 0) return true;
    bool more = false;
    for (int32_t i = 0; i < 4; ++i) {
        if (!a->present[i] || a->score[i] == 0 || a->score[i] >= 4) continue;
        // A luma score of 2 needs 3 from chroma to reach 4, and a score of 3 needs 2. A failed
        // attempt leaves the score unchanged, so the next plane starts from the luma score again.
        const int32_t c = MbScore(a, plane, i) + a->score[i] - 1;
        if (c > 3)
            a->score[i] = uint8_t(c);
        else
            more = true;
    }
    return more;
}

void rvcCContentDetect::AnalyseQuad(rvcQuadAnalysis* a, const uint8_t* y, const uint8_t* u,
                                    const uint8_t* v) const {
    int32_t present[4];
    // Presence is the caller's input and has to survive the reset of everything else.
    std::copy(a->present, a->present + 4, present);
    *a = rvcQuadAnalysis{};
    std::copy(present, present + 4, a->present);
    // Starts at 1 and is cleared by any present macroblock without a smooth line; absent ones have
    // no say.
    a->smooth[4] = 1;
    for (int32_t i = 0; i < 4; ++i) {
        if (!present[i]) continue;
        a->smooth[i] = kernels_.HasSmoothLine(y + Offset(0, i, cur_.stride[0]), cur_.stride[0], 16) ? 1 : 0;
        a->smooth[4] &= a->smooth[i];
    }
    const int32_t area = QuadScore(a, y, 0);
    if (area == 0) return;
    bool undecided = false;
    for (int32_t i = 0; i < 4; ++i) {
        if (!present[i]) continue;
        const int32_t s = MbScore(a, 0, i);
        if (s <= 0) continue;
        a->flag[i] = 1;
        a->edge[i] = std::min(a->h[0][i].max, a->v[0][i].max);
        // Both parts are at least 1 here, so scores run from 2 to 2 + 3 = 5.
        a->score[i] = uint8_t(area + s);
        if (a->score[i] < 4) {
            undecided = true;
            if (a->edge[i] < 105) a->flag[i] = s == 1 ? 2 : 1;
        }
    }
    // The second chroma plane is examined only if the first leaves something open.
    if (undecided && RefineChroma(a, u, 1)) RefineChroma(a, v, 2);
    for (int32_t i = 0; i < 4; ++i)
        if (present[i] && a->score[i] > 3 && a->edge[i] <= 20) {
            std::fill(a->flag, a->flag + 4, uint8_t(2));
            break;
        }
}

}  // namespace ns_codec
