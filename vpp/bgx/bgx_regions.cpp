// Region growing of background extraction: blocks of similar colour (flat)
// or of texture grouped by runs along block rows, and the measures of each
// region.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_codes.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace ns_vpp {

using namespace bgx;

namespace {

constexpr rvcResult kNoRegionRecord = code(0xf59fffee);

bool close_to(const uint8_t a[3], const uint8_t b[3], int32_t limit) {
    for (int k = 0; k < 3; ++k)
        if (std::abs(a[k] - b[k]) >= limit) return false;
    return true;
}

// A border is marked only toward another region (a block of this region
// met again from another run is no border).
bool other_region(const rvcBgxRegion& g, const rvcBgxBlock& k) {
    return k.m_u16Region != kNoRegion && k.m_u16Region != g.index;
}

void widen_box(rvcBgxRegion& g, int32_t row, int32_t first, int32_t last) {
    g.min_col = static_cast<int16_t>(std::min<int32_t>(g.min_col, first));
    g.max_col = static_cast<int16_t>(std::max<int32_t>(g.max_col, last));
    g.min_row = static_cast<int16_t>(std::min<int32_t>(g.min_row, row));
    g.max_row = static_cast<int16_t>(std::max<int32_t>(g.max_row, row));
}

}  // namespace

void rvcCBackgroundExtraction::Join(rvcBgxRegion& g, rvcBgxBlock& k) {
    k.m_u16Region = static_cast<uint16_t>(g.index);
    ++g.cells;
    for (int ch = 0; ch < 3; ++ch) g.sum[ch] += k.m_u8Rgb[ch];
}

void rvcCBackgroundExtraction::ExtendFlatRun(rvcBgxRegion& g, size_t at) {
    const uint32_t run = g.spans[at];
    const int32_t r = RunRow(run);
    int32_t first = RunCol(run), last = first + RunLen(run) - 1;
    auto flat_joins = [&](const rvcBgxBlock& cur, const rvcBgxBlock& next) {
        return next.m_bMostlyBg == cur.m_bMostlyBg && !next.m_bTextured && next.m_u16Region == kNoRegion &&
               close_to(next.m_u8Rgb, cur.m_u8Rgb, 8) && close_to(next.m_u8Rgb, g.seed_rgb, 16);
    };
    // Left, then right.
    while (first > 0) {
        rvcBgxBlock& cur = BlockAt(first, r);
        rvcBgxBlock& next = BlockAt(first - 1, r);
        if (!flat_joins(cur, next)) {
            if (next.m_bTextured || other_region(g, next)) {
                cur.m_u8EdgeFlags |= 1;
                next.m_u8EdgeFlags |= 2;
            }
            break;
        }
        Join(g, next);
        --first;
    }
    while (last < m_iBlkCols - 1) {
        rvcBgxBlock& cur = BlockAt(last, r);
        rvcBgxBlock& next = BlockAt(last + 1, r);
        if (!flat_joins(cur, next)) {
            if (next.m_bTextured || other_region(g, next)) {
                cur.m_u8EdgeFlags |= 2;
                next.m_u8EdgeFlags |= 1;
            }
            break;
        }
        Join(g, next);
        ++last;
    }
    g.spans[at] = PackRun(r, first, last - first + 1);
    widen_box(g, r, first, last);
}

void rvcCBackgroundExtraction::GrowFlatRows(rvcBgxRegion& g, uint32_t run, int32_t d) {
    const int32_t r = RunRow(run), c = RunCol(run), l = RunLen(run);
    const int32_t r2 = d == 0 ? r - 1 : r + 1;
    int32_t s = c;
    for (int32_t i = c; i < c + l; ++i) {
        rvcBgxBlock& p = BlockAt(i, r2);
        rvcBgxBlock& q = BlockAt(i, r);
        if (p.m_bMostlyBg == q.m_bMostlyBg && !p.m_bTextured && p.m_u16Region == kNoRegion &&
            close_to(p.m_u8Rgb, q.m_u8Rgb, 8) && close_to(p.m_u8Rgb, g.seed_rgb, 16)) {
            Join(g, p);
            if (i == c + l - 1) g.spans.push_back(PackRun(r2, s, c + l - s));
        } else {
            if (p.m_bTextured || other_region(g, p)) {
                q.m_u8EdgeFlags |= d == 0 ? 4 : 8;
                p.m_u8EdgeFlags |= d == 0 ? 8 : 4;
            }
            if (i > s) g.spans.push_back(PackRun(r2, s, i - s));
            s = i + 1;
        }
    }
}

