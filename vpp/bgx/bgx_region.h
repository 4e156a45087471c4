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
        spans.reserve(32);
        neighbours.reserve(4);
    }
    // Every field back to its creation value; the lists keep their storage.
    void Reset() {
        std::vector<uint32_t> s = std::move(spans);
        std::vector<rvcBgxRegion*> n = std::move(neighbours);
        *this = rvcBgxRegion(0);
        spans = std::move(s);
        spans.clear();
        neighbours = std::move(n);
        neighbours.clear();
    }

    uint32_t cells = 0;
    uint32_t index = 0xffff;
    std::vector<uint32_t> spans;
    int32_t label = 0;
    int16_t cluster = -1;
    int16_t blend_residual = 16384, blend_pos = -16384;
    int32_t sum[3] = {};
    uint8_t seed_rgb[3] = {};
    uint8_t rgb[3] = {};
    int32_t luma_diff = 0, chroma_diff = 0;
    uint16_t luma_var = 0, chroma_var = 0;
    uint8_t min_ch = 0, max_ch = 0;
    std::vector<rvcBgxRegion*> neighbours;
    int32_t shade_fixed = 0;
    uint16_t fixed_rgb[3] = {};
    uint8_t pure_rgb[3] = {};
    int32_t prev_bg = 0;
    int16_t hue = 0, chroma = 0, light = 0, sat = 0;
    int16_t min_col = 16384, max_col = -1, min_row = 16384, max_row = -1;
    rvcBgxRegion* root = nullptr;
    int16_t hue_tol = 0;
    uint8_t chroma_class = 255, sat_class = 255;
    uint8_t undecided = 0;
    int32_t thin = 0;
    int32_t pending = 0, seen = 0, in_band = 0;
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
    uint32_t weight = 0;
    int32_t sum[3] = {};
    uint8_t rgb[3] = {};
    uint8_t blend = 0;
    int16_t diff[3] = {};
    int32_t diff_sq = 0;
    int32_t min_ratio = 0x40000000;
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
