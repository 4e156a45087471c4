// The core's frame step: checks, the frame store, the ring, the intake of
// the current frame into the ring and its 256 x 144 copy, the pass-through
// rule, and the order of the stages.
#include "vpp/temporal_spatial_denoise.h"

#include "codec/util/result.h"
#include "vpp/kernel_choice.h"
#include "vpp/picture_checks.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ns_vpp {


namespace {

// Process takes one frame through the core and leaves its history in a ring of four padded frames,
// with a matching ring of small copies. Storage is made on demand: the fixed analysis block once,
// the frame store again whenever the crop size changes, which also restarts the frame count.
// AdvanceRing then picks the slots that the later stages read through shared members, so it has to
// run after allocation and before the copy. Noise levels from successive frames decide whether the
// temporal stages run at all.
constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

// Process returns this one before it touches any state; the four below come out of EnsureBuffers
// and tell which step of the set-up failed.
constexpr rvcResult kBadPicture = code(0xf8afffbd);
constexpr rvcResult kNoFixedBlocks = code(0xf721fff0);
constexpr rvcResult kNoFrameStore = code(0xf82ffff0);
constexpr rvcResult kNoUpsampler = code(0xf885ffee);
constexpr rvcResult kBadCarving = code(0xf83cfff0);

// A descriptor the core can work on: I420 with three planes whose strides
// hold their rows, the crop inside the picture, sizes within the core's
// range.
// A single 8-bit plane picture (the weight maps).
rvcVppPicDesc single_plane(uint8_t* p, int32_t w, int32_t h, int64_t stride, int32_t cx, int32_t cy, int32_t cw,
                           int32_t ch) {
    rvcVppPicDesc d;
    d.plane[0] = p;
    d.width = w, d.height = h, d.stride[0] = stride;
    d.cropX = cx, d.cropY = cy, d.cropWidth = cw, d.cropHeight = ch;
    d.format = 0xd00;
    d.planeSize[0] = static_cast<int32_t>(stride * h);
    return d;
}

bool acceptable(const rvcVppPicDesc* d, bool output) {
    if (!d || d->format != ns_util::VIDEOFMT_I420 || !d->plane[0] || !d->plane[1] || !d->plane[2]) return false;
    // The lower limits match the 256 x 144 copy, so Downscale steps by at least one sample and
    // never has to enlarge.
    if (d->cropWidth < 256 || d->cropWidth > 4096 || d->cropHeight < 144 || d->cropHeight > 4096) return false;
    if (output && (d->width < 256 || d->width > 4096 || d->height < 144 || d->height > 4096)) return false;
    if (!checks::sane_size(*d) || !checks::crop_inside(*d)) return false;
    return checks::i420_planes(*d);
}

}  // namespace

// The map is 18 x 11: the 16 x 9 blocks with one cell around them. Rows 0 and 10 and columns 0 and
// 17 are written, the inner cells keep their values.
void tsd::bordered_map::set_border(int32_t v) {
    for (int32_t c = 0; c < 18; ++c) cells[c] = cells[10 * 18 + c] = v;
    for (int32_t r = 0; r < 11; ++r) cells[r * 18] = cells[r * 18 + 17] = v;
}

rvcCTemporalSpatialDenoise::rvcCTemporalSpatialDenoise(uint32_t cpu_word)
    : rvcIVppAlgoBase(kTypeId), m_uCpuFlags(cpu_word) {
    const auto& form = rvcChooseForm(kernels::temporal_denoise::forms(), cpu_word);
    m_apfnKernel = form.fn;
    form_name_ = form.name;
}

rvcCTemporalSpatialDenoise::~rvcCTemporalSpatialDenoise() = default;

