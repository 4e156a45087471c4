#include "codec/avc/decoder/dec_row_filter.h"

#include <algorithm>
#include <new>

namespace ns_avc {

bool rvcCDecRowFilter::Start(rvcCDeblock* deblocker, const rvcMbInfoArrays* arrays, const rvcCYuvPicture& picture,
                             int32_t widthMbs, int32_t heightMbs, const std::map<uint32_t, uint32_t>& slices) {
    if (!deblocker || !arrays || widthMbs <= 0 || heightMbs <= 0 || slices.empty()) return false;
    const uint32_t size = uint32_t(widthMbs) * uint32_t(heightMbs);
    if (rowCapacity_ < heightMbs) {
        decoded_.reset(new (std::nothrow) std::atomic<int32_t>[size_t(heightMbs)]);
        rowCapacity_ = decoded_ ? heightMbs : 0;
        if (!decoded_) return false;
    }
    zones_.clear();
    for (auto it = slices.begin(); it != slices.end(); ++it) {
        const auto next = std::next(it);
        const uint32_t first = it->first, end = next == slices.end() ? size : next->first;
        if (first >= size) return false;
        const uint32_t length = std::min(end - first, uint32_t(widthMbs));
        try {
            zones_.push_back({int32_t(first), int32_t(first + length)});
        } catch (...) {
            return false;
        }
    }
    deblocker_ = deblocker;
    arrays_ = arrays;
    luma_ = picture.plane_y();
    cb_ = picture.plane_u();
    cr_ = picture.plane_v();
    lumaStride_ = picture.stride_y();
    chromaStride_ = picture.stride_uv();
    widthMbs_ = widthMbs;
    heightMbs_ = heightMbs;
    zoneCursor_ = 0;
    rowsInJobs_ = 0;
    for (int32_t r = 0; r < heightMbs; ++r) decoded_[size_t(r)].store(0, std::memory_order_relaxed);
    filtered_.store(0, std::memory_order_relaxed);
    token_.store(0, std::memory_order_relaxed);
    return true;
}

bool rvcCDecRowFilter::Ready(int32_t row) const {
    // Sequentially consistent with the jobs' additions and the token: either
    // a job that completes a row sees the token free, or the holder putting
    // it back sees the row complete.
    return row < heightMbs_ && decoded_[size_t(row)].load(std::memory_order_seq_cst) == widthMbs_ &&
           (row + 1 == heightMbs_ || decoded_[size_t(row + 1)].load(std::memory_order_seq_cst) == widthMbs_);
}

void rvcCDecRowFilter::RunDecoded(int32_t row, int32_t count) {
    if (row < 0 || row >= heightMbs_) return;
    decoded_[size_t(row)].fetch_add(count, std::memory_order_seq_cst);
    for (;;) {
        if (!Ready(filtered_.load(std::memory_order_seq_cst))) return;
        if (token_.exchange(1, std::memory_order_seq_cst) != 0) return;  // the holder looks again
        FilterReady(true);
        token_.store(0, std::memory_order_seq_cst);
        // A row made ready while the token was held is this job's to filter.
    }
}

void rvcCDecRowFilter::FilterReady(bool inJob) {
    int32_t row = filtered_.load(std::memory_order_relaxed);
    while (Ready(row)) {
        FilterRow(row);
        if (inJob) ++rowsInJobs_;
        filtered_.store(++row, std::memory_order_seq_cst);
    }
}

void rvcCDecRowFilter::FilterRow(int32_t row) {
    const int32_t w = widthMbs_, rowFirst = row * w, rowEnd = rowFirst + w;
    // Edges towards earlier slices: a zone's first macroblock's left edge
    // (CalcRowStrength skips a first macroblock at a row's start) and the top
    // edges of the zone's part in this row.
    while (zoneCursor_ < zones_.size() && zones_[zoneCursor_].end <= rowFirst) ++zoneCursor_;
    for (size_t z = zoneCursor_; z < zones_.size() && zones_[z].first < rowEnd; ++z) {
        const int32_t a = std::max(zones_[z].first, rowFirst), b = std::min(zones_[z].end, rowEnd);
        // Inside the arrays by construction (Start): nothing to fail.
        if (b > a) deblocker_->CalcRowStrength(arrays_, a, b - a);
    }
    deblocker_->FilterRow(luma_ + 16 * int64_t(row) * lumaStride_, cb_ + 8 * int64_t(row) * chromaStride_,
                          cr_ + 8 * int64_t(row) * chromaStride_, arrays_->qps + int64_t(rowFirst),
                          arrays_->chromaQps + int64_t(rowFirst), arrays_->mbKinds + int64_t(rowFirst), rowFirst);
}

void rvcCDecRowFilter::FinishAfterJobs() {
    // Every row is decoded now (the core checked that no macroblock is
    // missing); the jobs have ended, so the token is free.
    for (int32_t row = filtered_.load(std::memory_order_relaxed); row < heightMbs_; ++row) {
        FilterRow(row);
        filtered_.store(row + 1, std::memory_order_relaxed);
    }
}

}  // namespace ns_avc
