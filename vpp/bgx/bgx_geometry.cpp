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

bool alloc(Buffer& b, int64_t bytes, uint32_t site) {
    b.reset(static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(static_cast<size_t>(bytes), ns_util::rvcTag(site))));
    return b != nullptr;
}

}  // namespace

rvcResult rvcCBackgroundExtraction::AllocTables() {
    sqrt8_.reset(new (std::nothrow) uint8_t[kSqrt8Entries]);
    sqrt16_.reset(new (std::nothrow) uint16_t[kSqrt16Entries]);
    key_shape_.reset(new (std::nothrow) uint32_t[361 * 181]());
    if (!sqrt8_ || !sqrt16_ || !key_shape_) {
        FreeTables();
        return kNoTables;
    }
    BuildSqrtTables();
    return 0;
}

void rvcCBackgroundExtraction::BuildSqrtTables() {
    BuildSqrt8(sqrt8_.get());
    BuildSqrt16(sqrt16_.get());
}

void rvcCBackgroundExtraction::FreeTables() {
    sqrt8_.reset();
    sqrt16_.reset();
    key_shape_.reset();
}

void rvcCBackgroundExtraction::FreeFrameBuffers() {
    for (Buffer* b : {&blk_map1_, &blk_map2_, &work_buf_, &mask_buf_, &mask_buf2_, &rgb_work3_, &q_hist_, &q_hist_a_,
                      &cl_aux_buf_, &bg_buf_, &q_extra_, &half_, &full_extra_, &q_buf_, &b_buf_, &b16_buf_,
                      &b32_buf_, &b32_buf2_, &col_buf16_, &col_buf32_})
        b->reset();
    blocks_.reset();
    mask_ = mask2_ = q_extra_origin_ = nullptr;
    for (auto& p : q_origin_) p = nullptr;
    for (auto& p : b_origin_) p = nullptr;
    for (auto& p : q_rgb_slot_) p = nullptr;
    for (auto& p : q_mono_slot_) p = nullptr;
    work_pic_ = bg_pic_ = cl_aux_pic_ = mask_pic_ = rvcVppPicDesc{};
    bg_pic_ptr_ = &bg_pic_;
}

rvcResult rvcCBackgroundExtraction::AllocFrameBuffers(int32_t w, int32_t h) {
    FreeFrameBuffers();
    const int64_t W = w, H = h, C = W / 16, R = H / 16, C16 = (C + 15) & ~int64_t{15};
    const int64_t Q = (W / 4 + 4) * (H / 4 + 4), B = (C16 + 16) * (R + 16), mask = (W + 32) * (H + 8);
    bool ok = !fail_next_alloc_;
    fail_next_alloc_ = false;
    if (ok) blocks_.reset(new (std::nothrow) rvcBgxBlock[static_cast<size_t>(C * R)]);
    ok = ok && blocks_ && alloc(blk_map1_, C * R, 0xf86d) && alloc(blk_map2_, C * R, 0xf86d) &&
         alloc(work_buf_, 3 * W * H, 0xf86d) && alloc(mask_buf_, mask, 0xf86d) && alloc(mask_buf2_, mask, 0xf86d) &&
         alloc(rgb_work3_, 3 * W * H, 0xf86d) && alloc(q_hist_, 12 * Q, 0xf86d) && alloc(q_hist_a_, 4 * Q, 0xf86d) &&
         alloc(cl_aux_buf_, 3 * W * H, 0xf86d) && alloc(bg_buf_, W * H * 3 / 2, 0xf86d) &&
         alloc(q_extra_, Q, 0xf86d) && alloc(half_, W * H / 4, 0xf86d) && alloc(full_extra_, W * H, 0xf86d) &&
         alloc(q_buf_, 6 * Q, 0xf86d) && alloc(b_buf_, 4 * B, 0xf86d) && alloc(b16_buf_, 9 * B * 2, 0xf86d) &&
         alloc(b32_buf_, R * C16 * 52, 0xf86d) && alloc(b32_buf2_, R * C16 * 16, 0xf86d) &&
         alloc(col_buf16_, (C16 + 16) * 8, 0xf86d) && alloc(col_buf32_, (C16 + 16) * 16, 0xf86d);
    if (!ok) {
        FreeFrameBuffers();
        return kNoFrameBuffers;
    }
    ++frame_allocations_;
    std::memset(cl_aux_buf_.get() + 2 * W * H, 255, static_cast<size_t>(W * H));
    std::memset(bg_buf_.get(), 29, static_cast<size_t>(W * H));
    std::memset(bg_buf_.get() + W * H, 255, static_cast<size_t>(W * H / 4));
    std::memset(bg_buf_.get() + W * H * 5 / 4, 107, static_cast<size_t>(W * H / 4));

    const int64_t qs = W / 4 + 4, q_at = 2 * qs + 2, bs = C16 + 16, b_at = 8 * bs + 8;
    mask_ = mask_buf_.get() + 4 * (W + 32) + 16;
    mask2_ = mask_buf2_.get() + 4 * (W + 32) + 16;
    for (int k = 0; k < 6; ++k) q_origin_[k] = q_buf_.get() + k * Q + q_at;
    for (int k = 0; k < 4; ++k) b_origin_[k] = b_buf_.get() + k * B + b_at;
    q_rgb_slot_[0] = q_origin_[0];
    q_mono_slot_[0] = q_origin_[4];
    for (int k = 1; k < 5; ++k) {
        q_rgb_slot_[k] = q_hist_.get() + (k - 1) * 3 * Q + q_at;
        q_mono_slot_[k] = q_hist_a_.get() + (k - 1) * Q + q_at;
    }
    q_extra_origin_ = q_extra_.get() + q_at;
    return 0;
}