// Runs its body once until FreeFixedBlocks clears the flag. The five block pointers all refer to
// the single object that a_ owns, so they must not outlive it.
bool rvcCTemporalSpatialDenoise::AllocFixedBlocks() {
    if (m_bBuffersReady) return true;
    a_.reset(new (std::nothrow) tsd::analysis());
    if (!a_) return false;
    m_pGridBlock = a_.get(), m_pSmallBlock = a_.get(), m_pCellBlock = a_.get();
    m_pWorkBlock = a_.get(), m_pStatBlock = a_.get();
    m_bBuffersReady = 1;
    BuildTables();
    return true;
}

// m_pMap and m_mapDesc point into the analysis object too and are cleared with it.
void rvcCTemporalSpatialDenoise::FreeFixedBlocks() {
    a_.reset();
    m_pGridBlock = nullptr, m_pSmallBlock = nullptr, m_pCellBlock = nullptr;
    m_pWorkBlock = nullptr, m_pStatBlock = nullptr;
    m_bBuffersReady = 0;
    m_pMap = nullptr;
    m_mapDesc = rvcVppPicDesc{};
}

// The fixed blocks do not depend on the picture size, so a size change rebuilds the frame store
// alone. A failed build leaves the stored size at 0 x 0, which makes the next call try again.
rvcResult rvcCTemporalSpatialDenoise::EnsureBuffers(int32_t w, int32_t h) {
    if (w != m_iWidth || h != m_iHeight) {
        if (!AllocFixedBlocks()) {
            FreeFixedBlocks();
            return kNoFixedBlocks;
        }
        if (const rvcResult rc = BuildFrameStore(w, h); rc != 0) return rc;
    }
    // Tested apart from the size, so that an upsampler that could not be allocated is retried even
    // when the size now matches.
    if (!m_pUpsampler) {
        m_pUpsampler.reset(new (std::nothrow) rvcCUpSampleBilinear(m_uCpuFlags));
        if (!m_pUpsampler) return kNoUpsampler;
    }
    return 0;
}

void rvcCTemporalSpatialDenoise::BuildTables() {
    tsd::analysis& a = *a_;
    for (int32_t i = 0; i < tsd::kBlocks; ++i) {
        const int32_t r = i >> 4, c = i & 15;
        const bool top = r == 0, bottom = r == 8, left = c == 0, right = c == 15;
        // Out-of-grid neighbours become kNoBlock before the narrowing cast can wrap them. Block
        // 16, first in its row, gets 0 above, 32 below, 17 to the right, and kNoBlock to the left
        // and on both left diagonals.
        auto id = [](bool none, int32_t v) { return none ? tsd::kNoBlock : static_cast<uint8_t>(v); };
        a.nb[0][i] = id(top, i - 16);
        a.nb[1][i] = id(bottom, i + 16);
        a.nb[2][i] = id(left, i - 1);
        a.nb[3][i] = id(right, i + 1);
        a.nb[4][i] = id(top || left, i - 17);
        a.nb[5][i] = id(top || right, i - 15);
        a.nb[6][i] = id(bottom || left, i + 15);
        a.nb[7][i] = id(bottom || right, i + 17);
    }
    for (int32_t j = 0; j < tsd::kCells; ++j) {
        const int32_t r = j >> 6, c = j & 63;
        // 10000 lies outside the 2304 cell indices, so it cannot be mistaken for a neighbour.
        a.m_pCellNbUp[j] = static_cast<uint16_t>(r == 0 ? 10000 : j - 64);
        a.m_pCellNbDown[j] = static_cast<uint16_t>(r == 35 ? 10000 : j + 64);
        a.m_pCellNbLeft[j] = static_cast<uint16_t>(c == 0 ? 10000 : j - 1);
        a.m_pCellNbRight[j] = static_cast<uint16_t>(c == 63 ? 10000 : j + 1);
    }
    for (int32_t j = 0; j < tsd::kCellsX; ++j) {
        m_aiCellUp[j] = j - 64, m_aiCellDown[j] = j + 64;
        m_aiCellLeft[j] = j - 1, m_aiCellRight[j] = j + 1;
    }
    // 131 is one row of 130 plus one column, the same sample as the descriptor's crop origin (1,
    // 1) as long as kMapStride is 130.
    m_pMap = a.map + 131;
    m_mapDesc = single_plane(a.map, 130, 74, tsd::kMapStride, 1, 1, tsd::kMapW, tsd::kMapH);
}

