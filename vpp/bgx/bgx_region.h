// A region of background extraction: a group of 16 x 16 blocks of similar
// colour (flat) or of texture, grown along runs of block rows.
#pragma once

#include <cstdint>
#include <vector>

namespace ns_vpp::bgx {

// Region labels.
enum : int32_t { kLabelBackground = 0, kLabelForeground = 1, kLabelBlend = 2, kLabelFlat = 3, kLabelTextured = 4 };

// A run of blocks: row in bits 20..29, first column in bits 10..19, length
// in bits 0..9.
constexpr uint32_t PackRun(int32_t row, int32_t col, int32_t len) {
    return (static_cast<uint32_t>(row) << 20) | (static_cast<uint32_t>(col) << 10) | static_cast<uint32_t>(len);
}
constexpr int32_t RunRow(uint32_t run) { return static_cast<int32_t>((run >> 20) & 0x3ff); }
constexpr int32_t RunCol(uint32_t run) { return static_cast<int32_t>((run >> 10) & 0x3ff); }
constexpr int32_t RunLen(uint32_t run) { return static_cast<int32_t>(run & 0x3ff); }

struct rvcBgxRegion {
    rvcBgxRegion() {
        m_spans.reserve(32);
        m_neighbours.reserve(4);
    }
    // Every field back to its creation value; the lists keep their storage.
    void Reset() {
        std::vector<uint32_t> s = std::move(m_spans);
        std::vector<rvcBgxRegion*> n = std::move(m_neighbours);
        *this = rvcBgxRegion(0);
        m_spans = std::move(s);
        m_spans.clear();
        m_neighbours = std::move(n);
        m_neighbours.clear();
    }
    // The channel sums by index 0 (R), 1 (G), 2 (B).
    int32_t& Sum(int ch) { return ch == 0 ? m_iSumR : ch == 1 ? m_iSumG : m_iSumB; }
    int32_t Sum(int ch) const { return ch == 0 ? m_iSumR : ch == 1 ? m_iSumG : m_iSumB; }

    uint32_t m_uCells = 0;
    uint32_t m_uIndex = 0xffff;
    std::vector<uint32_t> m_spans;
    int32_t m_iLabel = 0;
    int16_t cluster = -1;
    int16_t m_i16BlendResidual = 16384, m_i16BlendPos = -16384;
    int32_t m_iSumR = 0, m_iSumG = 0, m_iSumB = 0;
    uint8_t m_u8SeedRgb[3] = {};
    uint8_t m_u8Rgb[3] = {};
    int32_t m_iLumaDiff = 0, m_iChromaDiff = 0;
    uint16_t m_u16LumaVar = 0, m_u16ChromaVar = 0;
    uint8_t m_u8MinCh = 0, m_u8MaxCh = 0;
    std::vector<rvcBgxRegion*> m_neighbours;
    int32_t m_bShadeFixed = 0;
    uint16_t m_u16FixedRgb[3] = {};
    uint8_t m_u8PureRgb[3] = {};
    int32_t m_bPrevBg = 0;
    int16_t m_i16Hue = 0, m_i16Chroma = 0, m_i16Light = 0, m_i16Sat = 0;
    int16_t m_i16MinCol = 16384, m_i16MaxCol = -1, m_i16MinRow = 16384, m_i16MaxRow = -1;
    rvcBgxRegion* m_pRoot = nullptr;
    int16_t m_i16HueTol = 0;
    uint8_t m_u8ChromaClass = 255, m_u8SatClass = 255;
    uint8_t m_bUndecided = 0;
    int32_t m_bThin = 0;
    int32_t m_bPending = 0, m_bSeen = 0, m_bInBand = 0;
    // Key classification: the lists a region may sit on (chroma or group
    // member list, lightness tails, hue, offset and ramp lists), its colour
    // offset from the background mean and the flags of its neighbours.
    rvcBgxRegion *m_pPrev = nullptr, *m_pNext = nullptr;
    rvcBgxRegion *m_pLtPrev = nullptr, *m_pLtNext = nullptr;
    rvcBgxRegion *m_pHuePrev = nullptr, *m_pHueNext = nullptr;
    rvcBgxRegion *m_pOffPrev = nullptr, *m_pOffNext = nullptr;
    rvcBgxRegion *m_pRampPrev = nullptr, *m_pRampNext = nullptr;
    uint16_t m_u16HueKey = 0;
    int16_t m_i16Off[3] = {};
    int32_t m_iOffSq = 0;
    int16_t m_i16OffLen = 0, m_i16OffHue = 0, m_i16OffAngle = 0;
    int32_t m_iOffWeight = 0;
    uint8_t m_u8NbFlags = 0;

private:
    explicit rvcBgxRegion(int) {}
};

// T(h): the lightness of the fully saturated colour of hue h (85..170), the
// pivot of the saturation measure.
int32_t HuePivot(int32_t hue);
// Saturation 0..1000 of a colour of hue `hue` (0 for grey).
int32_t Saturation(const uint8_t rgb[3], int32_t hue);
// Whether a region of this size and bounding box is a line or tiny.
int32_t IsThin(uint32_t cells, int32_t w, int32_t h);

}  // namespace ns_vpp::bgx

namespace ns_vpp::bgx {

// A foreground colour cluster of the natural stages.
struct rvcBgxCluster {
    // The channel sums by index 0 (R), 1 (G), 2 (B).
    int32_t& Sum(int ch) { return ch == 0 ? m_iSumR : ch == 1 ? m_iSumG : m_iSumB; }
    int32_t Sum(int ch) const { return ch == 0 ? m_iSumR : ch == 1 ? m_iSumG : m_iSumB; }

    uint32_t m_uWeight = 0;
    int32_t m_iSumR = 0, m_iSumG = 0, m_iSumB = 0;
    uint8_t m_u8Rgb[3] = {};
    uint8_t m_bBlend = 0;
    int16_t m_i16Diff[3] = {};
    int32_t m_iDiffSq = 0;
    int32_t m_iMinRatio = 0x40000000;
};

// The split of a colour difference P - Q into a chroma and a luma part.
struct ColourDiff {
    int32_t c2;  // squared chroma offset, clamped to 65535
    int32_t l;   // luma offset
    uint32_t m;  // l^2 + 16 c2
    bool near() const { return c2 <= 110 && (l < 0 ? -l : l) <= 48; }
};
inline ColourDiff Diff(const uint8_t p[3], const uint8_t q[3]) {
    const int32_t dr = p[0] - q[0], dg = p[1] - q[1], db = p[2] - q[2];
    const int32_t cr = (2 * dr - dg - db + 2) >> 2, cg = (2 * dg - dr - db + 2) >> 2, cb = (2 * db - dr - dg + 2) >> 2;
    int32_t c2 = cr * cr + cg * cg + cb * cb;
    if (c2 > 65535) c2 = 65535;
    const int32_t l = (dr + dg + db + 2) >> 2;
    return {c2, l, static_cast<uint32_t>(l * l) + 16u * static_cast<uint32_t>(c2)};
}

}  // namespace ns_vpp::bgx
