// What a slice encoder needs to code a slice in wavefront rows besides its
// own parts: the picture's row store arrays (per picture row what its worker
// stored, which the wavefront bitstream writer reads), the row filter behind
// the rows and the job records through which its row jobs and its writer job
// run (rvcCEncSlice::Run).
//
// Threads: the row store arrays belong to the encoder core, which lends them
// to the slice it codes in wavefront rows (one slice at a time). While that
// slice runs, row r's entry is written only by the worker coding row r and
// read by others only after the row's counter says the row is whole
// (rvcCEncRowCounters, enc_slice_rows.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "codec/base/enc_bitstream.h"
#include "codec/enc_analysis/rate_ctrl_base.h"
#include "codec/enc_core/enc_mb_encoder.h"
#include "codec/enc_core/enc_wpp_bs_writer.h"
#include "codec/util/result.h"

namespace ns_avc {

// One picture row as its worker left it: its writer (CAVLC: the row's bits)
// over its buffer, the record of what the wavefront writer completes, the
// QP after its last macroblock, the skips after its last coded macroblock,
// its bits, its result, its basic unit as the worker planned it and (CABAC)
// its log (enc_cabac_row_log.h).
struct rvcEncWavefrontRow {
    rvcCBsWriter writer;
    std::vector<uint8_t> buffer;
    rvcCMbEncoder::RowRecord record;
    int32_t lastQp = 0;
    uint32_t trailingSkips = 0;
    int64_t bits = 0;
    ns_util::rvcResult result = 0;
    rvcRcRowUnit rate;
    std::vector<int32_t> cabacLog;
};

// The picture's row store arrays: per picture row its worker's row and what
// the wavefront bitstream writer reads of it.
struct rvcEncRowStoreArrays {
    std::vector<rvcEncWavefrontRow> rows;
    std::vector<rvcWppRowStore> stores;

    // Rows for a picture of heightMbs rows of widthMbs macroblocks (a row
    // writer's buffer holds the worst case of its macroblocks).
    void Allocate(int32_t widthMbs, int32_t heightMbs) {
        rows = std::vector<rvcEncWavefrontRow>(static_cast<size_t>(heightMbs));
        stores.assign(static_cast<size_t>(heightMbs), rvcWppRowStore{});
        for (rvcEncWavefrontRow& row : rows) row.buffer.resize(static_cast<size_t>(widthMbs) * 2048 + 64);
    }
    void Release() {
        std::vector<rvcEncWavefrontRow>().swap(rows);
        std::vector<rvcWppRowStore>().swap(stores);
    }
    int32_t row_count() const { return static_cast<int32_t>(rows.size()); }
};

// The filter behind a slice's wavefront rows (empty: the rows are not
// filtered while the picture is coded). fillRecords gives the filter the
// records of macroblocks [first, end) (those before keepEnd with keepQp, the
// QP they inherit), filterRow filters one row (the rows above filtered).
struct rvcEncRowFilter {
    std::function<void(int32_t first, int32_t end, int32_t keepEnd, int32_t keepQp)> fillRecords;
    std::function<ns_util::rvcResult(int32_t row)> filterRow;
    bool active() const { return static_cast<bool>(filterRow); }
};

// A job of a wavefront slice on the pool: its worker index, the slice type,
// busy while it runs, and its kind (a new record reads {0, 2, 0, row job}).
struct rvcEncRowJobRecord {
    static constexpr int32_t kRowJob = 0;
    static constexpr int32_t kWriterJob = 1;
    int32_t index = 0;
    int32_t sliceType = 2;
    std::atomic<uint32_t> busy{0};
    int32_t kind = kRowJob;
};

}  // namespace ns_avc