// Clears the pointers and descriptors that refer to the released buffers, and zeroes the size so
// that EnsureBuffers sees a mismatch and rebuilds.
void rvcCTemporalSpatialDenoise::FreeFrameStore() {
    m_pFrameStore = work_buffer{};
    m_pBlockPtrs = work_buffer{};
    m_pBlockClass = work_buffer{};
    luma_map_ = chroma_map_ = m_pBoxLuma = nullptr;
    m_lumaMapDesc = m_chromaMapDesc = rvcVppPicDesc{};
    for (auto& frame : m_apFrameRing) frame[0] = frame[1] = frame[2] = nullptr;
    m_pBoxColSums = nullptr;
    m_iWidth = m_iHeight = 0;
}

// Carves one allocation into planes that are padded by 16 luma or 8 chroma samples on each side.
// The old store goes first, so a failure leaves none at all rather than the previous one.
rvcResult rvcCTemporalSpatialDenoise::BuildFrameStore(int32_t w, int32_t h) {
    FreeFrameStore();
    const int64_t pw = int64_t{w} + 32, ph = int64_t{h} + 32;
    const int64_t P = pw * ph, Q = P / 4;
    // Maps, four frames, the box-filtered luma, the column sums, and slack
    // for the box filter's reads two rows past the padded frame t.
    const int64_t colsum_bytes = 2 * (pw + 64);
    // For 1920 x 1080, pw is 1952, P is 2170624 and Q 542656, which comes to 17919584 bytes. The
    // 32 covers the rounding up before the column sums.
    const int64_t bytes = P + Q + 4 * (P + 2 * Q) + P + 32 + colsum_bytes + 4 * pw + 64;
    const int32_t bx = (w + 63) >> 6, by = (h + 15) >> 4;
    if (!m_pFrameStore.reserve(static_cast<size_t>(bytes), 0x2e0) ||
        !m_pBlockPtrs.reserve(sizeof(block_ptrs) * static_cast<size_t>(bx * by), 0x2e1) ||
        !m_pBlockClass.reserve(sizeof(block_class) * static_cast<size_t>(bx * by), 0x2e2)) {
        FreeFrameStore();
        return kNoFrameStore;
    }
    uint8_t* p = m_pFrameStore.data();
    m_iPadWidth = w + 32, m_iPadHeight = h + 32;
    m_i64PadStride = pw;
    const int64_t cstride = pw >> 1;
    luma_map_ = p, p += P;
    chroma_map_ = p, p += Q;
    for (auto& frame : m_apFrameRing) {
        // Ring pointers address the first picture sample, not the start of the padding, so offsets
        // down to -16 in x and y stay inside the plane.
        frame[0] = p + 16 * pw + 16, p += P;
        frame[1] = p + 8 * cstride + 8, p += Q;
        frame[2] = p + 8 * cstride + 8, p += Q;
    }
    m_pBoxLuma = p + 16 * pw + 16, p += P;
    // Rounds the offset from the start of the buffer, not the address, up to a multiple of 32.
    p = m_pFrameStore.data() + ((p - m_pFrameStore.data() + 31) & ~int64_t{31});
    m_pBoxColSums = reinterpret_cast<uint16_t*>(p);
    p += colsum_bytes;
    // The carving must stay inside what was allocated (the slack after the
    // column sums is the box filter's overread).
    if (p - m_pFrameStore.data() > bytes) {
        FreeFrameStore();
        return kBadCarving;
    }
    m_lumaMapDesc = single_plane(luma_map_, m_iPadWidth, m_iPadHeight, pw, 16, 16, w, h);
    m_chromaMapDesc = single_plane(chroma_map_, m_iPadWidth >> 1, m_iPadHeight >> 1, cstride, 8, 8, w >> 1, h >> 1);
    // Set only once the carving has succeeded, since a matching size is what lets EnsureBuffers
    // skip this work.
    m_iWidth = w, m_iHeight = h;
    if (m_pInDesc && m_pOutDesc) m_i64InStride = m_pInDesc->stride[0], m_i64OutStride = m_pOutDesc->stride[0];
    m_iBlocksX = bx, m_iBlocksY = by;
    // The outer modulo turns a full 64 or 16 into 0 when the size divides evenly. A height of 1080
    // leaves 8 rows over, so the last block row moves from 1072 up to 1064 and ends at 1080.
    m_iBlockShiftX = (64 - w % 64) % 64, m_iBlockShiftY = (16 - h % 16) % 16;
    // 0.00390625 is 1 / 256. At width 1920 the step is 7.5 and truncates, so column 1 reads sample
    // 7 and column 255 reads 1912, still inside the picture.
    for (int32_t j = 0; j < 256; ++j) m_piColTable[j] = static_cast<int32_t>(j * (w * 0.00390625));
    for (int32_t i = 0; i < 144; ++i) m_piRowTable[i] = static_cast<int32_t>(i * (h / 144.0));
    // AdvanceRing increments first, so the next frame becomes number 0 and the stages that need
    // past frames wait again.
    m_i64FrameIdx = -1;
    m_afSegThresh[0] = m_afSegThresh[1] = m_afSegThresh[2] = 12.f;
    // Has to come last: it reads the ring pointers, the luma map, the block counts and the shifts
    // set above.
    SetBlockPointers();
    return 0;
}

