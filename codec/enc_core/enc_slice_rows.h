// The row-progress counters of a wavefront slice: per picture row, how many
// of its macroblocks its row worker has coded. A worker may code macroblock
// c of row r only when row r - 1 has coded c + 2 macroblocks (its top-right
// neighbour) or the whole row (WaitForUpperRow); it publishes each
// macroblock it codes (SignalRow) and, when it gives the row up, marks it
// finished (Finish: a count beyond any row width), which every waiter reads
// as the end: the row below stops with the wavefront abort, the writer
// stops at that row. One counter per picture row, so no counter is reused
// while a row is in flight and no reset has to wait for a reader.
//
// Threads: a row's counter is written only by the worker coding that row
// (and reset by the slice's thread while no worker runs); the worker of the
// row below, the row plans and the writer (the slice's thread) wait on it.
// Every wait blocks on the counter itself (atomic wait, woken by each
// store) and never polls; a store releases what its worker wrote of the row
// before it (the row's store, its reconstruction) to whoever waits.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "codec/enc_core/enc_core_result.h"
#include "codec/util/result.h"

namespace ns_avc {

class rvcCEncRowCounters {
public:
    // The mark of a row given up: beyond any row width.
    static constexpr int32_t kFinished = 0x7fff;

    // Counters for rows picture rows of widthMbs macroblocks (all 0).
    void Resize(int32_t rows, int32_t widthMbs) {
        counts_ = std::make_unique<std::atomic<int32_t>[]>(static_cast<size_t>(std::max(rows, 0)));
        rows_ = std::max(rows, 0);
        widthMbs_ = widthMbs;
    }
    void Clear() {
        counts_.reset();
        rows_ = 0;
    }
    int32_t rows() const { return rows_; }
    // Rows [first, end) start at 0 (no worker runs).
    void Reset(int32_t first, int32_t end) {
        for (int32_t r = std::max(first, 0); r < std::min(end, rows_); ++r)
            counts_[static_cast<size_t>(r)].store(0, std::memory_order_relaxed);
    }
    int32_t Count(int32_t row) const { return At(row).load(std::memory_order_acquire); }

    // Blocks while the row's count equals n; the count then.
    int32_t WaitWhile(int32_t row, int32_t n) const {
        const std::atomic<int32_t>& c = At(row);
        int32_t v = c.load(std::memory_order_acquire);
        while (v == n) {
            c.wait(v, std::memory_order_acquire);
            v = c.load(std::memory_order_acquire);
        }
        return v;
    }
    // Blocks until the row has coded at least need macroblocks (or was
    // given up); the count then.
    int32_t WaitFor(int32_t row, int32_t need) const {
        const std::atomic<int32_t>& c = At(row);
        int32_t v = c.load(std::memory_order_acquire);
        while (v < need) {
            c.wait(v, std::memory_order_acquire);
            v = c.load(std::memory_order_acquire);
        }
        return v;
    }
    // Before macroblock `column` of row `row`: waits for the top-right
    // neighbour (nothing for the slice's first row). 0, or the wavefront
    // abort (kRowAborted) when the row above was given up.
    ns_util::rvcResult WaitForUpperRow(int32_t row, int32_t column, int32_t sliceFirstRow) const {
        if (row <= sliceFirstRow) return 0;
        const int32_t v = WaitFor(row - 1, std::min(column + 2, widthMbs_));
        return v > widthMbs_ ? enc_core_error::kRowAborted : 0;
    }
    // After the row's macroblocks before `coded` are coded: publishes them
    // and wakes the waiters (the row's worker only).
    void SignalRow(int32_t row, int32_t coded) {
        std::atomic<int32_t>& c = At(row);
        c.store(coded, std::memory_order_release);
        c.notify_all();
    }
    // Gives the row up: every waiter reads the end.
    void Finish(int32_t row) { SignalRow(row, kFinished); }
    // Blocks until the row is coded whole or given up: whether it is whole.
    bool WaitRowDone(int32_t row) const { return WaitFor(row, widthMbs_) == widthMbs_; }

private:
    std::atomic<int32_t>& At(int32_t row) const { return counts_[static_cast<size_t>(row)]; }
    std::unique_ptr<std::atomic<int32_t>[]> counts_;
    int32_t rows_ = 0;
    int32_t widthMbs_ = 0;
};

}  // namespace ns_avc
