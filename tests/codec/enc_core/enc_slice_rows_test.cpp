// The row-progress counters of wavefront slices: what a row waits for
// before each macroblock (its top-right neighbour, the whole row above at
// the row's end), the abort mark of a given-up row, and a slice of 20 rows
// coded by 4 threads in which the row-5 worker fails: every macroblock
// still sees its upper neighbours coded (checked through plain memory, so
// ThreadSanitizer sees any missing order), the rows below the failure stop
// with the wavefront abort (kind 0xFEFE), the writer takes rows 0 to 4 and
// stops at row 5.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_slice_rows.h"

namespace {

using ns_avc::rvcCEncRowCounters;
namespace enc_core_error = ns_avc::enc_core_error;

TEST(EncSliceRows, TheAbortHasTheWavefrontKind) {
    EXPECT_EQ(static_cast<uint32_t>(enc_core_error::kRowAborted) & 0xFFFFu, 0xFEFEu);
}

TEST(EncSliceRows, UpperRowWaitNeedsTheTopRightNeighbourOrTheWholeRow) {
    // Row 3 of a slice starting at row 2, 6 macroblocks a row: before
    // column c the row above must have coded min(c + 2, 6) (the call
    // returns at once when it has).
    struct Case {
        int32_t aboveCount, column;
        ns_util::rvcResult want;
    } cases[] = {
        {2, 0, 0},
        {3, 1, 0},
        {6, 4, 0},
        {6, 5, 0},  // the last column: the row above whole
        {rvcCEncRowCounters::kFinished, 0, enc_core_error::kRowAborted},
        {rvcCEncRowCounters::kFinished, 5, enc_core_error::kRowAborted},
    };
    rvcCEncRowCounters counters;
    counters.Resize(8, 6);
    for (const Case& c : cases) {
        counters.Reset(0, 8);
        counters.SignalRow(2, c.aboveCount);
        EXPECT_EQ(counters.WaitForUpperRow(3, c.column, 2), c.want) << c.aboveCount << " " << c.column;
    }
    // The slice's first row waits for nothing, whatever the row above reads.
    counters.Reset(0, 8);
    EXPECT_EQ(counters.WaitForUpperRow(2, 3, 2), 0);
    // WaitWhile returns the count once it differs; WaitRowDone tells a
    // whole row from a given-up one.
    counters.SignalRow(4, 6);
    EXPECT_EQ(counters.WaitWhile(4, 5), 6);
    EXPECT_TRUE(counters.WaitRowDone(4));
    counters.Finish(4);
    EXPECT_FALSE(counters.WaitRowDone(4));
    counters.Reset(4, 5);
    EXPECT_EQ(counters.Count(4), 0);
}

TEST(EncSliceRows, FailedRowStopsTheRowsBelowAndTheWriter) {
    constexpr int32_t kRows = 20, kWidth = 7, kWorkers = 4, kFailRow = 5, kFailColumn = 3;
    rvcCEncRowCounters counters;
    counters.Resize(kRows, kWidth);
    counters.Reset(0, kRows);
    // Per macroblock: coded (written by its row's worker only; read by the
    // row below after the counter says so).
    std::vector<int> coded(kRows * kWidth, 0);
    std::vector<ns_util::rvcResult> results(kRows, 0);
    std::vector<int> orderFaults(kRows, 0);
    std::atomic<int32_t> nextRow{0};
    auto worker = [&] {
        for (;;) {
            const int32_t r = nextRow.fetch_add(1);
            if (r >= kRows) return;
            ns_util::rvcResult result = 0;
            for (int32_t c = 0; c < kWidth && result == 0; ++c) {
                result = counters.WaitForUpperRow(r, c, 0);
                if (result != 0) break;
                if (r > 0) {
                    const int32_t upTo = std::min(c + 1, kWidth - 1);
                    for (int32_t k = 0; k <= upTo; ++k)
                        if (coded[static_cast<size_t>((r - 1) * kWidth + k)] == 0)
                            ++orderFaults[static_cast<size_t>(r)];
                }
                if (r == kFailRow && c == kFailColumn) {
                    result = static_cast<ns_util::rvcResult>(0xF2A7FFEFu);  // out of memory
                    break;
                }
                coded[static_cast<size_t>(r * kWidth + c)] = 1;
                if (c + 1 < kWidth) counters.SignalRow(r, c + 1);
            }
            results[static_cast<size_t>(r)] = result;
            if (result == 0) {
                counters.SignalRow(r, kWidth);
            } else {
                counters.Finish(r);
                return;  // the worker ends; rows it would have claimed stay unclaimed
            }
        }
    };
    std::vector<std::thread> threads;
    for (int32_t k = 0; k < kWorkers; ++k) threads.emplace_back(worker);
    // The writer takes rows in order while they are whole.
    int32_t written = 0;
    while (written < kRows && counters.WaitRowDone(written)) {
        for (int32_t c = 0; c < kWidth; ++c) EXPECT_EQ(coded[static_cast<size_t>(written * kWidth + c)], 1);
        ++written;
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(written, kFailRow);
    for (int32_t r = 0; r < kRows; ++r) EXPECT_EQ(orderFaults[static_cast<size_t>(r)], 0) << r;
    for (int32_t r = 0; r < kFailRow; ++r) EXPECT_EQ(results[static_cast<size_t>(r)], 0) << r;
    EXPECT_EQ(results[kFailRow], static_cast<ns_util::rvcResult>(0xF2A7FFEFu));
    // Every row below that a worker claimed stopped with the abort, never coding past the failure.
    int32_t aborted = 0;
    for (int32_t r = kFailRow + 1; r < kRows && r < nextRow.load(); ++r) {
        EXPECT_EQ(results[static_cast<size_t>(r)], enc_core_error::kRowAborted) << r;
        ++aborted;
    }
    EXPECT_GE(aborted, 1);
    for (int32_t r = kFailRow + 1; r < kRows; ++r)
        EXPECT_EQ(coded[static_cast<size_t>(r * kWidth + kWidth - 1)], 0) << r;
}

}  // namespace