void rvcCTemporalSpatialDenoise::SetBlockPointers() {
    // Block (i, j) starts at (64 j, 16 i); the last column and row move left
    // and up so that they end at the picture's edge.
    auto* ptrs = reinterpret_cast<block_ptrs*>(m_pBlockPtrs.data());
    auto* cls = reinterpret_cast<block_class*>(m_pBlockClass.data());
    const uint8_t* map = luma_map_ + 16 * m_i64PadStride + 16;
    for (int32_t i = 0; i < m_iBlocksY; ++i)
        for (int32_t j = 0; j < m_iBlocksX; ++j, ++ptrs, ++cls) {
            const int64_t x = j == m_iBlocksX - 1 ? 64 * j - m_iBlockShiftX : 64 * j;
            const int64_t y = i == m_iBlocksY - 1 ? 16 * i - m_iBlockShiftY : 16 * i;
            const int64_t o = y * m_i64PadStride + x;
            // All frames share one stride and layout, so a single offset serves the four of them
            // and the map.
            for (int32_t f = 0; f < 4; ++f) ptrs->frame[f] = m_apFrameRing[f][0] + o;
            ptrs->out = nullptr;
            cls->cls = kStill;
            cls->map = map + o;
        }
}

const rvcCTemporalSpatialDenoise::block_ptrs* rvcCTemporalSpatialDenoise::block_pointers() const {
    return reinterpret_cast<const block_ptrs*>(m_pBlockPtrs.data());
}

const rvcCTemporalSpatialDenoise::block_class* rvcCTemporalSpatialDenoise::block_classes() const {
    return reinterpret_cast<const block_class*>(m_pBlockClass.data());
}

// Undoes the offset built in SetBlockPointers; this works because x is always below the stride.
// With stride 1952, offset 31296 gives x = 64 and y = 16.
rvcCTemporalSpatialDenoise::block_origin rvcCTemporalSpatialDenoise::origin_of(int32_t b) const {
    const int64_t o = block_pointers()[b].frame[0] - m_apFrameRing[0][0];
    return {static_cast<int32_t>(o % m_i64PadStride), static_cast<int32_t>(o / m_i64PadStride)};
}

void rvcCTemporalSpatialDenoise::SetSlotsForTest(int64_t n) {
    // One less than n, because AdvanceRing adds it back.
    m_i64FrameIdx = n - 1;
    AdvanceRing();
}

