// The face tracker: start, step, patch extraction and the filter; the colour
// model is face_track_colour.cpp.
//
// Boxes are fractions of the picture's crop; the tracker adds the crop's
// origin when it turns them into pixels, so a crop away from the picture's
// origin is followed where it lies.
#include "vpp/face/face_track.h"

#include "vpp/bilinear_scaler.h"
#include "vpp/color_space_cvt.h"
#include "vpp/kernel_choice.h"
#include "vpp/upsample_scaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace ns_vpp {
namespace {


// Rounds down to an even number, so that widths and heights cover whole 2 x 2 chroma blocks of a
// 4:2:0 picture; 5 becomes 4 and -3 becomes -4.
int32_t even(int32_t v) { return v & ~1; }

// `count` is in elements, not bytes. A pointer that is already set counts as success and keeps its
// memory, which lets AllocBuffers run again after a failure part-way.
template <class T>
bool alloc(std::unique_ptr<T, ns_util::rvcAlignedDeleter>& p, size_t count) {
    if (p) return true;
    p.reset(static_cast<T*>(ns_util::rvcAlignedCalloc(count * sizeof(T), ns_util::rvcTag(0x23C0))));
    return p != nullptr;
}

}  // namespace

// Multiplies two per-axis ratios, both measured against the first box, so swapping the boxes can
// change the result, and a small first box inside a large second one can score above 1. Boxes that
// merely touch give 0, not -1. The first box must have a width and height other than zero.
float rvcTrackBoxOverlap(float ax0, float ax1, float ay0, float ay1, float bx0, float bx1, float by0, float by1) {
    const float u = std::min(ax1 - bx0, bx1 - ax0) / (ax1 - ax0);
    if (u < 0) return -1.0f;
    const float v = std::min(ay1 - by0, by1 - ay0) / (ay1 - ay0);
    if (v < 0) return -1.0f;
    return u * v;
}

void rvcTrackFindPeak(const float* grid, int32_t n, float& col_offset, float& row_offset, float& peak) {
    float max = 0.0f;
    int32_t br = 0, bc = 0;
    // The strict comparison keeps the first of equal maxima in row order. A grid with nothing
    // above 0 leaves cell (0, 0), hence offsets of -n / 2 and a peak of 0.
    for (int32_t r = 0; r < n; ++r)
        for (int32_t c = 0; c < n; ++c)
            if (grid[r * n + c] > max) max = grid[r * n + c], br = r, bc = c;
    const float half = static_cast<float>(n) * 0.5f;
    col_offset = static_cast<float>(bc) - half;
    row_offset = static_cast<float>(br) - half;
    // Vertex of the parabola through the maximum and its two neighbours: for 0.5, 1.0, 0.7, d is
    // 0.8 and the offset grows by 0.2 * 0.5 / 0.8 = 0.125. Neither neighbour exceeds the maximum,
    // so the shift stays within half a cell. A maximum on the border lacks a neighbour and stays
    // unrefined, and a flat top is skipped because d would be close to zero.
    if (bc > 0 && bc < n - 1) {
        const float l = grid[br * n + bc - 1], r = grid[br * n + bc + 1];
        const float d = 2.0f * max - l - r;
        if (d > 0.00001f) col_offset += (r - l) * 0.5f / d;
    }
    if (br > 0 && br < n - 1) {
        const float u = grid[(br - 1) * n + bc], b = grid[(br + 1) * n + bc];
        const float d = 2.0f * max - u - b;
        if (d > 0.00001f) row_offset += (b - u) * 0.5f / d;
    }
    peak = max;
}

// The caller owns the result. Null means that either the tracker itself or one of its converter
// and scaler objects could not be made.
rvcCTrack* rvcCTrack::Create(uint32_t cpu_word) {
    rvcCTrack* t = new (std::nothrow) rvcCTrack(cpu_word);
    if (t && (!t->m_pCsc || !t->m_pBilinear || !t->m_pUpsample)) {
        delete t;
        return nullptr;
    }
    return t;
}

