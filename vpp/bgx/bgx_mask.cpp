// The mask stage that ends every frame: region labels become block states,
// undecided blocks get per-sample alphas from the colour classifiers (the
// key shape table or the natural colour band), refined by the colour-guided
// filters and steadied over the last frames; the full-resolution mask is
// upsampled from them, the output is composed and the frame history moves
// on. Classification, refinement, the temporal check and composition run in
// stripes of block rows when the frame is large enough.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_border.h"
#include "vpp/bgx/bgx_codes.h"

#include <algorithm>
#include <cstring>

namespace ns_vpp {

using namespace bgx;

namespace {

// Sharpens the upsampled alpha: an S-shape around 128.
constexpr uint8_t kMaskCurve[256] = {
    0,   0,   0,   0,   0,   0,   0,   0,   1,   1,   1,   1,   1,   1,   2,   2,   2,   2,   3,   3,   3,   3,
    4,   4,   5,   5,   5,   6,   6,   7,   7,   8,   8,   9,   9,   10,  10,  11,  11,  12,  13,  13,  14,  15,
    15,  16,  17,  17,  18,  19,  20,  20,  21,  22,  23,  24,  25,  26,  26,  27,  28,  29,  30,  31,  32,  33,
    34,  35,  36,  37,  39,  40,  41,  42,  43,  44,  45,  47,  48,  49,  50,  52,  53,  54,  56,  57,  58,  60,
    61,  62,  64,  65,  67,  68,  70,  71,  73,  74,  76,  77,  79,  80,  82,  84,  85,  87,  88,  90,  92,  94,
    95,  97,  99,  101, 102, 104, 106, 108, 110, 112, 113, 115, 117, 119, 121, 123, 125, 127, 128, 130, 132, 134,
    136, 138, 140, 142, 143, 145, 147, 149, 151, 153, 154, 156, 158, 160, 161, 163, 165, 167, 168, 170, 171, 173,
    175, 176, 178, 179, 181, 182, 184, 185, 187, 188, 190, 191, 193, 194, 195, 197, 198, 199, 201, 202, 203, 205,
    206, 207, 208, 210, 211, 212, 213, 214, 215, 216, 218, 219, 220, 221, 222, 223, 224, 225, 226, 227, 228, 229,
    229, 230, 231, 232, 233, 234, 235, 235, 236, 237, 238, 238, 239, 240, 240, 241, 242, 242, 243, 244, 244, 245,
    245, 246, 246, 247, 247, 248, 248, 249, 249, 250, 250, 250, 251, 251, 252, 252, 252, 252, 253, 253, 253, 253,
    254, 254, 254, 254, 254, 254, 255, 255, 255, 255, 255, 255, 255, 255};

}  // namespace

uint32_t rvcCBackgroundExtraction::ClassifyWord(const uint8_t* a, int64_t stride) {
    return kernels::bgx::block_word(a, stride);
}

void rvcCBackgroundExtraction::DecodeWord(rvcBgxBlock& k, uint32_t word) {
    k.state = static_cast<uint8_t>((word >> 8) & 3);
    k.edge[0] = static_cast<uint8_t>((word >> 6) & 3);
    k.edge[1] = static_cast<uint8_t>((word >> 4) & 3);
    k.edge[2] = static_cast<uint8_t>((word >> 2) & 3);
    k.edge[3] = static_cast<uint8_t>(word & 3);
    k.mostly_bg = word > 0xcffff ? 1 : 0;
}

// Slot 7: the key shape table around the key colour.
uint32_t rvcCBackgroundExtraction::ClassifyKeyBlock(rvcBgxBlock& k) {
    return kernels_.key_mask(k.quart[0], k.quart[1], k.quart[2], geo_.qs, avr_pure_bg_rgb_, key_shape_.get(),
                             k.coarse_alpha, geo_.qs);
}

// Slot 8: the natural colour band around the background colour.
uint32_t rvcCBackgroundExtraction::ClassifyNaturalBlock(rvcBgxBlock& k) {
    const uint8_t* c = avr_pure_bg_rgb_;
    return kernels_.band_mask(k.quart[0], k.quart[1], k.quart[2], geo_.qs, k.coarse_alpha, geo_.qs, c[0], c[1], c[2],
                              sqrt8_.get(), nat_band_[0], nat_band_[1], nat_band_[2], nat_band_[3], nat_band_[4],
                              nat_band_[5]);
}

uint32_t rvcCBackgroundExtraction::ClassifyBlock(rvcBgxBlock& k) {
    return key_pipeline_ ? ClassifyKeyBlock(k) : ClassifyNaturalBlock(k);
}

int32_t rvcCBackgroundExtraction::BlockLabel(const rvcBgxBlock& k) const {
    return k.region < regions_.size() ? regions_[k.region]->label : kLabelFlat;
}

void rvcCBackgroundExtraction::SetUpClassifiers() {
    const uint8_t* k = avr_pure_bg_rgb_;
    if (key_pipeline_) {
        screen_steady_ = 1;
        const int32_t light = pure_bg_light_;
        const int32_t dr = k[0] - light, dg = k[1] - light, db = k[2] - light;
        key_vec_[0] = dr;
        key_vec_[1] = dg;
        key_vec_[2] = db;
        key_vec_[3] = sqrt16_[dr * dr + dg * dg + db * db] + 1;
        spill_ycc_[0] = (77 * dr + 150 * dg + 29 * db + 128) >> 9;
        spill_ycc_[1] = ((db + 1) * 128 - 85 * dg - 43 * dr) >> 9;
        spill_ycc_[2] = ((dr + 1) * 128 - 107 * dg - 21 * db) >> 9;
        return;
    }
    screen_steady_ = 0;
    const int32_t cr = static_cast<int16_t>((2 * k[0] - k[1] - k[2] + 2) >> 2);
    const int32_t cg = static_cast<int16_t>((2 * k[1] - k[0] - k[2] + 2) >> 2);
    const int32_t cb = static_cast<int16_t>((2 * k[2] - k[0] - k[1] + 2) >> 2);
    const int32_t n = sqrt16_[std::min(cr * cr + cg * cg + cb * cb, 65535)];
    nat_band_[0] = static_cast<int16_t>(luma_low_avg_);
    nat_band_[1] = static_cast<int16_t>(luma_high_avg_);
    nat_band_[2] = static_cast<int16_t>(chroma_tol_avg_);
    nat_band_[3] = static_cast<int16_t>(chroma_tol_avg_ + std::clamp(n, 8, 12));
    nat_band_[4] = static_cast<int16_t>(luma_low_avg_ - 24);
    nat_band_[5] = static_cast<int16_t>(luma_high_avg_ + 24);
}

void rvcCBackgroundExtraction::ClassifyBlocks(int32_t row_start, int32_t row_end, std::vector<rvcBgxBlock*>* list,
                                              int32_t* count) {
    list->clear();
    int32_t n = 0;
    for (int32_t i = row_start * geo_.c; i < row_end * geo_.c; ++i) {
        rvcBgxBlock& k = blocks_[i];
        const int32_t L = BlockLabel(k), l_left = BlockLabel(*k.left), l_top = BlockLabel(*k.top);
        k.region_class = static_cast<uint8_t>(std::min(L, 2));
        k.settled = (L < 2 && L == l_left && L == l_top) ? 1 : 0;
        if (k.settled) {
            k.state = static_cast<uint8_t>(L);
            k.mostly_bg = 1 - L;
            if (L != k.prev_state)
                for (int32_t y = 0; y < 4; ++y) std::memset(k.coarse_alpha + y * geo_.qs, L ? 255 : 0, 4);
        } else {
            DecodeWord(k, ClassifyBlock(k));
            list->push_back(&k);
        }
        n += k.mostly_bg;
    }
    *count = n;
}

void rvcCBackgroundExtraction::ReclassifySettledNeighbours() {
    std::vector<rvcBgxBlock*>& list = tex_blocks_;
    for (size_t i = 0; i < list.size(); ++i) {
        rvcBgxBlock& k = *list[i];
        rvcBgxBlock* sides[4] = {k.left, k.right, k.top, k.bottom};
        for (int s = 0; s < 4; ++s) {
            rvcBgxBlock& n = *sides[s];
            if (!n.settled || n.region_class == k.edge[s]) continue;
            n.settled = 0;
            n.region_class = 2;
            DecodeWord(n, ClassifyBlock(n));
            list.push_back(&n);
        }
    }
}

void rvcCBackgroundExtraction::RefineBlocks(int32_t row_start, int32_t row_end, std::vector<rvcBgxBlock*>* list) {
    // States are compared as they were before the pass, so a stripe never
    // reads what the stripe above is changing, and a rerun gives the same.
    list->clear();
    const int64_t ms = geo_.mask_stride;
    const rvcBgxBlock* base = blocks_.get();
    auto before = [&](const rvcBgxBlock* b) { return states_before_[static_cast<size_t>(b - base)]; };
    for (int32_t i = row_start * geo_.c; i < row_end * geo_.c; ++i) {
        rvcBgxBlock& k = blocks_[i];
        const int32_t s = before(&k);
        if (s == 2 || s == 1 - before(k.left) || s == 1 - before(k.top)) {
            k.state = kStateUndecided;
            if (key_pipeline_) GiveSpill(k);
            LocalGuidedAlpha(k);
            list->push_back(&k);
        } else if ((s == 0 && k.prev_state != 0) || (s == 1 && k.prev_state != 1)) {
            for (int32_t y = 0; y < 16; ++y) std::memset(k.raw_mask + y * ms, s ? 255 : 0, 16);
        }
    }
}

void rvcCBackgroundExtraction::PropagateEdges() {
    std::vector<rvcBgxBlock*>& list = tex_blocks_;
    for (size_t i = 0; i < list.size(); ++i) {
        rvcBgxBlock& k = *list[i];
        rvcBgxBlock* sides[4] = {k.left, k.right, k.top, k.bottom};
        for (int s = 0; s < 4; ++s) {
            rvcBgxBlock& n = *sides[s];
            if (n.state > 1 || n.state == k.edge[s]) continue;
            n.state = kStateUndecided;
            LocalGuidedAlpha(n);
            list.push_back(&n);
            if (key_pipeline_) GiveSpill(n);
        }
    }
}

void rvcCBackgroundExtraction::MarkEdges() {
    const int32_t n = geo_.c * geo_.r;
    for (int32_t i = 0; i < n; ++i) {
        rvcBgxBlock& k = blocks_[i];
        const uint8_t s = k.state, g = s & 3;
        bool differs = false;
        for (rvcBgxBlock* x : {k.right, k.bottom})
            if (x->state != g) {
                x->state = static_cast<uint8_t>(x->state | 8);
                differs = true;
            }
        k.state = (g == 2 || differs || (s & 8)) ? uint8_t{kStateUndecided} : g;
    }
}

rvcResult rvcCBackgroundExtraction::RunStripeJobs(uint8_t kind) {
    rvcResult result = 0;
    ns_util::rvcCThreadMgr* pool = threads_.Acquire(job_count_, &result);
    if (!pool) return ns_util::rvcFailed(result) ? result : ns_util::rvcFail(0x0581, ns_util::kind::not_available);
    const bool lists = kind == kJobClassify || kind == kJobRefine;
    if (lists) tex_blocks_.clear();
    const int32_t per = geo_.r / job_count_;
    int32_t submitted = 0;
    for (int32_t i = 0; i < job_count_; ++i) {
        stripe_lists_[i].clear();
        rvcBgxJob& j = jobs_[i];
        j = rvcBgxJob{};
        j.kind = kind;
        j.index = i;
        j.row_start = 16 * i * per;
        j.row_end = i == job_count_ - 1 ? 16 * geo_.r : 16 * (i + 1) * per;
        j.list = i == 0 ? &tex_blocks_ : &stripe_lists_[i];
        result = pool->Run(this, &j);
        if (ns_util::rvcFailed(result)) break;
        ++submitted;
    }
    const rvcResult waited = pool->WaitAll(-1);
    if (ns_util::rvcFailed(result)) return result;
    if (ns_util::rvcFailed(waited)) return waited;
    if (lists)
        for (int32_t i = 1; i < submitted; ++i)
            tex_blocks_.insert(tex_blocks_.end(), stripe_lists_[i].begin(), stripe_lists_[i].end());
    if (kind == kJobClassify) {
        bg_block_count_ = 0;
        for (int32_t i = 0; i < submitted; ++i) bg_block_count_ += jobs_[i].out;
    }
    return 0;
}

// Classification, refinement, the temporal check and the mask of the
// listed blocks (the CPU path's steps between the OpenCL hand-over and the
// mask border).
void rvcCBackgroundExtraction::RefineMask() {
    SetUpClassifiers();
    const int32_t qw = geo_.w / 4, qh = geo_.h / 4, R = geo_.r;
    const int64_t qs = geo_.qs, q_at = 2 * qs + 2;
    const bool key = key_pipeline_ != 0;
    if (!threaded_ || ns_util::rvcFailed(RunStripeJobs(kJobClassify))) ClassifyBlocks(0, R, &tex_blocks_, &bg_block_count_);
    if (have_bg_) ReclassifySettledNeighbours();
    ReplicateBorder4(q_origin_, qs, qw, qh, 2);
    uint8_t* q4 = q_mono_slot_[hist_slot_];
    std::memcpy(q4 - q_at, q_origin_[3] - q_at, static_cast<size_t>(geo_.q));
    if (key) {
        std::memcpy(q_origin_[5] - q_at, q_origin_[3] - q_at, static_cast<size_t>(geo_.q));
        BuildBlockGuide();
    }
    if (hist_count_ > 0) EstimateNoise();
    const int32_t n = geo_.c * R;
    states_before_.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) states_before_[static_cast<size_t>(i)] = blocks_[i].state;
    if (!threaded_ || ns_util::rvcFailed(RunStripeJobs(kJobRefine))) {
        if (key) BlockModelCoefficients();
        RefineBlocks(0, R, &tex_blocks_);
    }
    PropagateEdges();
    temporal_checks_ = 0;
    if (hist_count_ > 31) {
        const size_t listed = tex_blocks_.size();
        if (!(threaded_ && listed > static_cast<size_t>(16 * job_count_) && !ns_util::rvcFailed(RunTemporalJobs())))
            TemporalCheckRange(0, static_cast<int32_t>(listed));
        PropagateTemporal();
        temporal_checks_ = static_cast<int32_t>(tex_blocks_.size());
    }
    ReplicateBorder1(q4, qs, qw, qh);
    const int64_t ms = geo_.mask_stride;
    for (rvcBgxBlock* k : tex_blocks_) {
        kernels_.expand4(k->raw_mask, ms, k->alpha, qs);
        for (int32_t y = 0; y < 16; ++y)
            for (int32_t x = 0; x < 16; ++x) k->raw_mask[y * ms + x] = kMaskCurve[k->raw_mask[y * ms + x]];
    }
    if (key) CollectSpillBlocks();
}