void rvcCTemporalSpatialDenoise::AdvanceRing() {
    const int64_t n = ++m_i64FrameIdx;
    m_iSlot = static_cast<int32_t>(n & 3);
    m_iSlotPrev1 = static_cast<int32_t>((n - 1) & 3);
    m_iSlotPrev2 = static_cast<int32_t>((n - 2) & 3);
    // Modulo 4, n + 1 equals n - 3, so this is the oldest frame and the slot the next one
    // overwrites.
    m_iSlotPrev3 = static_cast<int32_t>((n + 1) & 3);
    // The current difference slot cycles 0, 2, 1, and each row lists the current, previous and
    // second previous slot. At n = 4 the row is {2, 0, 1}: frame 3 used slot 0 and frame 2 used
    // slot 1.
    static constexpr int32_t kD[3][3] = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}};
    const int32_t r = static_cast<int32_t>(n % 3);
    m_iDslot = kD[r][0], m_iDslotPrev1 = kD[r][1], m_iDslotPrev2 = kD[r][2];
    m_iSlot3 = 3 * m_iSlot;
    for (int p = 0; p < 3; ++p) {
        m_apCurFrame[p] = m_apFrameRing[m_iSlot][p];
        // SetSlotsForTest can get here before the analysis object exists.
        if (a_) {
            m_apSmallCur[p] = a_->m_aapSmallRing[m_iSlot].plane(p);
            m_apSmallPrev1[p] = a_->m_aapSmallRing[m_iSlotPrev1].plane(p);
            m_apSmallPrev3[p] = a_->m_aapSmallRing[m_iSlotPrev3].plane(p);
        }
    }
}

// Copies row by row because source and destination strides differ; Process must have set
// m_apInPlane and in_stride_ first.
void rvcCTemporalSpatialDenoise::CopyPicture(uint8_t* const dst[3], const int64_t dst_stride[3]) {
    const int32_t w = m_iWidth, h = m_iHeight;
    for (int32_t y = 0; y < h; ++y)
        std::memcpy(dst[0] + y * dst_stride[0], m_apInPlane[0] + y * in_stride_[0], static_cast<size_t>(w));
    if (h < 2) return;
    for (int p = 1; p < 3; ++p)
        for (int32_t y = 0; y < (h >> 1); ++y)
            std::memcpy(dst[p] + y * dst_stride[p], m_apInPlane[p] + y * in_stride_[p], static_cast<size_t>(w >> 1));
}

void rvcCTemporalSpatialDenoise::PadPlane(uint8_t* base, int64_t stride, int32_t width, int32_t height,
                                          int32_t border) {
    // The edge samples repeated sideways, then the edge rows (borders
    // included) up and down.
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = base + y * stride;
        std::memset(row - border, row[0], static_cast<size_t>(border));
        std::memset(row + width, row[width - 1], static_cast<size_t>(border));
    }
    const size_t span = static_cast<size_t>(width + 2 * border);
    // Starting from rows already widened sideways fills the corners with the corner samples.
    for (int32_t y = 1; y <= border; ++y) {
        std::memcpy(base - y * stride - border, base - border, span);
        std::memcpy(base + (height - 1 + y) * stride - border, base + (height - 1) * stride - border, span);
    }
}

void rvcCTemporalSpatialDenoise::Downscale() {
    // The 256 x 144 copy: box-filtered luma, plain chroma, both through the
    // same tables (their first halves span the chroma plane).
    const int64_t ps = m_i64PadStride, cps = ps >> 1;
    for (int32_t i = 0; i < tsd::kSmallH; ++i)
        for (int32_t j = 0; j < tsd::kSmallW; ++j)
            m_apSmallCur[0][i * 260 + j] = m_pBoxLuma[m_piRowTable[i] * ps + m_piColTable[j]];
    // Entry i of the row table is i * h / 144, so its first 72 entries cover the h / 2 chroma
    // rows; the 128 columns work the same way.
    for (int p = 1; p < 3; ++p)
        for (int32_t i = 0; i < 72; ++i)
            for (int32_t j = 0; j < 128; ++j)
                m_apSmallCur[p][i * 130 + j] = m_apCurFrame[p][m_piRowTable[i] * cps + m_piColTable[j]];
}