// Work buffers are not allocated here but at the first kOpStart, so a tracker that never starts
// holds only its sub-objects and the kernel table.
rvcCTrack::rvcCTrack(uint32_t cpu_word)
    : rvcIVppAlgoBase(0),
      m_uCpuFlags(cpu_word),
      m_pCsc(rvcCColorSpaceCvt::Create(cpu_word)),
      m_pBilinear(rvcCBilinear::Create(cpu_word)),
      m_pUpsample(rvcCUpsample::Create(cpu_word)),
      m_pfnKernel(*rvcChooseForm(kernels::track::forms(), cpu_word).fn) {}

rvcCTrack::~rvcCTrack() { FreeBuffers(); }

// Unknown ids are accepted and ignored. A new box reaches the search window only through the next
// start; until then Step shifts the new box by the motion of the old window. The error reporter is
// borrowed and must outlive its use here.
rvcResult rvcCTrack::SetParam(int32_t param, void* value) {
    if (!value) return kNullValue;
    if (param == kParamActive)
        m_bActive = *static_cast<const int32_t*>(value);
    else if (param == kParamBox)
        std::memcpy(&m_box, value, sizeof m_box);
    else if (param == vppparam::err_help)
        m_pErrHelp = static_cast<ns_util::rvcCErrHelp*>(value);
    return 0;
}

rvcResult rvcCTrack::GetParam(int32_t param, void* out) {
    if (!out) return kNullOut;
    switch (param) {
        case kParamActiveOut: std::memcpy(out, &m_bActive, 4); break;
        case kParamBoxOut: std::memcpy(out, &m_box, sizeof m_box); break;
        case kParamConfidence: std::memcpy(out, &m_fConfidence, 4); break;
        // The search region has twice the window's width and height about the same centre, as in
        // ExtractPatch: a window from 0.4 to 0.6 reports 0.3 to 0.7. The order is left, top,
        // right, bottom.
        case kParamRegion: {
            const float cx = (m_window[0] + m_window[2]) * 0.5f, cy = (m_window[1] + m_window[3]) * 0.5f;
            const float w = m_window[2] - m_window[0], h = m_window[3] - m_window[1];
            const float r[4] = {cx - w, cy - h, cx + w, cy + h};
            std::memcpy(out, r, sizeof r);
            break;
        }
        case kParamSteps: std::memcpy(out, &m_nSteps, 4); break;
        default: break;
    }
    return 0;
}

rvcResult rvcCTrack::Control(int32_t op, void* picture, void* box_out) {
    if (op == kOpStart) {
        if (!picture) return kNullValue;
        // Must come before Start, which writes into these buffers. The active flag and step count
        // change only once both calls have succeeded.
        if (rvcResult rc = AllocBuffers()) return rc;
        if (rvcResult rc = Start(*static_cast<const rvcVppPicDesc*>(picture))) return rc;
        m_bActive = 1;
        m_nSteps = 0;
        return 0;
    }
    if (op == kOpStep) {
        if (!m_bBuffersReady || !m_bActive) return kNotActive;
        if (!picture) return kNullValue;
        if (rvcResult rc = Step(*static_cast<const rvcVppPicDesc*>(picture))) return rc;
        // The test sees the count before the increment, so the 102nd step compares 101 and
        // switches tracking off. That step still returns 0 and delivers its box, so a caller
        // learns of the end from the active flag, not from the result code.
        if (m_nSteps++ > 100) m_bActive = 0;
        if (box_out) {
            rvcFaceBox* dst = *static_cast<rvcFaceBox**>(box_out);
            if (dst) *dst = m_box;
        }
        return 0;
    }
    return 0;
}

// sigma = n / divisor x factor; the peak at (n / 2, n / 2). With
// `with_spectrum` the grid's forward transform goes to `spectrum`.
void rvcCTrack::MakeGaussian(float* grid, int32_t n, float divisor, float factor, bool with_spectrum,
                             float* spectrum) {
    // The root of n * n is just n: the 20 x 20 label grid gets sigma 20 / 2 * 0.1 = 1 cell, the 88
    // x 88 weight grid 88 / 2 * 1 = 44.
    const float sigma = static_cast<float>(std::sqrt(static_cast<double>(n * n)) / divisor * factor);
    const float c = -0.5f / (sigma * sigma);
    for (int32_t r = 0; r < n; ++r)
        for (int32_t col = 0; col < n; ++col) {
            // The peak sits on cell n / 2, the same point rvcTrackFindPeak measures from, so a
            // target that has not moved yields offset 0.
            const int32_t dr = r - n / 2, dc = col - n / 2;
            const float arg = static_cast<float>(dr * dr + dc * dc) * c;
            grid[r * n + col] = static_cast<float>(std::exp(static_cast<double>(arg)));
        }
    if (with_spectrum) Forward(grid, spectrum);
}

