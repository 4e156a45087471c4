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

// The limit itself is excluded: with limit 8, a channel may differ by at most 7.
bool close_to(const uint8_t a[3], const uint8_t b[3], int32_t limit) {
    for (int k = 0; k < 3; ++k)
        if (std::abs(a[k] - b[k]) >= limit) return false;
    return true;
}

// A border is marked only toward another region (a block of this region
// met again from another run is no border).
bool other_region(const rvcBgxRegion& g, const rvcBgxBlock& k) {
    return k.m_u16Region != kNoRegion && k.m_u16Region != g.m_uIndex;
}

// The box starts inverted (minimum 16384, maximum -1), so the first run sets all four bounds.
void widen_box(rvcBgxRegion& g, int32_t row, int32_t first, int32_t last) {
    g.m_i16MinCol = static_cast<int16_t>(std::min<int32_t>(g.m_i16MinCol, first));
    g.m_i16MaxCol = static_cast<int16_t>(std::max<int32_t>(g.m_i16MaxCol, last));
    g.m_i16MinRow = static_cast<int16_t>(std::min<int32_t>(g.m_i16MinRow, row));
    g.m_i16MaxRow = static_cast<int16_t>(std::max<int32_t>(g.m_i16MaxRow, row));
}

}  // namespace

// Count and sums must grow together, because GrowRegions divides one by the other for the mean
// colour. The region's index must be set beforehand, and the caller records the block in a run.
void rvcCBackgroundExtraction::Join(rvcBgxRegion& g, rvcBgxBlock& k) {
    k.m_u16Region = static_cast<uint16_t>(g.m_uIndex);
    ++g.m_uCells;
    for (int ch = 0; ch < 3; ++ch) g.Sum(ch) += k.m_u8Rgb[ch];
}

