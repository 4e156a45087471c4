// Working geometry, size-dependent buffers and lookup tables of background
// extraction.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_codes.h"

#include <cstring>
#include <new>

namespace ns_vpp {

using namespace bgx;

namespace {

using Buffer = std::unique_ptr<uint8_t, ns_util::rvcAlignedDeleter>;

// Replaces what b owns and reports false when the allocator gave null, so calls can be chained
// with &&. The byte count is 64-bit because the callers multiply frame dimensions.
bool alloc(Buffer& b, int64_t bytes, uint32_t site) {
    b.reset(static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(static_cast<size_t>(bytes), ns_util::rvcTag(site))));
    return b != nullptr;
}

}  // namespace

// All or nothing: if one table is missing the others are released too, so a later attempt starts
// from empty pointers. These tables do not depend on the frame size and survive FreeFrameBuffers.
rvcResult rvcCBackgroundExtraction::AllocTables() {
    m_pSqrt8.reset(new (std::nothrow) uint8_t[kSqrt8Entries]);
    m_pSqrt16.reset(new (std::nothrow) uint16_t[kSqrt16Entries]);
    m_pKeyShapeTable.reset(new (std::nothrow) uint32_t[361 * 181]());
    // Four stripes of products come first, then four stripes of sums. LocalGuidedAlpha computes
    // the same offsets, so the two layouts must change together.
    m_pGuideTab.reset(new (std::nothrow) uint8_t[4 * (kGuideProductBytes + kGuideSumBytes)]());
    if (!m_pSqrt8 || !m_pSqrt16 || !m_pKeyShapeTable || !m_pGuideTab) {
        FreeTables();
        return kNoTables;
    }
    BuildSqrtTables();
    return 0;
}

void rvcCBackgroundExtraction::BuildSqrtTables() {
    BuildSqrt8(m_pSqrt8.get());
    BuildSqrt16(m_pSqrt16.get());
}

void rvcCBackgroundExtraction::FreeTables() {
    m_pSqrt8.reset();
    m_pSqrt16.reset();
    m_pKeyShapeTable.reset();
    m_pGuideTab.reset();
}

// The raw pointers cleared below point into the buffers released here, so both have to go in the
// same call. Calling it on an empty object does no harm, and AllocFrameBuffers relies on that.
void rvcCBackgroundExtraction::FreeFrameBuffers() {
    for (Buffer* b : {&m_pBlkMap1, &m_pBlkMap2,  &m_pWorkBuf, &m_pMaskBuf, &m_pMaskBuf2, &m_pRgbWork3,  &m_pQHist,
                      &m_pQHistA,  &cl_aux_buf_, &bg_buf_,    &m_pQExtra,  &m_pHalf,     &m_pFullExtra, &m_pQBuf,
                      &m_pBBuf,    &m_pB16Buf,   &m_pB32Buf,  &m_pB32Buf2, &m_pColBuf16, &m_pColBuf32})
        b->reset();
    m_pBlocks.reset();
    m_pMask = m_pMask2 = m_pQExtraO = nullptr;
    m_pQR = m_pQG = m_pQB = m_pQ3 = m_pQ4 = m_pQ5 = nullptr;
    m_pBR = m_pBG = m_pBB = m_pB3 = nullptr;
    for (auto& p : m_pQRgbSlot) p = nullptr;
    for (auto& p : m_pQMonoSlot) p = nullptr;
    m_workPic = m_bgPic = m_clAuxPic = m_maskPic = rvcVppPicDesc{};
    // The background pointer goes back to the object's own descriptor, which has just been
    // emptied, so it is never null after this call.
    m_pBgPic = &m_bgPic;
}