void rvcCTrack::FreeBuffers() {
    for (bbuf* b : {&m_scaledBlock, &m_fullBlock, &m_rgbBlock, &m_i420Block}) b->reset();
    m_iFullBytes = 0;
    for (fbuf* b : {&m_pAcosTable, &m_pCellWeights, &m_pHannWindow, &m_pLabels, &m_pLabelSpectrum, &m_pFeatures,
                    &m_pModelSpectra, &m_pScratchSpectrum, &m_pFilter, &m_pResponseSpectrum, &m_pCfResponse,
                    &m_pLikelihood, &m_pColourResponse, &m_pGauss88, &m_pMergedResponse})
        b->reset();
    m_pBgHistogram.reset();
    m_pFgHistogram.reset();
    // The descriptors hold plain pointers into the blocks just freed, so they are cleared with
    // them. With the ready flag at 0, kOpStep is refused until another start has allocated again.
    m_scaledPatch = m_fullI420 = m_rgbPatch = m_i420Patch = rvcVppPicDesc{};
    m_bBuffersReady = 0;
}

// Can be repeated: after a failure the buffers already made stay, and the next call goes on from
// the missing one. Tables are filled right after their allocation, so a table that exists is also
// filled.
rvcResult rvcCTrack::AllocBuffers() {
    if (m_bBuffersReady) return 0;
    constexpr rvcResult e = 0xFFEF;  // the out-of-memory kind
    // The upper half of the code tells which allocation failed: site 0xFEBF gives 0xFEBFFFEF.
    auto code = [](uint32_t site) { return static_cast<rvcResult>((site << 16) | e); };
    if (!m_scaledBlock) {
        if (!alloc(m_scaledBlock, 3 * 25600)) return code(0xFEBF);
        // Three planes of 80 rows at a stride of 320 bytes, 25600 bytes each. Format and crop are
        // left open because ExtractPatch sets them for the picture at hand.
        for (int32_t i = 0; i < 3; ++i) {
            m_scaledPatch.plane[i] = m_scaledBlock.get() + i * 25600;
            m_scaledPatch.planeSize[i] = 25600;
            m_scaledPatch.stride[i] = 320;
        }
        m_scaledPatch.width = m_scaledPatch.height = 80;
    }
    if (!m_rgbBlock) {
        if (!alloc(m_rgbBlock, 19200)) return code(0xFEB4);
        m_rgbPatch.plane[0] = m_rgbBlock.get();
        m_rgbPatch.planeSize[0] = 19200;
        m_rgbPatch.stride[0] = 240;
        m_rgbPatch.width = m_rgbPatch.height = m_rgbPatch.cropWidth = m_rgbPatch.cropHeight = 80;
        m_rgbPatch.format = ns_util::VIDEOFMT_RGB888;
    }
    if (!m_i420Block) {
        if (!alloc(m_i420Block, 9600)) return code(0xFEA7);
        // One block holds Y (80 x 80), then U and V (40 x 40 each): 6400 + 1600 + 1600 = 9600
        // bytes.
        const int32_t sizes[3] = {6400, 1600, 1600}, offsets[3] = {0, 6400, 8000}, strides[3] = {80, 40, 40};
        for (int32_t i = 0; i < 3; ++i) {
            m_i420Patch.plane[i] = m_i420Block.get() + offsets[i];
            m_i420Patch.planeSize[i] = sizes[i];
            m_i420Patch.stride[i] = strides[i];
        }
        m_i420Patch.width = m_i420Patch.height = m_i420Patch.cropWidth = m_i420Patch.cropHeight = 80;
        m_i420Patch.format = ns_util::VIDEOFMT_I420;
    }
    if (!m_pAcosTable) {
        if (!alloc(m_pAcosTable, 20020)) return code(0xFE97);
        rvcTrackFillAcos(m_pAcosTable.get());
    }
    if (!m_pCellWeights) {
        if (!alloc(m_pCellWeights, 64)) return code(0xFE86);
        rvcTrackFillCellWeights(m_pCellWeights.get());
    }
    if (!m_pHannWindow) {
        if (!alloc(m_pHannWindow, 400)) return code(0xFE6F);
        rvcTrackFillHann(m_pHannWindow.get());
    }
    // Tests both pointers, so if only the spectrum's allocation failed, the next call enters
    // again, keeps the labels' memory and computes both.
    if (!m_pLabels || !m_pLabelSpectrum) {
        if (!alloc(m_pLabels, 400)) return code(0xFE62);
        if (!alloc(m_pLabelSpectrum, kTrackSpectrumFloats)) return code(0xFE60);
        std::memset(m_pLabelSpectrum.get(), 0, kTrackSpectrumFloats * 4);
        MakeGaussian(m_pLabels.get(), 20, 2.0f, 0.1f, true, m_pLabelSpectrum.get());
    }
    if (!alloc(m_pFeatures, kTrackFeatureFloats)) return code(0xFE58);
    if (!alloc(m_pModelSpectra, 18 * kTrackSpectrumFloats)) return code(0xFE52);
    if (!alloc(m_pScratchSpectrum, kTrackSpectrumFloats)) return code(0xFE4C);
    if (!alloc(m_pFilter, kTrackSpectrumFloats)) return code(0xFE46);
    if (!alloc(m_pResponseSpectrum, kTrackSpectrumFloats)) return code(0xFE40);
    if (!alloc(m_pCfResponse, 400)) return code(0xFE3A);
    if (!alloc(m_pBgHistogram, 32768)) return code(0xFE34);
    if (!alloc(m_pFgHistogram, 32768)) return code(0xFE2E);
    if (!alloc(m_pLikelihood, 6400)) return code(0xFE28);
    if (!alloc(m_pColourResponse, 44 * 44)) return code(0xFE22);
    if (!m_pGauss88) {
        if (!alloc(m_pGauss88, 88 * 88)) return code(0xFE1C);
        MakeGaussian(m_pGauss88.get(), 88, 2.0f, 1.0f, false, nullptr);
    }
    if (!alloc(m_pMergedResponse, 400)) return code(0xFE14);
    // Set last, so that a partly allocated tracker never passes for a ready one.
    m_bBuffersReady = 1;
    return 0;
}