// Lengthens run `at` in both directions along its row until a block refuses, then stores it back
// in the same slot.
void rvcCBackgroundExtraction::ExtendFlatRun(rvcBgxRegion& g, size_t at) {
    const uint32_t run = g.m_spans[at];
    const int32_t r = RunRow(run);
    int32_t first = RunCol(run), last = first + RunLen(run) - 1;
    auto flat_joins = [&](const rvcBgxBlock& cur, const rvcBgxBlock& next) {
        // The limit of 8 applies to the adjacent block and that of 16 to the seed, so a smooth
        // gradient cannot drift without end. With seed grey 100, neighbours 107 and 114 join, but
        // 121 is 21 from the seed and stops the run.
        return next.m_bMostlyBg == cur.m_bMostlyBg && !next.m_bTextured && next.m_u16Region == kNoRegion &&
               close_to(next.m_u8Rgb, cur.m_u8Rgb, 8) && close_to(next.m_u8Rgb, g.m_u8SeedRgb, 16);
    };
    // Left, then right.
    while (first > 0) {
        rvcBgxBlock& cur = BlockAt(first, r);
        rvcBgxBlock& next = BlockAt(first - 1, r);
        if (!flat_joins(cur, next)) {
            // Bit 1 marks a left border and bit 2 a right one, set on both blocks. A flat block
            // that merely fails the match and has no region yet is left unmarked; the border is
            // marked when its own region grows and meets this one.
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
    g.m_spans[at] = PackRun(r, first, last - first + 1);
    widen_box(g, r, first, last);
}

// Tests the blocks directly above (d = 0) or below the run and appends each unbroken stretch that
// joins as a new run. The caller makes sure that the row exists.
void rvcCBackgroundExtraction::GrowFlatRows(rvcBgxRegion& g, uint32_t run, int32_t d) {
    const int32_t r = RunRow(run), c = RunCol(run), l = RunLen(run);
    const int32_t r2 = d == 0 ? r - 1 : r + 1;
    // `s` is the start of the open stretch. For columns 4..9 with column 6 refusing, 4..5 is
    // stored at column 6, `s` becomes 7, and 7..9 is stored at the last column.
    int32_t s = c;
    for (int32_t i = c; i < c + l; ++i) {
        rvcBgxBlock& p = BlockAt(i, r2);
        rvcBgxBlock& q = BlockAt(i, r);
        if (p.m_bMostlyBg == q.m_bMostlyBg && !p.m_bTextured && p.m_u16Region == kNoRegion &&
            close_to(p.m_u8Rgb, q.m_u8Rgb, 8) && close_to(p.m_u8Rgb, g.m_u8SeedRgb, 16)) {
            Join(g, p);
            if (i == c + l - 1) g.m_spans.push_back(PackRun(r2, s, c + l - s));
        } else {
            if (p.m_bTextured || other_region(g, p)) {
                // Bit 4 is the upper border and bit 8 the lower one, so the two blocks get
                // opposite bits.
                q.m_u8EdgeFlags |= d == 0 ? 4 : 8;
                p.m_u8EdgeFlags |= d == 0 ? 8 : 4;
            }
            // With i == s the stretch is empty, as after two refusals in a row, and nothing is
            // stored.
            if (i > s) g.m_spans.push_back(PackRun(r2, s, i - s));
            s = i + 1;
        }
    }
}

// Uses m_spans as a work queue: each run is widened, then the rows next to it add further runs at
// the end, until none is left to visit. The seed block must already carry the region's index, or
// it would be joined a second time.
void rvcCBackgroundExtraction::GrowFlatRegion(rvcBgxRegion& g, int32_t c, int32_t r) {
    const rvcBgxBlock& seed = BlockAt(c, r);
    g.m_uCells = 1;
    for (int ch = 0; ch < 3; ++ch) {
        // m_u8SeedRgb stays fixed as the reference for the limit of 16, while GrowRegions later
        // replaces m_u8Rgb by the mean.
        g.m_u8SeedRgb[ch] = g.m_u8Rgb[ch] = seed.m_u8Rgb[ch];
        g.Sum(ch) = seed.m_u8Rgb[ch];
    }
    g.m_spans.assign(1, PackRun(r, c, 1));
    // The loop goes by index and reads the size afresh, since GrowFlatRows appends to the vector
    // and may move its storage.
    for (size_t i = 0; i < g.m_spans.size(); ++i) {
        ExtendFlatRun(g, i);
        // Read after ExtendFlatRun, which rewrites the entry, so the rows are searched along the
        // full width. It is a copy, so appending runs cannot invalidate it.
        const uint32_t run = g.m_spans[i];
        if (RunRow(run) > 0) GrowFlatRows(g, run, 0);
        if (RunRow(run) < m_iBlkRows - 1) GrowFlatRows(g, run, 1);
    }
}

// Textured blocks join without any colour test. The region keeps the largest luma and chroma
// variance of its blocks, and no borders are marked.
void rvcCBackgroundExtraction::ExtendTexturedRun(rvcBgxRegion& g, size_t at) {
    const uint32_t run = g.m_spans[at];
    const int32_t r = RunRow(run);
    int32_t first = RunCol(run), last = first + RunLen(run) - 1;
    auto take = [&](rvcBgxBlock& k) {
        Join(g, k);
        g.m_u16LumaVar = std::max(g.m_u16LumaVar, k.m_u16LumaVar);
        g.m_u16ChromaVar = std::max(g.m_u16ChromaVar, k.m_u16ChromaVar);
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
    g.m_spans[at] = PackRun(r, first, last - first + 1);
    widen_box(g, r, first, last);
}

void rvcCBackgroundExtraction::GrowTexturedRows(rvcBgxRegion& g, uint32_t run, int32_t d) {
    const int32_t r = RunRow(run), c = RunCol(run), l = RunLen(run);
    const int32_t r2 = d == 0 ? r - 1 : r + 1;
    // The search reaches one column past each end, so textured regions also connect diagonally,
    // unlike flat ones. It is cut at the grid edge: a run at columns 0..2 of 10 searches 0..3.
    const int32_t from = c > 0 ? c - 1 : c, to = c + l < m_iBlkCols ? c + l : c + l - 1;
    int32_t s = from;
    for (int32_t i = from; i <= to; ++i) {
        rvcBgxBlock& p = BlockAt(i, r2);
        if (p.m_bTextured && p.m_u16Region == kNoRegion) {
            Join(g, p);
            g.m_u16LumaVar = std::max(g.m_u16LumaVar, p.m_u16LumaVar);
            g.m_u16ChromaVar = std::max(g.m_u16ChromaVar, p.m_u16ChromaVar);
            if (i == to) g.m_spans.push_back(PackRun(r2, s, to + 1 - s));
        } else {
            if (i > s) g.m_spans.push_back(PackRun(r2, s, i - s));
            s = i + 1;
        }
    }
}

// Same queue as GrowFlatRegion. The seed does not pass through Join, so its count, sums and
// variances are entered here.
void rvcCBackgroundExtraction::GrowTexturedRegion(rvcBgxRegion& g, int32_t c, int32_t r) {
    const rvcBgxBlock& seed = BlockAt(c, r);
    g.m_uCells = 1;
    for (int ch = 0; ch < 3; ++ch) g.Sum(ch) = seed.m_u8Rgb[ch];
    g.m_u16LumaVar = seed.m_u16LumaVar;
    g.m_u16ChromaVar = seed.m_u16ChromaVar;
    g.m_spans.assign(1, PackRun(r, c, 1));
    for (size_t i = 0; i < g.m_spans.size(); ++i) {
        ExtendTexturedRun(g, i);
        const uint32_t run = g.m_spans[i];
        if (RunRow(run) > 0) GrowTexturedRows(g, run, 0);
        if (RunRow(run) < m_iBlkRows - 1) GrowTexturedRows(g, run, 1);
    }
}

void rvcCBackgroundExtraction::FreeRegions(std::vector<std::unique_ptr<rvcBgxRegion>>& list) { list.clear(); }

void rvcCBackgroundExtraction::DeleteRegion(std::unique_ptr<rvcBgxRegion>& region) { region.reset(); }

void rvcCBackgroundExtraction::ClearRegionLists(rvcBgxRegion& region) {
    // Swapping with an empty vector gives the storage back, which clear() would not do.
    std::vector<uint32_t>().swap(region.m_spans);
    std::vector<rvcBgxRegion*>().swap(region.m_neighbours);
}

void rvcCBackgroundExtraction::DeleteAll(std::vector<std::unique_ptr<rvcBgxCluster>>& list) { list.clear(); }

// Scans the blocks row by row and starts a region at each one that has none. Blocks must hold
// kNoRegion on entry, as they are not reset here. On failure the regions made so far stay in
// m_regions, and neither `flat_out` nor m_u16BgRegion is written.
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
            // A forced failure for the countdown: 0 fails once and then turns itself off with -1,
            // a positive value lets that many regions through first, and a negative one has no
            // effect.
            if (fail_region_after_ == 0) {
                fail_region_after_ = -1;
                return kNoRegionRecord;
            }
            if (fail_region_after_ > 0) --fail_region_after_;
            std::unique_ptr<rvcBgxRegion> made(new (std::nothrow) rvcBgxRegion());
            if (!made) return kNoRegionRecord;
            rvcBgxRegion& g = *made;
            // The index is the region's position in m_regions, so it is taken before the push. It
            // must be set before growing, because Join copies it into the blocks.
            g.m_uIndex = static_cast<uint32_t>(m_regions.size()) & 0xffff;
            k.m_u16Region = static_cast<uint16_t>(g.m_uIndex);
            m_regions.push_back(std::move(made));
            g.m_bPrevBg = 0;
            if (!k.m_bTextured) {
                g.m_iLabel = kLabelFlat;
                GrowFlatRegion(g, c, r);
                // Mean rounded to nearest: a sum of 305 over 3 blocks gives (305 + 1) / 3 = 102.
                for (int ch = 0; ch < 3; ++ch)
                    g.m_u8Rgb[ch] = static_cast<uint8_t>((g.Sum(ch) + g.m_uCells / 2) / g.m_uCells);
                // On equal size the earlier region stays. Only regions grown from an untextured
                // seed compete, not textured ones relabelled flat below.
                if (g.m_uCells > largest) {
                    largest = g.m_uCells;
                    best = static_cast<uint16_t>(g.m_uIndex);
                }
                // Flat growth requires equal m_bMostlyBg between neighbours, so the seed's value
                // holds for the whole region.
                g.m_bPrevBg = k.m_bMostlyBg;
            } else {
                g.m_iLabel = kLabelTextured;
                GrowTexturedRegion(g, c, r);
                for (int ch = 0; ch < 3; ++ch)
                    g.m_u8Rgb[ch] = static_cast<uint8_t>((g.Sum(ch) + g.m_uCells / 2) / g.m_uCells);
                // A textured region whose largest variances are both low counts as flat, and so
                // gets the colour measures below.
                if (g.m_u16LumaVar <= 84 && g.m_u16ChromaVar <= 420) g.m_iLabel = kLabelFlat;
            }
            if (g.m_iLabel == kLabelFlat) {
                g.m_u8MinCh = static_cast<uint8_t>(MinChannel(g.m_u8Rgb));
                g.m_u8MaxCh = static_cast<uint8_t>(MaxChannel(g.m_u8Rgb));
                g.m_i16Hue = rvcBgxHue(g.m_u8Rgb[0], g.m_u8Rgb[1], g.m_u8Rgb[2]);
                g.m_i16Chroma = static_cast<int16_t>(Chroma(sq16, g.m_u8Rgb[0], g.m_u8Rgb[1], g.m_u8Rgb[2]));
                g.m_i16Light = static_cast<int16_t>((g.m_u8Rgb[0] + g.m_u8Rgb[1] + g.m_u8Rgb[2] + 1) / 3);
                g.m_i16Sat = static_cast<int16_t>(Saturation(g.m_u8Rgb, g.m_i16Hue));
                // The tolerance falls from 9 at chroma 23 to 6 at chroma 54, and is 5 outside that
                // range.
                g.m_i16HueTol = static_cast<int16_t>(
                    g.m_i16Chroma >= 23 && g.m_i16Chroma <= 54 ? ((54 - g.m_i16Chroma) >> 3) + 6 : 5);
                g.m_bThin = IsThin(g.m_uCells, g.m_i16MaxCol - g.m_i16MinCol + 1, g.m_i16MaxRow - g.m_i16MinRow + 1);
                ++flat;
            }
            for (int ch = 0; ch < 3; ++ch) g.m_u8PureRgb[ch] = g.m_u8Rgb[ch];
        }
    // Stays kNoRegion when there was no untextured block to start from.
    m_u16BgRegion = best;
    *flat_out = flat;
    return 0;
}

// Compares the colour with the mean of each region not labelled textured; the result is kNoRegion
// if there is none.
uint16_t rvcCBackgroundExtraction::NearestRegion(const uint8_t rgb[3]) const {
    uint16_t best = kNoRegion;
    int64_t best_metric = 0;
    uint32_t best_cells = 0;
    for (const auto& g : m_regions) {
        if (g->m_iLabel == kLabelTextured) continue;
        const int32_t dr = g->m_u8Rgb[0] - rgb[0], dg = g->m_u8Rgb[1] - rgb[1], db = g->m_u8Rgb[2] - rgb[2];
        const int32_t l = (dr + dg + db + 2) >> 2;
        const int32_t cr = (2 * dr - dg - db + 2) >> 2, cg = (2 * dg - dr - db + 2) >> 2, cb = (2 * db - dr - dg + 2) >> 2;
        // Chroma weighs 16 times as much as luma: a difference of (8, 8, 8) costs 36, but (8, 0,
        // 0) costs 4 + 16 * 24 = 388.
        const int64_t metric = int64_t{l} * l + 16 * int64_t{std::min(cr * cr + cg * cg + cb * cb, 65535)};
        // Equal distances go to the region with more blocks, and if those are equal too, to the
        // earlier one.
        if (best == kNoRegion || metric < best_metric || (metric == best_metric && g->m_uCells > best_cells)) {
            best = static_cast<uint16_t>(g->m_uIndex);
            best_metric = metric;
            best_cells = g->m_uCells;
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
            // Hue is circular, so the shorter arc counts: 350 against 10 differs by 20, not 340.
            // Without runs the result is 0.
            if (d > 180) d = 360 - d;
            worst = std::max(worst, d);
        }
    return worst;
}

}  // namespace ns_vpp