rvcResult rvcCBackgroundExtraction::SetSize(int32_t a, int32_t b) {
    if (!tables_ready_) {
        const rvcResult r = AllocTables();
        if (ns_util::rvcFailed(r)) return r;
        tables_ready_ = 1;
    }
    const int32_t w = (a + 15) & ~15, h = (b + 15) & ~15;
    // Region growing keeps block indices in 16 bits and run rows and columns
    // in 10: larger frames are refused.
    if (int64_t{w / 16} * (h / 16) >= 65536 || w / 16 >= 1024 || h / 16 >= 1024) return kFrameTooLarge;
    const bool changed = w != aligned_w_ || h != aligned_h_;
    if (changed) {
        const rvcResult r = AllocFrameBuffers(w, h);
        if (ns_util::rvcFailed(r)) {
            // Nothing of the old size is left, so the next frame must
            // allocate again whatever its size.
            aligned_w_ = aligned_h_ = 0;
            geo_ = Geometry{};
            return r;
        }
    }
    geo_.a = a;
    geo_.b = b;
    if (changed) {
        aligned_w_ = w;
        aligned_h_ = h;
        const int32_t C = w / 16, R = h / 16, C16 = (C + 15) & ~15;
        geo_.w = w;
        geo_.h = h;
        geo_.c = C;
        geo_.r = R;
        geo_.c16 = C16;
        geo_.qs = w / 4 + 4;
        geo_.q = geo_.qs * (h / 4 + 4);
        geo_.bs = C16 + 16;
        geo_.bplane = geo_.bs * (R + 16);
        geo_.mask_stride = w + 32;
        hist_count_ = rgb_slot_ = hist_slot_ = 0;

        bg_pic_ = rvcVppPicDesc{};
        bg_pic_.format = ns_util::VIDEOFMT_I420;
        bg_pic_.width = w;
        bg_pic_.height = h;
        bg_pic_.plane[0] = bg_buf_.get();
        bg_pic_.plane[1] = bg_buf_.get() + int64_t{w} * h;
        bg_pic_.plane[2] = bg_buf_.get() + int64_t{w} * h * 5 / 4;
        bg_pic_.planeSize[0] = w * h;
        bg_pic_.planeSize[1] = bg_pic_.planeSize[2] = w * h / 4;
        bg_pic_.stride[0] = w;
        bg_pic_.stride[1] = bg_pic_.stride[2] = w / 2;
        bg_pic_.cropWidth = a;
        bg_pic_.cropHeight = b;
        bg_pic_ptr_ = &bg_pic_;

        cl_aux_pic_ = rvcVppPicDesc{};
        cl_aux_pic_.format = ns_util::VIDEOFMT_RGB_PLANAR;
        cl_aux_pic_.width = w;
        cl_aux_pic_.height = h;
        for (int k = 0; k < 3; ++k) {
            cl_aux_pic_.plane[k] = cl_aux_buf_.get() + int64_t{k} * w * h;
            cl_aux_pic_.planeSize[k] = w * h;
            cl_aux_pic_.stride[k] = w;
        }
        cl_aux_pic_.cropWidth = a;
        cl_aux_pic_.cropHeight = b;

        InitBlocks();
        values_list_.reserve(static_cast<size_t>(C) * R / 2);
        tex_blocks_.reserve(static_cast<size_t>(C) * R / 2);
        for (auto& l : stripe_lists_) l.reserve(static_cast<size_t>(R / 4 + 1) * C);

        mask_pic_ = rvcVppPicDesc{};
        mask_pic_.format = 0xd00;
        mask_pic_.plane[0] = mask2_;
        mask_pic_.stride[0] = w + 32;
        mask_pic_.width = w;
        mask_pic_.height = h;

        work_pic_ = rvcVppPicDesc{};
        work_pic_.format = ns_util::VIDEOFMT_RGB_PLANAR;
        work_pic_.width = w;
        work_pic_.height = h;
        for (int k = 0; k < 3; ++k) {
            work_pic_.plane[k] = work_buf_.get() + int64_t{k} * w * h;
            work_pic_.planeSize[k] = w * h;
            work_pic_.stride[k] = w;
        }
        bg_dirty_ = 1;
    }
    work_pic_.cropWidth = mask_pic_.cropWidth = a;
    work_pic_.cropHeight = mask_pic_.cropHeight = b;
    return 0;
}