// Two passes: the row transform writes `spectrum`, then the kernel finishes it in place. The
// result is read as interleaved real and imaginary parts.
void rvcCTrack::Forward(const float* grid, float* spectrum) {
    rvcTrackRowDft(grid, spectrum);
    m_pfnKernel.forward(spectrum, spectrum);
}

// Widens the shorter side so the window is square in pixels around the box centre. With a 1920 x
// 1080 crop and a 0.1 x 0.1 box, 192 x 108 pixels, the height becomes 192 / 1080 = 0.178. Steps
// only move the window, so its size is settled here. An empty crop produces infinities or NaNs,
// which ExtractPatch turns away.
void rvcCTrack::StartWindow(const rvcVppPicDesc& pic) {
    const float W = static_cast<float>(pic.cropWidth), H = static_cast<float>(pic.cropHeight);
    const float cx = (m_box.left + m_box.right) * 0.5f, cy = (m_box.top + m_box.bottom) * 0.5f;
    const float bw = m_box.right - m_box.left, bh = m_box.bottom - m_box.top;
    float width = bw, height = bh;
    if (W * bw > H * bh) height = W * bw / H;
    else width = H * bh / W;
    m_window[0] = cx - width * 0.5f;
    m_window[1] = cy - height * 0.5f;
    m_window[2] = cx + width * 0.5f;
    m_window[3] = cy + height * 0.5f;
}