rvcResult rvcCTemporalSpatialDenoise::Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) {
    if (!acceptable(in, false) || !acceptable(out, true) || in->cropWidth != out->cropWidth ||
        in->cropHeight != out->cropHeight)
        return kBadPicture;
    // Stored before EnsureBuffers because BuildFrameStore takes the strides from these
    // descriptors.
    m_pInDesc = in, m_pOutDesc = out;
    if (const rvcResult rc = EnsureBuffers(in->cropWidth, in->cropHeight); rc != 0) return rc;
    // Must follow EnsureBuffers, which may reset the frame index and move the ring planes.
    AdvanceRing();
    for (int p = 0; p < 3; ++p) {
        const int32_t x = p ? in->cropX >> 1 : in->cropX, y = p ? in->cropY >> 1 : in->cropY;
        in_stride_[p] = in->stride[p];
        m_apInPlane[p] = in->plane[p] + y * in->stride[p] + x;
        const int32_t ox = p ? out->cropX >> 1 : out->cropX, oy = p ? out->cropY >> 1 : out->cropY;
        out_stride_[p] = out->stride[p];
        m_apOutPlane[p] = out->plane[p] + oy * out->stride[p] + ox;
    }
    const int64_t pad_strides[3] = {m_i64PadStride, m_i64PadStride >> 1, m_i64PadStride >> 1};
    CopyPicture(m_apCurFrame, pad_strides);
    PadPlane(m_apCurFrame[0], m_i64PadStride, m_iWidth, m_iHeight, 16);
    PadPlane(m_apCurFrame[1], m_i64PadStride >> 1, m_iWidth >> 1, m_iHeight >> 1, 8);
    PadPlane(m_apCurFrame[2], m_i64PadStride >> 1, m_iWidth >> 1, m_iHeight >> 1, 8);
    // Sizes are rounded up to multiples of 16, so 1080 rows become 1088. The extra samples come
    // from the border, which is why the padding has to be done first.
    m_apfnKernel->box5(m_apCurFrame[0], m_pBoxLuma, m_pBoxColSums, (m_iWidth + 15) & ~15, (m_iHeight + 15) & ~15,
                       m_i64PadStride);
    Downscale();
    EstimateNoise();

    const float* n = m_afNoiseSigma[m_iDslot];
    // The strongest of the three planes counts, with negative values treated as 0.
    const float s = std::max(std::max(std::max(n[0], 0.f), n[1]), n[2]);
    // The looser limit of 1.5 needs both sides above 1920: 3840 x 2160 qualifies, 2560 x 1440 does
    // not.
    const bool low = s <= 0.5f || (m_iWidth > 1920 && m_iHeight > 1920 && s <= 1.5f);
    if (low) {
        ++m_iLowNoiseRun, m_iHighNoiseRun = 0;
        // Switching takes 32 frames in a row either way, and between the two the last state holds.
        // One noisy frame restarts the low run but does not end pass-through.
        if (m_iLowNoiseRun >= 32) m_bPassThrough = 1;
    } else {
        ++m_iHighNoiseRun, m_iLowNoiseRun = 0;
        if (m_iHighNoiseRun >= 32) m_bPassThrough = 0;
    }

    rvcResult rc = 0;
    // The ring and the noise estimate are kept up during pass-through, so these stages find recent
    // frames when they resume.
    if (!m_bPassThrough) {
        if (m_i64FrameIdx >= 1) DecideTemporal();
        // Index 3 is the first at which all four ring slots hold frames of this size.
        if (m_i64FrameIdx >= 3) {
            rc = BuildMotionMap();
            // A failed map ends the frame before WriteOutput; a code that is not a failure is
            // handed back after the output is written.
            if (ns_util::rvcFailed(rc)) return rc;
        }
    }
    WriteOutput();
    return rc;
}

}  // namespace ns_vpp