rvcResult rvcCBackgroundExtraction::PostProcess() {
    // OpenCL: the block and mask passes write the output and the mask; no CPU
    // stage runs and the history stays. A failure (which switches OpenCL
    // off) leaves the frame to the CPU path below.
    if (ClWanted() && !ns_util::rvcFailed(RunClFrame()) && use_cl_) {
        ++cl_frames_;
        return 0;
    }
    RefineMask();
    const int32_t R = geo_.r;
    const int64_t ms = geo_.mask_stride;
    ReplicateMaskBorder(mask_, ms, in_pic_->cropWidth, in_pic_->cropHeight);
    MarkEdges();
    if (!threaded_ || ns_util::rvcFailed(RunStripeJobs(kJobCompose))) ComposeRows(0, R, true);
    // History: the next frame goes to the next slot and the other picture.
    hist_slot_ = (hist_slot_ + 1) % 5;
    for (int ch = 0; ch < 3; ++ch) q_origin_[ch] = q_rgb_slot_[hist_slot_] + int64_t{ch} * geo_.q;
    q_origin_[4] = q_mono_slot_[hist_slot_];
    rgb_slot_ ^= 1;
    uint8_t* rgb = rgb_slot_ ? rgb_work3_.get() : work_buf_.get();
    for (int ch = 0; ch < 3; ++ch) work_pic_.plane[ch] = rgb + int64_t{ch} * geo_.w * geo_.h;
    ++hist_count_;
    if (ext_mask_frame_ || ext_mask_set_) {
        FillDefiniteMask();
        if (ext_mask_pic_.plane[0]) ScalePicture(mask_pic_, ext_mask_pic_);
    }
    return 0;
}

}  // namespace ns_vpp