// Cuts the region around the window out of the picture and scales it to the 80 x 80 I420 patch
// that features and colour model read. Parts outside the crop stay zero, so a face near the border
// keeps its place in the patch.
rvcResult rvcCTrack::ExtractPatch(const rvcVppPicDesc& pic) {
    if (!m_pCsc || !m_pBilinear || !m_pUpsample) return kNoSubObject;
    const float W = static_cast<float>(pic.cropWidth), H = static_cast<float>(pic.cropHeight);
    const float wx = (m_window[2] - m_window[0]) * 2.0f * W + 0.5f, wy = (m_window[3] - m_window[1]) * 2.0f * H + 0.5f;
    // Outside the int range (or not a number) the region has no size.
    if (!(wx > 0 && wx < 1e9f && wy > 0 && wy < 1e9f)) return kEmptyRegion;
    const int32_t wpx = even(static_cast<int32_t>(wx)), hpx = even(static_cast<int32_t>(wy));
    if (wpx <= 0 || hpx <= 0) return kEmptyRegion;
    const float fcx = (m_window[0] + m_window[2]) * 0.5f * W + 0.5f,
                fcy = (m_window[1] + m_window[3]) * 0.5f * H + 0.5f;
    // Written as a negated "less than" so that a NaN centre is refused too, before the conversion
    // to int.
    if (!(std::fabs(fcx) < 1e9f && std::fabs(fcy) < 1e9f)) return kEmptyRegion;
    const int32_t xs = pic.cropX + static_cast<int32_t>(fcx) - wpx / 2;
    const int32_t ys = pic.cropY + static_cast<int32_t>(fcy) - hpx / 2;
    // Patch pixels per picture pixel, taken from the width alone; Step uses it to turn shifts on
    // both axes back into picture distances.
    m_fPatchScale = 80.0f / static_cast<float>(wpx);

    int32_t w = wpx, h = hpx, xl = xs, yt = ys;
    const int32_t right = pic.cropX + pic.cropWidth, bottom = pic.cropY + pic.cropHeight;
    // Clips to the crop, right and bottom first, then takes what hangs over on the left and top
    // off the already reduced size. With a crop of 0 to 640, xs = -40 and wpx = 200, w becomes 160
    // and xl 0.
    if (xs + wpx > right) w = even(right - xs);
    if (ys + hpx > bottom) h = even(bottom - ys);
    if (xs < pic.cropX) w = even(w + xs - pic.cropX), xl = pic.cropX;
    if (ys < pic.cropY) h = even(h + ys - pic.cropY), yt = pic.cropY;
    if (w <= 0 || h <= 0) return kEmptyRegion;

    // Places the visible part inside the patch: in the same example dx = 40 * 80 / 200 = 16 and dw
    // = 160 * 80 / 200 = 64, which fills columns 16 to 79.
    const int32_t dx = (xl - xs) * 80 / wpx, dy = (yt - ys) * 80 / hpx;
    const int32_t dw = even(w * 80 / wpx), dh = even(h * 80 / hpx);
    if (dw <= 0 || dh <= 0) return kEmptyRegion;
    // The scaler is given only the visible rectangle to fill, so pixels of the previous patch
    // would otherwise remain around it.
    std::memset(m_scaledBlock.get(), 0, 3 * 25600);
    std::memset(m_i420Block.get(), 0, 9600);
    rvcVppPicDesc copy = pic;
    copy.cropX = xl, copy.cropY = yt, copy.cropWidth = w, copy.cropHeight = h;
    m_scaledPatch.format = pic.format;
    for (rvcVppPicDesc* p : {&m_scaledPatch, &m_i420Patch})
        p->cropX = dx, p->cropY = dy, p->cropWidth = dw, p->cropHeight = dh;

    // The bilinear scaler serves only regions larger than 80 on both sides; a side of exactly 80
    // or less goes to the upsampler.
    rvcIVppAlgoBase* scaler =
        wpx > 80 && hpx > 80 ? static_cast<rvcIVppAlgoBase*>(m_pBilinear.get()) : m_pUpsample.get();
    if (scaler->Process(&copy, &m_scaledPatch) == 0) return m_pCsc->Process(&m_scaledPatch, &m_i420Patch);

    // The picture's format is not one the scalers take: through I420.
    const int64_t pixels = int64_t{pic.width} * pic.height;
    if (pixels <= 0) return kEmptyRegion;
    // The block grows when needed and is otherwise reused. Each plane gets a full picture's worth
    // of bytes, chroma included, with the picture width as stride. After a failed allocation the
    // size is 0, so a later call tries again.
    if (m_iFullBytes < pixels * 3) {
        m_fullBlock.reset(
            static_cast<uint8_t*>(ns_util::rvcAlignedMalloc(static_cast<size_t>(pixels * 3), ns_util::rvcTag(0x23C1))));
        m_iFullBytes = m_fullBlock ? pixels * 3 : 0;
        if (!m_fullBlock) return kWholeAlloc;
    }
    m_fullI420 = {};
    for (int32_t i = 0; i < 3; ++i) {
        m_fullI420.plane[i] = m_fullBlock.get() + i * pixels;
        m_fullI420.planeSize[i] = static_cast<int32_t>(pixels);
        m_fullI420.stride[i] = pic.width;
    }
    m_fullI420.width = pic.width, m_fullI420.height = pic.height;
    m_fullI420.format = ns_util::VIDEOFMT_I420;
    std::memset(m_fullBlock.get(), 0, static_cast<size_t>(pixels * 3));
    // Same crop as `copy`, so the converted pixels land at their original coordinates and the
    // scaler reads the same rectangle.
    m_fullI420.cropX = xl, m_fullI420.cropY = yt, m_fullI420.cropWidth = w, m_fullI420.cropHeight = h;
    if (rvcResult rc = m_pCsc->Process(&copy, &m_fullI420)) return rc;
    // The source is I420 by now, so this scales straight into the final patch without
    // m_scaledPatch.
    return scaler->Process(&m_fullI420, &m_i420Patch);
}