void rvcCBackgroundExtraction::GrowFlatRegion(rvcBgxRegion& g, int32_t c, int32_t r) {
    const rvcBgxBlock& seed = BlockAt(c, r);
    g.cells = 1;
    for (int ch = 0; ch < 3; ++ch) {
        g.seed_rgb[ch] = g.rgb[ch] = seed.m_u8Rgb[ch];
        g.sum[ch] = seed.m_u8Rgb[ch];
    }
    g.spans.assign(1, PackRun(r, c, 1));
    for (size_t i = 0; i < g.spans.size(); ++i) {
        ExtendFlatRun(g, i);
        const uint32_t run = g.spans[i];
        if (RunRow(run) > 0) GrowFlatRows(g, run, 0);
        if (RunRow(run) < m_iBlkRows - 1) GrowFlatRows(g, run, 1);
    }
}

void rvcCBackgroundExtraction::ExtendTexturedRun(rvcBgxRegion& g, size_t at) {
    const uint32_t run = g.spans[at];
    const int32_t r = RunRow(run);
    int32_t first = RunCol(run), last = first + RunLen(run) - 1;
    auto take = [&](rvcBgxBlock& k) {
        Join(g, k);
        g.luma_var = std::max(g.luma_var, k.m_u16LumaVar);
        g.chroma_var = std::max(g.chroma_var, k.m_u16ChromaVar);
    };
    while (first > 0) {
        rvcBgxBlock& next = BlockAt(first - 1, r);
        if (!next.m_bTextured || next.m_u16Region != kNoRegion) break;
        take(next);
        --first;
    }
    while (last < m_iBlkCols - 1) {
        rvcBgxBlock& next = BlockAt(last + 1, r);
        if (!next.m_bTextured || next.m_u16Region != kNoRegion) break;
        take(next);
        ++last;
    }
    g.spans[at] = PackRun(r, first, last - first + 1);
    widen_box(g, r, first, last);
}

void rvcCBackgroundExtraction::GrowTexturedRows(rvcBgxRegion& g, uint32_t run, int32_t d) {
    const int32_t r = RunRow(run), c = RunCol(run), l = RunLen(run);
    const int32_t r2 = d == 0 ? r - 1 : r + 1;
    const int32_t from = c > 0 ? c - 1 : c, to = c + l < m_iBlkCols ? c + l : c + l - 1;
    int32_t s = from;
    for (int32_t i = from; i <= to; ++i) {
        rvcBgxBlock& p = BlockAt(i, r2);
        if (p.m_bTextured && p.m_u16Region == kNoRegion) {
            Join(g, p);
            g.luma_var = std::max(g.luma_var, p.m_u16LumaVar);
            g.chroma_var = std::max(g.chroma_var, p.m_u16ChromaVar);
            if (i == to) g.spans.push_back(PackRun(r2, s, to + 1 - s));
        } else {
            if (i > s) g.spans.push_back(PackRun(r2, s, i - s));
            s = i + 1;
        }
    }
}

void rvcCBackgroundExtraction::GrowTexturedRegion(rvcBgxRegion& g, int32_t c, int32_t r) {
    const rvcBgxBlock& seed = BlockAt(c, r);
    g.cells = 1;
    for (int ch = 0; ch < 3; ++ch) g.sum[ch] = seed.m_u8Rgb[ch];
    g.luma_var = seed.m_u16LumaVar;
    g.chroma_var = seed.m_u16ChromaVar;
    g.spans.assign(1, PackRun(r, c, 1));
    for (size_t i = 0; i < g.spans.size(); ++i) {
        ExtendTexturedRun(g, i);
        const uint32_t run = g.spans[i];
        if (RunRow(run) > 0) GrowTexturedRows(g, run, 0);
        if (RunRow(run) < m_iBlkRows - 1) GrowTexturedRows(g, run, 1);
    }
}

void rvcCBackgroundExtraction::FreeRegions(std::vector<std::unique_ptr<rvcBgxRegion>>& list) { list.clear(); }

void rvcCBackgroundExtraction::DeleteRegion(std::unique_ptr<rvcBgxRegion>& region) { region.reset(); }

void rvcCBackgroundExtraction::ClearRegionLists(rvcBgxRegion& region) {
    std::vector<uint32_t>().swap(region.spans);
    std::vector<rvcBgxRegion*>().swap(region.neighbours);
}

void rvcCBackgroundExtraction::DeleteAll(std::vector<std::unique_ptr<rvcBgxCluster>>& list) { list.clear(); }