void rvcCBackgroundExtraction::InitBlocks() {
    const int32_t C = geo_.c, R = geo_.r;
    const int64_t W = geo_.w, qs = geo_.qs, Q = geo_.q, ms = geo_.mask_stride;
    for (int32_t r = 0; r < R; ++r)
        for (int32_t c = 0; c < C; ++c) {
            rvcBgxBlock& k = blocks_[static_cast<size_t>(r) * C + c];
            k = rvcBgxBlock{};
            k.col = static_cast<int16_t>(c);
            k.row = static_cast<int16_t>(r);
            k.raw_mask = mask_ + 16 * r * ms + 16 * c;
            k.out_mask = mask2_ + 16 * r * ms + 16 * c;
            k.bg[0] = bg_pic_.plane[0] + 16 * r * W + 16 * c;
            k.bg[1] = bg_pic_.plane[1] + 8 * r * (W / 2) + 8 * c;
            k.bg[2] = bg_pic_.plane[2] + 8 * r * (W / 2) + 8 * c;
            const int64_t q_at = 4 * r * qs + 4 * c;
            k.guided_alpha = q_origin_[5] + q_at;
            k.guided_full = full_extra_.get() + 16 * r * W + 16 * c;
            k.prev_state = kStateUndecided;
            k.spill_weight = q_extra_origin_ + q_at;
            k.spill_half = half_.get() + 8 * r * (W / 2) + 8 * c;
            k.coarse_alpha = q_origin_[3] + q_at;
            for (int s = 0; s < 5; ++s) {
                for (int ch = 0; ch < 3; ++ch) k.hist[ch][s] = q_rgb_slot_[s] + ch * Q + q_at;
                k.hist[3][s] = q_mono_slot_[s] + q_at;
            }
            rvcBgxBlock* self = &k;
            auto at = [&](int32_t cc, int32_t rr) { return &blocks_[static_cast<size_t>(rr) * C + cc]; };
            const bool l = c > 0, rt = c + 1 < C, t = r > 0, bt = r + 1 < R;
            k.left = l ? at(c - 1, r) : self;
            k.right = rt ? at(c + 1, r) : self;
            k.top = t ? at(c, r - 1) : self;
            k.bottom = bt ? at(c, r + 1) : self;
            // Only the missing direction is replaced.
            k.top_left = at(l ? c - 1 : c, t ? r - 1 : r);
            k.top_right = at(rt ? c + 1 : c, t ? r - 1 : r);
            k.bottom_left = at(l ? c - 1 : c, bt ? r + 1 : r);
            k.bottom_right = at(rt ? c + 1 : c, bt ? r + 1 : r);
        }
}

}  // namespace ns_vpp