// Expects w and h already rounded to multiples of 16. The old buffers are released before the new
// ones are requested, so two sizes are never held at once and a failure leaves none of either.
rvcResult rvcCBackgroundExtraction::AllocFrameBuffers(int32_t w, int32_t h) {
    FreeFrameBuffers();
    const int64_t W = w, H = h, C = W / 16, R = H / 16, C16 = (C + 15) & ~int64_t{15};
    // Q is a quarter-resolution plane with 2 border samples on every side, B a block-resolution
    // plane with 8, and mask a full plane with 16 columns left and right and 4 rows above and
    // below. For 1920 x 1088: C = 120, R = 68, C16 = 128, Q = 484 * 276 = 133584, B = 144 * 84 =
    // 12096.
    const int64_t Q = (W / 4 + 4) * (H / 4 + 4), B = (C16 + 16) * (R + 16), mask = (W + 32) * (H + 8);
    // A one-shot switch: it sends this call down the failure path and is cleared at once, so the
    // next call allocates normally.
    bool ok = !fail_next_alloc_;
    fail_next_alloc_ = false;
    if (ok) m_pBlocks.reset(new (std::nothrow) rvcBgxBlock[static_cast<size_t>(C * R)]);
    // The first failure stops the chain. Multipliers count planes times element size: 12 * Q is
    // four history slots of three colours, 9 * B * 2 nine 16-bit product planes, R * C16 * 52
    // thirteen 32-bit sum planes, and R * C16 * 16 four float coefficient planes. The column
    // buffers hold four stripes of C16 + 16 entries, enough for the C16 + 14 column sums of radius
    // 7.
    ok = ok && m_pBlocks && alloc(m_pBlkMap1, C * R, 0xf86d) && alloc(m_pBlkMap2, C * R, 0xf86d) &&
         alloc(m_pWorkBuf, 3 * W * H, 0xf86d) && alloc(m_pMaskBuf, mask, 0xf86d) && alloc(m_pMaskBuf2, mask, 0xf86d) &&
         alloc(m_pRgbWork3, 3 * W * H, 0xf86d) && alloc(m_pQHist, 12 * Q, 0xf86d) && alloc(m_pQHistA, 4 * Q, 0xf86d) &&
         alloc(cl_aux_buf_, 3 * W * H, 0xf86d) && alloc(bg_buf_, W * H * 3 / 2, 0xf86d) &&
         alloc(m_pQExtra, Q, 0xf86d) && alloc(m_pHalf, W * H / 4, 0xf86d) && alloc(m_pFullExtra, W * H, 0xf86d) &&
         alloc(m_pQBuf, 6 * Q, 0xf86d) && alloc(m_pBBuf, 4 * B, 0xf86d) && alloc(m_pB16Buf, 9 * B * 2, 0xf86d) &&
         alloc(m_pB32Buf, R * C16 * 52, 0xf86d) && alloc(m_pB32Buf2, R * C16 * 16, 0xf86d) &&
         alloc(m_pColBuf16, (C16 + 16) * 8, 0xf86d) && alloc(m_pColBuf32, (C16 + 16) * 16, 0xf86d);
    if (!ok) {
        FreeFrameBuffers();
        return kNoFrameBuffers;
    }
    ++frame_allocations_;
    std::memset(cl_aux_buf_.get() + 2 * W * H, 255, static_cast<size_t>(W * H));
    std::memset(bg_buf_.get(), 29, static_cast<size_t>(W * H));
    std::memset(bg_buf_.get() + W * H, 255, static_cast<size_t>(W * H / 4));
    std::memset(bg_buf_.get() + W * H * 5 / 4, 107, static_cast<size_t>(W * H / 4));

    // Offsets of sample (0, 0) behind the border. With W = 1920, qs is 484 and q_at is 2 * 484 + 2
    // = 970, so reading two rows up and two samples left still lands on the plane's first byte.
    const int64_t qs = W / 4 + 4, q_at = 2 * qs + 2, bs = C16 + 16, b_at = 8 * bs + 8;
    m_pMask = m_pMaskBuf.get() + 4 * (W + 32) + 16;
    m_pMask2 = m_pMaskBuf2.get() + 4 * (W + 32) + 16;
    for (int k = 0; k < 6; ++k) QPlane(k) = m_pQBuf.get() + k * Q + q_at;
    for (int k = 0; k < 4; ++k) BPlane(k) = m_pBBuf.get() + k * B + b_at;
    // Slot 0 has no storage of its own: it is the working planes 0 to 2 and 4. Slots 1 to 4 lie in
    // the history buffers, with the same border offset and the same distance Q between colours.
    m_pQRgbSlot[0] = QPlane(0);
    m_pQMonoSlot[0] = QPlane(4);
    for (int k = 1; k < 5; ++k) {
        m_pQRgbSlot[k] = m_pQHist.get() + (k - 1) * 3 * Q + q_at;
        m_pQMonoSlot[k] = m_pQHistA.get() + (k - 1) * Q + q_at;
    }
    m_pQExtraO = m_pQExtra.get() + q_at;
    return 0;
}

// Nothing of the old size is left after a failed allocation, so every
// geometry field goes back to 0 and the next frame allocates again.
void rvcCBackgroundExtraction::ClearGeometry() {
    m_iFrameWidth = m_iFrameHeight = m_iAlignedWidth = m_iAlignedHeight = 0;
    m_iStride = m_iPlaneSize = m_iBlkCols = m_iBlkRows = m_iMaskStride = 0;
    m_iQWidth = m_iQHeight = m_iQStride = m_iQRows = m_iQPlaneSize = 0;
    m_iBlkColsPad = m_iBStride = m_iBRows = m_iBPlaneSize = 0;
    m_iQPixels = m_iBlkPixels = 0;
}

