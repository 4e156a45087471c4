// The deblocking of a picture whose slices decode on several threads, done
// behind the slice jobs instead of after them.
//
// Each slice job reports every run of a row it decoded (RunDecoded). A row is
// filtered once it and the row below are decoded (the row below predicts from
// the unfiltered samples) and every row above is filtered, by whichever job
// finds it so: one job filters at a time (a try-token; a job that finds it
// taken goes on decoding, and the holder looks again after putting it back),
// and no job ever waits for the filter. The caller filters what is left after
// the jobs (FinishAfterJobs). Each row is filtered once, in row order, from
// the same strengths as the whole-picture filter; the macroblock edges
// towards another slice, which the slice jobs leave for later, are computed
// by the filterer just before their row.
//
// Sound only where nothing decoded later reads rows above the one above it
// in the current picture (no block copies) and every slice's range is known
// before the jobs start (whole access units): the core chooses it only then.
//
// Threads: Start and FinishAfterJobs on the core's thread while no slice job
// runs; RunDecoded from any number of slice jobs at once.
#pragma once

#include "codec/avc/deblock.h"
#include "codec/avc/decoder/decoder_picture.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace ns_avc {

class rvcCDecRowFilter {
public:
    // Prepares a picture: the slices by first macroblock (each ends where the
    // next starts). False (nothing armed) when a slice starts outside the
    // picture or the row counters cannot be had.
    bool Start(rvcCDeblock* deblocker, const rvcMbInfoArrays* arrays, const rvcCYuvPicture& picture,
               int32_t widthMbs, int32_t heightMbs, const std::map<uint32_t, uint32_t>& slices);
    // A slice job decoded `count` more macroblocks of `row`; filters what that
    // made ready unless another job is filtering.
    void RunDecoded(int32_t row, int32_t count);
    // After the jobs: the rows not filtered yet, in order.
    void FinishAfterJobs();

    // Rows filtered inside the jobs in the last picture (statistics for tests
    // and benches; read after the jobs).
    int32_t rowsInJobs() const { return rowsInJobs_; }

private:
    bool Ready(int32_t row) const;
    // Filters rows while they are ready; the caller holds the token.
    void FilterReady(bool inJob);
    void FilterRow(int32_t row);

    rvcCDeblock* deblocker_ = nullptr;
    const rvcMbInfoArrays* arrays_ = nullptr;
    uint8_t* luma_ = nullptr;
    uint8_t* cb_ = nullptr;
    uint8_t* cr_ = nullptr;
    int64_t lumaStride_ = 0, chromaStride_ = 0;
    int32_t widthMbs_ = 0, heightMbs_ = 0;
    // The macroblocks whose edges towards an earlier slice are computed when
    // their row is filtered: [first, first + min(length, widthMbs)) of each
    // slice, in picture order; zoneCursor_ the first zone not behind the
    // filter (the token holder's).
    struct Zone {
        int32_t first, end;
    };
    std::vector<Zone> zones_;
    size_t zoneCursor_ = 0;
    int32_t rowsInJobs_ = 0;
    // Macroblocks decoded per row.
    std::unique_ptr<std::atomic<int32_t>[]> decoded_;
    int32_t rowCapacity_ = 0;
    // The next row to filter (written by the token holder).
    alignas(64) std::atomic<int32_t> filtered_{0};
    alignas(64) std::atomic<int32_t> token_{0};
};

}  // namespace ns_avc