rvcResult rvcCBackgroundExtraction::GrowRegions(int32_t* flat_out) {
    FreeRegions(m_regions);
    uint32_t largest = 0;
    uint16_t best = kNoRegion;
    int32_t flat = 0;
    const uint16_t* sq16 = m_pSqrt16.get();
    for (int32_t r = 0; r < m_iBlkRows; ++r)
        for (int32_t c = 0; c < m_iBlkCols; ++c) {
            rvcBgxBlock& k = BlockAt(c, r);
            if (k.m_u16Region != kNoRegion) continue;
            if (fail_region_after_ == 0) {
                fail_region_after_ = -1;
                return kNoRegionRecord;
            }
            if (fail_region_after_ > 0) --fail_region_after_;
            std::unique_ptr<rvcBgxRegion> made(new (std::nothrow) rvcBgxRegion());
            if (!made) return kNoRegionRecord;
            rvcBgxRegion& g = *made;
            g.index = static_cast<uint32_t>(m_regions.size()) & 0xffff;
            k.m_u16Region = static_cast<uint16_t>(g.index);
            m_regions.push_back(std::move(made));
            g.prev_bg = 0;
            if (!k.m_bTextured) {
                g.label = kLabelFlat;
                GrowFlatRegion(g, c, r);
                for (int ch = 0; ch < 3; ++ch) g.rgb[ch] = static_cast<uint8_t>((g.sum[ch] + g.cells / 2) / g.cells);
                if (g.cells > largest) {
                    largest = g.cells;
                    best = static_cast<uint16_t>(g.index);
                }
                g.prev_bg = k.m_bMostlyBg;
            } else {
                g.label = kLabelTextured;
                GrowTexturedRegion(g, c, r);
                for (int ch = 0; ch < 3; ++ch) g.rgb[ch] = static_cast<uint8_t>((g.sum[ch] + g.cells / 2) / g.cells);
                if (g.luma_var <= 84 && g.chroma_var <= 420) g.label = kLabelFlat;
            }
            if (g.label == kLabelFlat) {
                g.min_ch = static_cast<uint8_t>(MinChannel(g.rgb));
                g.max_ch = static_cast<uint8_t>(MaxChannel(g.rgb));
                g.hue = rvcBgxHue(g.rgb[0], g.rgb[1], g.rgb[2]);
                g.chroma = static_cast<int16_t>(Chroma(sq16, g.rgb[0], g.rgb[1], g.rgb[2]));
                g.light = static_cast<int16_t>((g.rgb[0] + g.rgb[1] + g.rgb[2] + 1) / 3);
                g.sat = static_cast<int16_t>(Saturation(g.rgb, g.hue));
                g.hue_tol = static_cast<int16_t>(g.chroma >= 23 && g.chroma <= 54 ? ((54 - g.chroma) >> 3) + 6 : 5);
                g.thin = IsThin(g.cells, g.max_col - g.min_col + 1, g.max_row - g.min_row + 1);
                ++flat;
            }
            for (int ch = 0; ch < 3; ++ch) g.pure_rgb[ch] = g.rgb[ch];
        }
    m_u16BgRegion = best;
    *flat_out = flat;
    return 0;
}

uint16_t rvcCBackgroundExtraction::NearestRegion(const uint8_t rgb[3]) const {
    uint16_t best = kNoRegion;
    int64_t best_metric = 0;
    uint32_t best_cells = 0;
    for (const auto& g : m_regions) {
        if (g->label == kLabelTextured) continue;
        const int32_t dr = g->rgb[0] - rgb[0], dg = g->rgb[1] - rgb[1], db = g->rgb[2] - rgb[2];
        const int32_t l = (dr + dg + db + 2) >> 2;
        const int32_t cr = (2 * dr - dg - db + 2) >> 2, cg = (2 * dg - dr - db + 2) >> 2, cb = (2 * db - dr - dg + 2) >> 2;
        const int64_t metric = int64_t{l} * l + 16 * int64_t{std::min(cr * cr + cg * cg + cb * cb, 65535)};
        if (best == kNoRegion || metric < best_metric || (metric == best_metric && g->cells > best_cells)) {
            best = static_cast<uint16_t>(g->index);
            best_metric = metric;
            best_cells = g->cells;
        }
    }
    return best;
}

int32_t rvcCBackgroundExtraction::MaxHueDeviation(const std::vector<uint32_t>& runs, int32_t hue) const {
    int32_t worst = 0;
    for (uint32_t run : runs)
        for (int32_t i = 0; i < RunLen(run); ++i) {
            const rvcBgxBlock& k = m_pBlocks[static_cast<size_t>(RunRow(run)) * m_iBlkCols + RunCol(run) + i];
            int32_t d = std::abs(k.m_i16Hue - hue);
            if (d > 180) d = 360 - d;
            worst = std::max(worst, d);
        }
    return worst;
}

}  // namespace ns_vpp