// Tables come first, then the size check, then the buffers. A refused size returns before any
// geometry is touched, so the previous size stays usable; a failed allocation clears it.
rvcResult rvcCBackgroundExtraction::SetSize(int32_t a, int32_t b) {
    if (!m_bTablesReady) {
        const rvcResult r = AllocTables();
        if (ns_util::rvcFailed(r)) return r;
        m_bTablesReady = 1;
    }
    // Rounds up to whole 16 x 16 blocks: 1080 becomes 1088 and 1920 stays. Sizes that round to the
    // same values reuse the buffers and blocks.
    const int32_t w = (a + 15) & ~15, h = (b + 15) & ~15;
    // Region growing keeps block indices in 16 bits and run rows and columns
    // in 10: larger frames are refused.
    if (int64_t{w / 16} * (h / 16) >= 65536 || w / 16 >= 1024 || h / 16 >= 1024) return kFrameTooLarge;
    const bool changed = w != m_iAlignedWidth || h != m_iAlignedHeight;
    if (changed) {
        const rvcResult r = AllocFrameBuffers(w, h);
        if (ns_util::rvcFailed(r)) {
            // Nothing of the old size is left, so the next frame must
            // allocate again whatever its size.
            ClearGeometry();
            return r;
        }
    }
    m_iFrameWidth = a;
    m_iFrameHeight = b;
    if (changed) {
        const int32_t C = w / 16, R = h / 16, C16 = (C + 15) & ~15;
        m_iAlignedWidth = w;
        m_iAlignedHeight = h;
        m_iStride = w;
        m_iPlaneSize = w * h;
        m_iBlkCols = C;
        m_iBlkRows = R;
        m_iMaskStride = w + 32;
        m_iQWidth = w / 4;
        m_iQHeight = h / 4;
        m_iQPixels = int64_t{w / 4} * (h / 4);
        m_iQStride = w / 4 + 4;
        m_iQRows = h / 4 + 4;
        m_iQPlaneSize = m_iQStride * m_iQRows;
        m_iBlkColsPad = C16;
        m_iBlkPixels = int64_t{R} * C16;
        m_iBStride = C16 + 16;
        m_iBRows = R + 16;
        m_iBPlaneSize = m_iBStride * m_iBRows;
        // The history slots were just reallocated, so counts and positions from the old size no
        // longer describe anything in them.
        m_iHistCount = m_iRgbSlot = m_iHistSlot = 0;

        m_bgPic = rvcVppPicDesc{};
        m_bgPic.format = ns_util::VIDEOFMT_I420;
        m_bgPic.width = w;
        m_bgPic.height = h;
        m_bgPic.plane[0] = bg_buf_.get();
        m_bgPic.plane[1] = bg_buf_.get() + int64_t{w} * h;
        m_bgPic.plane[2] = bg_buf_.get() + int64_t{w} * h * 5 / 4;
        m_bgPic.planeSize[0] = w * h;
        m_bgPic.planeSize[1] = m_bgPic.planeSize[2] = w * h / 4;
        m_bgPic.stride[0] = w;
        m_bgPic.stride[1] = m_bgPic.stride[2] = w / 2;
        m_bgPic.cropWidth = a;
        m_bgPic.cropHeight = b;
        m_pBgPic = &m_bgPic;

        m_clAuxPic = rvcVppPicDesc{};
        m_clAuxPic.format = ns_util::VIDEOFMT_RGB_PLANAR;
        m_clAuxPic.width = w;
        m_clAuxPic.height = h;
        for (int k = 0; k < 3; ++k) {
            m_clAuxPic.plane[k] = cl_aux_buf_.get() + int64_t{k} * w * h;
            m_clAuxPic.planeSize[k] = w * h;
            m_clAuxPic.stride[k] = w;
        }
        m_clAuxPic.cropWidth = a;
        m_clAuxPic.cropHeight = b;

        // Has to follow the geometry fields and m_bgPic above, because the block pointers are
        // computed from both.
        InitBlocks();
        values_list_.reserve(static_cast<size_t>(C) * R / 2);
        m_texBlocks.reserve(static_cast<size_t>(C) * R / 2);
        m_spillBlocks.reserve(256);
        // Room for a quarter of the block rows plus one: with 68 rows and 120 columns, 18 * 120 =
        // 2160 entries.
        for (auto& l : m_stripeLists) l.reserve(static_cast<size_t>(R / 4 + 1) * C);

        m_maskPic = rvcVppPicDesc{};
        m_maskPic.format = 0xd00;
        // The plane starts at the sample behind the border, so the stride has to include the 32
        // border columns.
        m_maskPic.plane[0] = m_pMask2;
        m_maskPic.stride[0] = w + 32;
        m_maskPic.width = w;
        m_maskPic.height = h;

        m_workPic = rvcVppPicDesc{};
        m_workPic.format = ns_util::VIDEOFMT_RGB_PLANAR;
        m_workPic.width = w;
        m_workPic.height = h;
        for (int k = 0; k < 3; ++k) {
            m_workPic.plane[k] = m_pWorkBuf.get() + int64_t{k} * w * h;
            m_workPic.planeSize[k] = w * h;
            m_workPic.stride[k] = w;
        }
        m_bBgDirty = 1;
    }
    // Outside the branch because the visible size can change while the aligned one does not, as
    // from 1080 to 1084 rows.
    m_workPic.cropWidth = m_maskPic.cropWidth = a;
    m_workPic.cropHeight = m_maskPic.cropHeight = b;
    return 0;
}

