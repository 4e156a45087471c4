// The face tracker's colour model: histograms of the face square and its
// surroundings in the 80 x 80 RGB patch, the per-pixel face likelihood, its
// mean over every 36 x 36 window, and the merge with the filter response.
#include "vpp/face/face_track.h"

#include "vpp/color_space_cvt.h"

#include <cstring>

namespace ns_vpp {
namespace {

// Five bits per channel make an index from 0 to 32767, the size of the histograms: (200, 100, 50)
// gives 25 * 1024 + 12 * 32 + 6 = 25990.
int32_t bin_of(const uint8_t* p) { return (p[0] >> 3) * 1024 + (p[1] >> 3) * 32 + (p[2] >> 3); }

// The face square is 36 x 36 = 1296 pixels; the background is all outside the middle 40 x 40, 4800
// pixels. The two-pixel ring between them counts for neither. ColourResponse divides by these two
// counts, so they must change together.
bool in_foreground(int32_t r, int32_t c) { return r >= 22 && r <= 57 && c >= 22 && c <= 57; }
bool in_background(int32_t r, int32_t c) { return r < 20 || r >= 60 || c < 20 || c >= 60; }

}  // namespace

// Converts the patch ExtractPatch made last, so it has to run after it. Clearing first keeps old
// colours out of the area beyond the crop.
rvcResult rvcCTrack::MakeRgbPatch() {
    std::memset(m_rgbPatch.plane[0], 0, 19200);
    m_rgbPatch.cropX = m_i420Patch.cropX;
    m_rgbPatch.cropY = m_i420Patch.cropY;
    m_rgbPatch.cropWidth = m_i420Patch.cropWidth;
    m_rgbPatch.cropHeight = m_i420Patch.cropHeight;
    return m_pCsc->Process(&m_i420Patch, &m_rgbPatch);
}

void rvcCTrack::BuildHistograms() {
    uint16_t* fg = m_pFgHistogram.get();
    uint16_t* bg = m_pBgHistogram.get();
    std::memset(fg, 0, 32768 * 2);
    std::memset(bg, 0, 32768 * 2);
    const uint8_t* rgb = m_rgbPatch.plane[0];
    for (int32_t r = 0; r < 80; ++r)
        for (int32_t c = 0; c < 80; ++c) {
            const int32_t b = bin_of(rgb + r * 240 + c * 3);
            if (in_foreground(r, c)) ++fg[b];
            else if (in_background(r, c)) ++bg[b];
        }
}

void rvcCTrack::ColourResponse() {
    float* L = m_pLikelihood.get();
    const uint16_t* fg = m_pFgHistogram.get();
    const uint16_t* bg = m_pBgHistogram.get();
    const uint8_t* rgb = m_rgbPatch.plane[0];
    for (int32_t r = 0; r < 80; ++r)
        for (int32_t c = 0; c < 80; ++c) {
            const int32_t b = bin_of(rgb + r * 240 + c * 3);
            const float F = static_cast<float>(fg[b]) / 1296.0f, B = static_cast<float>(bg[b]);
            // Share of the face in a colour's frequency: 648 face and 480 background pixels give
            // 0.5 / (0.1 + 0.5 + 0.0001), about 0.83. A colour seen in neither gives 0.
            L[r * 80 + c] = F / (B / 4800.0f + F + 0.0001f);
        }
    // Turns L into running sums in place, first row and first column first. The ascending order
    // matters: the entry being replaced is still a plain likelihood while its upper and left
    // neighbours are already sums.
    for (int32_t c = 1; c < 80; ++c) L[c] = L[c] + L[c - 1];
    for (int32_t r = 1; r < 80; ++r) L[r * 80] = L[r * 80] + L[(r - 1) * 80];
    for (int32_t r = 1; r < 80; ++r)
        for (int32_t c = 1; c < 80; ++c)
            L[r * 80 + c] = L[(r - 1) * 80 + c] + L[r * 80 + c - 1] - L[(r - 1) * 80 + c - 1] + L[r * 80 + c];
    auto S = [&](int32_t y, int32_t x) { return y < 0 || x < 0 ? 0.0f : L[y * 80 + x]; };
    float* out = m_pColourResponse.get();
    for (int32_t r = 0; r < 44; ++r)
        for (int32_t c = 0; c < 44; ++c)
            out[r * 44 + c] = (S(r + 35, c + 35) - S(r - 1, c + 35) - S(r + 35, c - 1) + S(r - 1, c - 1)) / 1296.0f;
}

void rvcCTrack::MergeResponses(const float* filter, float pr, float pc) {
    const int32_t ir = static_cast<int32_t>(pr), ic = static_cast<int32_t>(pc);
    const float* resp = m_pColourResponse.get();
    const float* g = m_pGauss88.get();
    float* m = m_pMergedResponse.get();
    for (int32_t row = 0; row < 20; ++row)
        for (int32_t col = 0; col < 20; ++col) {
            float v = 0.3f * filter[row * 20 + col];
            // Only these cells have their 4 x 4 block inside the colour grid: rows 5 and 14 reach
            // entries 2 to 41. Outer cells keep just the filter's 0.3 share.
            if (row >= 5 && row <= 14 && col >= 5 && col <= 14) {
                float sum = 0;
                for (int32_t t = 0; t < 4; ++t)
                    for (int32_t u = 0; u < 4; ++u) {
                        const int32_t rr = 4 * row - 18 + t, cc = 4 * col - 18 + u;
                        // Moves the Gaussian's peak, entry 44, onto the colour peak: rr = 22 + ir
                        // gives gr = 44.
                        const int32_t gr = rr + 22 - ir, gc = cc + 22 - ic;
                        // The colour peak lies within 22 of the centre, so gr and gc stay in 0..87.
                        if (gr < 0 || gr >= 88 || gc < 0 || gc >= 88) continue;
                        sum = sum + resp[rr * 44 + cc] * g[gr * 88 + gc];
                    }
                // 0.0625 averages the 16 entries.
                v = v + 0.7f * 0.0625f * sum;
            }
            m[row * 20 + col] = v;
        }
}

}  // namespace ns_vpp