void rvcCTrack::Features() {
    std::memset(m_pFeatures.get(), 0, 7200 * 4);
    // The table pointer is moved to the middle because the kernel indexes it with signed values,
    // negative for one gradient direction.
    m_pfnKernel.features(m_i420Patch.plane[0], m_pFeatures.get(), m_pAcosTable.get() + 10010, m_pCellWeights.get(),
                         m_pHannWindow.get());
}

// Learns the filter and the colour model from one picture. The channel spectra stay in
// m_pModelSpectra, and FilterResponse compares later patches with them.
rvcResult rvcCTrack::Start(const rvcVppPicDesc& pic) {
    StartWindow(pic);
    if (rvcResult rc = ExtractPatch(pic)) return rc;
    Features();
    float* spectra = m_pModelSpectra.get();
    float power[kTrackSpectrumFloats / 2] = {};
    for (int32_t k = 0; k < 18; ++k) {
        float* x = spectra + k * kTrackSpectrumFloats;
        Forward(m_pFeatures.get() + k * 400, x);
        for (int32_t b = 0; b < 240; ++b) power[b] = power[b] + (x[2 * b] * x[2 * b] + x[2 * b + 1] * x[2 * b + 1]);
    }
    float* a = m_pFilter.get();
    const float* y = m_pLabelSpectrum.get();
    for (int32_t b = 0; b < 240; ++b) {
        // Label spectrum over the patch's power, summed over 18 channels and divided by 18 * 400 =
        // 7200; the small constant keeps empty bins from dividing by zero. The label is symmetric
        // about its centre, so its spectrum is real and the imaginary part can be dropped.
        a[2 * b] = y[2 * b] / (power[b] / 7200.0f + 0.0001f);
        a[2 * b + 1] = 0;
    }
    if (rvcResult rc = MakeRgbPatch()) return rc;
    BuildHistograms();
    m_fConfidence = 1.0f;
    return 0;
}

void rvcCTrack::FilterResponse() {
    float* r = m_pResponseSpectrum.get();
    // cmac adds each channel's product to r, so the sum has to start from zero.
    std::memset(r, 0, kTrackSpectrumFloats * 4);
    for (int32_t k = 0; k < 18; ++k) {
        Forward(m_pFeatures.get() + k * 400, m_pScratchSpectrum.get());
        m_pfnKernel.cmac(m_pScratchSpectrum.get(), m_pModelSpectra.get() + k * kTrackSpectrumFloats, r);
    }
    const float* a = m_pFilter.get();
    for (int32_t b = 0; b < 240; ++b) {
        // The factor is 1 / 7200, matching the power scale in Start. Only the filter's real part
        // is read.
        r[2 * b] = r[2 * b] * 0.00013888889f * a[2 * b];
        r[2 * b + 1] = r[2 * b + 1] * 0.00013888889f * a[2 * b];
    }
    m_pfnKernel.inverse(r, r);
    float* g = m_pCfResponse.get();
    rvcTrackRowIdft(r, g);
    // 0.0025 is 1 / 400, the scale for a transform over 20 x 20 cells.
    for (int32_t i = 0; i < 400; ++i) g[i] = g[i] * 0.0025f;
}

