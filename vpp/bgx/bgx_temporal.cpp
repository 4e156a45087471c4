// The mask stage's use of earlier frames: the noise level, measured on
// background blocks that stayed background, and the temporal check, which
// blends an edge block's alpha with the alphas of the four previous frames
// where the picture around a sample did not change.
#include "vpp/bgx/background_extraction.h"

#include <algorithm>

namespace ns_vpp {

using namespace bgx;

int32_t rvcCBackgroundExtraction::NoiseLevel(int32_t m, int32_t light) {
    if (m / (light + 1.0) > 0.15) return std::min(static_cast<int32_t>(0.15 * light), 3);
    if (m >= 16) return std::min(m, 24);
    return m <= 4 ? 10 : 16;
}

void rvcCBackgroundExtraction::EstimateNoise() {
    const int32_t C = geo_.c, R = geo_.r, step = C > 80 ? 4 : 2;
    // The previous frame is in the other buffer of the pair.
    const uint8_t* cur = work_pic_.plane[0];
    const uint8_t* prev = rgb_slot_ ? work_buf_.get() : rgb_work3_.get();
    const int64_t s = work_pic_.stride[0], plane = int64_t{geo_.w} * geo_.h;
    int64_t count = 0, total = 0;
    for (int32_t r = 0; r < R; r += step)
        for (int32_t c = 0; c < C; c += step) {
            const rvcBgxBlock& k = blocks_[static_cast<size_t>(r) * C + c];
            if (k.state != kStateBackground || k.last_state != kStateBackground) continue;
            const int64_t at = k.src[0] - cur;
            total += kernels_.sad3(prev + at, prev + plane + at, prev + 2 * plane + at, k.src[0], k.src[1], k.src[2], s);
            ++count;
        }
    const int64_t n = count ? count : 1;
    const int32_t o = static_cast<int32_t>((n / 2 + (total + 1) / 3) / n);
    // A figure far above the running mean (a camera move) is dropped.
    const int32_t e = o < (noise_sum_ >> 5) + 128 ? o : 0;
    noise_sum_ += e - noise_hist_[noise_pos_];
    noise_hist_[noise_pos_] = e;
    noise_level_ = NoiseLevel(noise_sum_ >> 5, pure_bg_light_);
    noise_pos_ = (noise_pos_ + 1) & 31;
}

int32_t rvcCBackgroundExtraction::TemporalCheckBlock(rvcBgxBlock& k) {
    k.temporal_done = 1;
    const int32_t level = noise_level_, flat_limit = std::max(2 * level, 8), diff_limit = 75 * level;
    const int64_t qs = geo_.qs, back = 2 * qs + 2;
    int16_t weights[16] = {}, sums[16] = {};
    for (int32_t back_frames = 1; back_frames <= 4; ++back_frames) {
        const int32_t slot = (hist_slot_ - back_frames + 5) % 5;
        int16_t match[48];
        uint16_t diff_sums[48];
        for (int ch = 0; ch < 3; ++ch) {
            uint8_t abs_diff[64], darker[64], brighter[64], flat[16];
            kernels_.temporal_diff(abs_diff, darker, brighter, flat, k.hist[ch][slot] - back, k.quart[ch] - back, qs,
                                   flat_limit);
            uint16_t dark_count[16], bright_count[16];
            kernels_.window_counts(diff_sums + 16 * ch, 4, abs_diff + 2 * 8 + 2, 8);
            kernels_.window_counts(dark_count, 4, darker + 2 * 8 + 2, 8);
            kernels_.window_counts(bright_count, 4, brighter + 2 * 8 + 2, 8);
            kernels_.match_flags(match + 16 * ch, dark_count, bright_count, flat, 21);
        }
        kernels_.accumulate(weights, sums, k.hist[3][slot], qs, match, diff_sums, 5 - back_frames, diff_limit);
    }
    DecodeWord(k, kernels_.temporal_blend(sums, weights, k.alpha, qs, 4));
    return k.mostly_bg;
}

void rvcCBackgroundExtraction::TemporalCheckRange(int32_t first, int32_t end) {
    // A block already checked (by a job posted before a failed one) is not
    // blended a second time.
    for (int32_t i = first; i < end; ++i) {
        rvcBgxBlock& k = *tex_blocks_[static_cast<size_t>(i)];
        if (!k.temporal_done) TemporalCheckBlock(k);
    }
}

rvcResult rvcCBackgroundExtraction::RunTemporalJobs() {
    rvcResult result = 0;
    ns_util::rvcCThreadMgr* pool = threads_.Acquire(job_count_, &result);
    if (!pool) return ns_util::rvcFailed(result) ? result : ns_util::rvcFail(0x0581, ns_util::kind::not_available);
    const int32_t n = static_cast<int32_t>(tex_blocks_.size()), per = (n + job_count_ - 1) / job_count_;
    int32_t from = 0;
    for (int32_t i = 0; i < job_count_; ++i) {
        rvcBgxJob& j = jobs_[i];
        j = rvcBgxJob{};
        j.kind = kJobTemporal;
        j.index = i;
        j.first = from;
        j.count = i == job_count_ - 1 ? n - from : std::min(per, n - from);
        from += j.count;
        result = pool->Run(this, &j);
        if (ns_util::rvcFailed(result)) break;
    }
    const rvcResult waited = pool->WaitAll(-1);
    if (ns_util::rvcFailed(result)) return result;
    return ns_util::rvcFailed(waited) ? waited : 0;
}

void rvcCBackgroundExtraction::PropagateTemporal() {
    std::vector<rvcBgxBlock*>& list = tex_blocks_;
    for (size_t i = 0; i < list.size(); ++i) {
        rvcBgxBlock& k = *list[i];
        rvcBgxBlock* sides[4] = {k.left, k.right, k.top, k.bottom};
        for (int s = 0; s < 4; ++s) {
            rvcBgxBlock& n = *sides[s];
            if (n.temporal_done || n.state == k.edge[s]) continue;
            TemporalCheckBlock(n);
            if (key_pipeline_) GiveSpill(n);
            list.push_back(&n);
        }
    }
}

}  // namespace ns_vpp
