// Block statistics of background extraction: quarter- and block-resolution
// mean colours, the per-block measures and the frame's mean colour, in up to
// four stripes of whole block rows.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_colour.h"

namespace ns_vpp {

using namespace bgx;

void rvcCBackgroundExtraction::BlockStatsStripe(int32_t y, int32_t h, std::vector<rvcBgxBlock*>* list,
                                                uint32_t sum[3]) {
    list->clear();
    sum[0] = sum[1] = sum[2] = 0;
    const rvcVppPicDesc& pic = *work_pic_ptr_;
    const int64_t s = pic.stride[0];
    const int32_t width = 16 * geo_.c;
    const int64_t origin = int64_t{pic.cropY} * s + pic.cropX;
    for (int k = 0; k < 3; ++k) {
        kernels_.down4(pic.plane[k] + origin + y * s, s, q_origin_[k] + int64_t{y / 4} * geo_.qs, geo_.qs, width / 4,
                       h / 4);
        kernels_.down4(q_origin_[k] + int64_t{y / 4} * geo_.qs, geo_.qs, b_origin_[k] + int64_t{y / 16} * geo_.bs,
                       geo_.bs, width / 16, h / 16);
    }
    const rvcVppPicDesc& bg = *bg_pic_ptr_;
    const uint16_t* sq16 = sqrt16_.get();
    for (int32_t r = y / 16; r < (y + h) / 16; ++r)
        for (int32_t c = 0; c < geo_.c; ++c) {
            rvcBgxBlock& k = blocks_[static_cast<size_t>(r) * geo_.c + c];
            k.spill = 0;
            k.region = kNoRegion;
            k.edge_flags = 0;
            k.textured = 0;
            const int64_t at = origin + int64_t{16 * r} * s + 16 * c;
            for (int ch = 0; ch < 3; ++ch) k.src[ch] = pic.plane[ch] + at;
            k.mostly_bg = bg_block_count_ > 0 ? (k.mostly_bg ? 1 : 0) : 0;
            k.temporal_done = 0;
            k.last_state = k.state;
            for (int ch = 0; ch < 3; ++ch) k.quart[ch] = k.hist[ch][hist_slot_];
            k.alpha = k.hist[3][hist_slot_];
            k.prev_state = k.state;
            k.state = kStateUndecided;
            kernels_.block_sampler(&k.luma_var, &k.chroma_var, k.src[0], k.src[1], k.src[2], s);
            k.textured = (k.luma_var > 48 || sq16[k.chroma_var] > 20) ? 1 : 0;
            const int64_t b_at = int64_t{r} * geo_.bs + c;
            for (int ch = 0; ch < 3; ++ch) {
                k.rgb[ch] = b_origin_[ch][b_at];
                sum[ch] += k.rgb[ch];
            }
            const int32_t R = k.rgb[0], G = k.rgb[1], B = k.rgb[2];
            k.hue = rvcBgxHue(R, G, B);
            k.light = static_cast<uint8_t>(BlockLight(R, G, B));
            k.chroma = static_cast<uint8_t>(Chroma(sq16, R, G, B));
            if (k.textured && (k.luma_var > 84 || k.chroma_var > 420)) list->push_back(&k);
            const int64_t lx = bg.cropX + 16 * c, ly = bg.cropY + 16 * r;
            k.bg[0] = bg.plane[0] + ly * bg.stride[0] + lx;
            k.bg[1] = bg.plane[1] + (ly / 2) * bg.stride[1] + lx / 2;
            k.bg[2] = bg.plane[2] + (ly / 2) * bg.stride[2] + lx / 2;
        }
}

void rvcCBackgroundExtraction::FrameMeans(const uint32_t sum[3]) {
    const uint32_t n = static_cast<uint32_t>(geo_.r) * static_cast<uint32_t>(geo_.c);
    for (int k = 0; k < 3; ++k) {
        prev_frame_rgb_[k] = frame_rgb_[k];
        frame_rgb_[k] = static_cast<uint8_t>((sum[k] + n / 2) / n);
    }
}

void rvcCBackgroundExtraction::BlockStats() {
    uint32_t sum[3];
    BlockStatsStripe(0, 16 * geo_.r, &tex_blocks_, sum);
    FrameMeans(sum);
}

rvcResult rvcCBackgroundExtraction::BlockStatsThreaded() {
    rvcResult result = 0;
    ns_util::rvcCThreadMgr* pool = threads_.Acquire(job_count_, &result);
    if (!pool) return ns_util::rvcFailed(result) ? result : ns_util::rvcFail(0x0581, ns_util::kind::not_available);
    tex_blocks_.clear();
    const int32_t per = geo_.r / job_count_;
    int32_t submitted = 0;
    for (int32_t i = 0; i < job_count_; ++i) {
        stripe_lists_[i].clear();
        rvcBgxJob& j = jobs_[i];
        j = rvcBgxJob{};
        j.kind = kJobBlockStats;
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
    uint32_t sum[3] = {0, 0, 0};
    for (int32_t i = 0; i < submitted; ++i) {
        for (int k = 0; k < 3; ++k) sum[k] += jobs_[i].sum[k];
        if (i > 0) tex_blocks_.insert(tex_blocks_.end(), stripe_lists_[i].begin(), stripe_lists_[i].end());
    }
    FrameMeans(sum);
    return 0;
}

std::vector<std::pair<int32_t, int32_t>> rvcCBackgroundExtraction::last_stripes() const {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (int32_t i = 0; i < job_count_; ++i) out.emplace_back(jobs_[i].row_start, jobs_[i].row_end);
    return out;
}

}  // namespace ns_vpp