// Resolves every address a block needs once per size. The pointers hold until the buffers are
// released, so this must run again after each reallocation.
void rvcCBackgroundExtraction::InitBlocks() {
    const int32_t C = m_iBlkCols, R = m_iBlkRows;
    const int64_t W = m_iAlignedWidth, qs = m_iQStride, Q = m_iQPlaneSize, ms = m_iMaskStride;
    for (int32_t r = 0; r < R; ++r)
        for (int32_t c = 0; c < C; ++c) {
            rvcBgxBlock& k = m_pBlocks[static_cast<size_t>(r) * C + c];
            k = rvcBgxBlock{};
            k.m_i16Col = static_cast<int16_t>(c);
            k.m_i16Row = static_cast<int16_t>(r);
            k.m_pRawMask = m_pMask + 16 * r * ms + 16 * c;
            k.m_pOutMask = m_pMask2 + 16 * r * ms + 16 * c;
            k.m_pBgY = m_bgPic.plane[0] + 16 * r * W + 16 * c;
            k.m_pBgU = m_bgPic.plane[1] + 8 * r * (W / 2) + 8 * c;
            k.m_pBgV = m_bgPic.plane[2] + 8 * r * (W / 2) + 8 * c;
            // A 16 x 16 block covers 4 x 4 quarter-resolution samples. Block column 3, row 2 with
            // a stride of 484 starts at 8 * 484 + 12 = 3884.
            const int64_t q_at = 4 * r * qs + 4 * c;
            k.m_pGuidedAlpha = QPlane(5) + q_at;
            k.m_pGuidedFull = m_pFullExtra.get() + 16 * r * W + 16 * c;
            k.m_u8PrevState = kStateUndecided;
            k.m_pSpillWeight = m_pQExtraO + q_at;
            k.m_pSpillHalf = m_pHalf.get() + 8 * r * (W / 2) + 8 * c;
            k.m_pCoarseAlpha = QPlane(3) + q_at;
            for (int s = 0; s < 5; ++s) {
                for (int ch = 0; ch < 3; ++ch) k.m_pHist[s][ch] = m_pQRgbSlot[s] + ch * Q + q_at;
                k.m_pHist[s][3] = m_pQMonoSlot[s] + q_at;
            }
            rvcBgxBlock* self = &k;
            auto at = [&](int32_t cc, int32_t rr) { return &m_pBlocks[static_cast<size_t>(rr) * C + cc]; };
            const bool l = c > 0, rt = c + 1 < C, t = r > 0, bt = r + 1 < R;
            // At the frame edge a block is its own neighbour, so code that walks the sides, such
            // as CollectSpillBlocks, needs no null test.
            k.m_pLeft = l ? at(c - 1, r) : self;
            k.m_pRight = rt ? at(c + 1, r) : self;
            k.m_pTop = t ? at(c, r - 1) : self;
            k.m_pBottom = bt ? at(c, r + 1) : self;
            // Only the missing direction is replaced.
            k.m_pTopLeft = at(l ? c - 1 : c, t ? r - 1 : r);
            k.m_pTopRight = at(rt ? c + 1 : c, t ? r - 1 : r);
            k.m_pBottomLeft = at(l ? c - 1 : c, bt ? r + 1 : r);
            k.m_pBottomRight = at(rt ? c + 1 : c, bt ? r + 1 : r);
        }
}

}  // namespace ns_vpp