rvcResult rvcCTrack::Step(const rvcVppPicDesc& pic) {
    if (rvcResult rc = ExtractPatch(pic)) return rc;
    Features();
    FilterResponse();
    const float* cf = m_pCfResponse.get();
    float ox, oy, p;
    rvcTrackFindPeak(cf, 20, ox, oy, p);
    auto cf_at = [&](float row, float col) {
        const int32_t r = std::clamp(static_cast<int32_t>(row), 0, 19), c = std::clamp(static_cast<int32_t>(col), 0, 19);
        return cf[r * 20 + c];
    };
    // A cell is 4 patch pixels wide, so cell offsets times 4 are shifts in patch pixels.
    float sx = 4.0f * ox, sy = 4.0f * oy, confidence = p;
    const bool inside = m_window[0] >= 0 && m_window[2] <= 1 && m_window[1] >= 0 && m_window[3] <= 1;
    // Colour is consulted only for a peak from 0.1 up to 0.3 with the window fully inside the
    // crop. Other peaks below 0.3 pass through as the confidence and end the tracking further
    // down.
    if (inside && p >= 0.1f && p < 0.3f) {
        if (rvcResult rc = MakeRgbPatch()) return rc;
        ColourResponse();
        float pc, pr, q;
        // The peak finder returns column before row, while MergeResponses takes row before column.
        rvcTrackFindPeak(m_pColourResponse.get(), 44, pc, pr, q);
        if (p >= 0.2f) {
            MergeResponses(cf, pr, pc);
            float m;
            rvcTrackFindPeak(m_pMergedResponse.get(), 20, ox, oy, m);
            sx = 4.0f * ox, sy = 4.0f * oy;
            // The new position is believed only if the filter also responds there with at least
            // 0.05. The mapping then compresses the score around 0.3: m = 0.5 gives 0.32, enough
            // to go on, while m below 0.3 still ends the tracking.
            confidence = cf_at(oy + 10.0f, ox + 10.0f) >= 0.05f ? (m - 0.3f) / 10.0f + 0.3f : p;
        } else {
            // The colour grid has one entry per patch pixel, so its offsets need no factor of 4;
            // the lookup below divides by 4 to get back to cells.
            sx = pc, sy = pr;
            confidence = cf_at(pr * 0.25f + 10.0f, pc * 0.25f + 10.0f) >= 0.05f ? (q - 0.3f) / 10.0f + 0.3f : p;
        }
    }
    m_fConfidence = confidence;
    const float W = static_cast<float>(pic.cropWidth), H = static_cast<float>(pic.cropHeight);
    // From patch pixels to fractions of the crop: with W = 1920 and a 384-pixel region the scale
    // is 80 / 384, so a shift of 4 gives 4 / 400 = 0.01, or 19.2 pixels.
    const float dx = sx / (W * m_fPatchScale), dy = sy / (H * m_fPatchScale);
    m_box.left += dx, m_box.right += dx, m_window[0] += dx, m_window[2] += dx;
    m_box.top += dy, m_box.bottom += dy, m_window[1] += dy, m_window[3] += dy;
    auto outside = [&](float x0, float y0, float x1, float y1) {
        // True once fewer than 4 pixels of a box reach into the crop on some side.
        return x1 < 4.0f / W || x0 > (W - 4.0f) / W || y1 < 4.0f / H || y0 > (H - 4.0f) / H;
    };
    if (outside(m_box.left, m_box.top, m_box.right, m_box.bottom) ||
        outside(m_window[0], m_window[1], m_window[2], m_window[3])) {
        if (m_pErrHelp)
            m_pErrHelp->Print(1, "[FD] TK-OverBound, (%.3f,%.3f,%.3f,%.3f)", m_window[0], m_window[2], m_window[1],
                              m_window[3]);
        m_bActive = 0;
    }
    if (m_fConfidence < 0.3f) m_bActive = 0;
    return 0;
}

}  // namespace ns_vpp
