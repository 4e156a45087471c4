// Slice-data decoding: the macroblock loop of one slice over the macroblock
// decoder, with the boundary strengths of each macroblock for the deblocking
// filter, and the slice's statistics (macroblocks decoded, QP sum).
//
// Threads: one object per slice job; several jobs may decode slices of one
// picture at once (disjoint macroblocks of the shared arrays and planes).
#pragma once

#include "codec/avc/deblock.h"
#include "codec/avc/decoder/dec_row_filter.h"
#include "codec/avc/decoder/decoder_picture.h"
#include "codec/avc/decoder/mb_decoder.h"
#include "codec/avc/decoder/wave_progress.h"
#include "codec/base/slice_header.h"
#include "codec/util/thread_pool.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace ns_avc {

namespace slicekind_fail {
inline constexpr uint32_t address_range = 0xFF3D;  // a macroblock outside the picture or the slice
inline constexpr uint32_t read_past_end = 0xFF7F;  // the syntax read beyond the slice data
inline constexpr uint32_t no_pps = 0xFF7E;
}  // namespace slicekind_fail

// Wavefront mode (one large slice): a parse job reads the macroblocks ahead
// and keeps what reconstruction needs; two reconstruction jobs take whole
// rows in turn, macroblock (r, x) waiting until it is parsed and macroblock
// (r - 1, min(x + 2, width - 1)) is reconstructed. With the deblocker in
// per-row mode, the job that finishes row y then filters row y - 1 (after
// row y - 2 is filtered): intra prediction of row y needs row y - 1
// unfiltered, and rows are filtered in picture order. Progress travels
// through counters (macroblocks parsed, columns done per row, rows
// filtered; see wave_progress.h) whose waiters ask for a few macroblocks at
// a time; an abort or the end of the slice releases every counter, which
// ends every wait.
//
// The parse-only slice data (rvcCParseDecSliceData, rvcCParseScDecSliceData)
// derive from this class: no samples, no boundary strengths, their own count
// of the macroblocks parsed.
class rvcCDecSliceData : public ns_util::rvcIThreadRoutine {
public:
    // By the mode byte (rvcModeParsesOnly, rvcModeScreenContent): the slice
    // data of the mode with the macroblock decoder of the same mode.
    static rvcCDecSliceData* Create(uint32_t instanceId, uint32_t mode, uint32_t cpuFlags, rvcCDeblock* deblocker,
                                    ns_util::rvcResult* result);
    ~rvcCDecSliceData() override { FreeLineBuffers(); }
    // Per sequence: the screen-content level of the SPS.
    void SetScLevel(uint8_t level) { mbDecoder_->SetScLevel(level); }

    // Per sequence: FreeLineBuffers, then the sizes of the macroblock
    // decoders (and their row buffers).
    ns_util::rvcResult SetPictureSize(const rvcMbInfoArrays* arrays, int32_t widthMbs, int32_t heightMbs);
    // Releases the wavefront row progress (CreateWavefrontContexts makes it
    // again for the sequence's height).
    void FreeLineBuffers() {
        rowsDone_.reset();
        rowCapacity_ = 0;
    }
    // Per sequence: the core's parsed-macroblock store for wavefront mode
    // (the block itself, so that the slice decoder sees it grow).
    void SetParsedArrays(const rvcParsedMbArrays* parsed) { parsedArrays_ = parsed; }
    ns_util::rvcResult SetPps(const rvcCPpsNal& pps, const rvcCSpsNal& sps);
    // Per sequence: the reconstruction jobs' decoders (plain ones, mode 0,
    // created once and kept) and the row counters for wavefront mode
    // (nothing when they exist for this size).
    ns_util::rvcResult CreateWavefrontContexts(uint32_t instanceId, uint32_t cpuFlags);
    // Per picture: wavefront mode on (with the manager the jobs run on and
    // the decoder's configured thread count, 0 when none is configured) or
    // off.
    void SetRowMode(bool on, ns_util::rvcCThreadMgr* manager, int32_t configuredThreads = 0) {
        rowMode_ = on;
        threadMgr_ = manager;
        configuredThreads_ = configuredThreads;
    }
    // The most jobs a wavefront slice runs: the parse job and two
    // reconstruction jobs (CAVLC). A CABAC slice runs one reconstruction job:
    // its slower parsing is what limits the rows.
    static constexpr int32_t kWavefrontJobs = 3;
    static int32_t WavefrontJobCount(bool cabac) { return cabac ? 2 : kWavefrontJobs; }
    // The jobs the last wavefront slice ran (0 before any).
    int32_t jobCount() const { return jobCount_; }
    // Parse only (no samples, no boundary strengths): fixed by the class.
    bool parseOnly() const { return parseOnly_; }
    const rvcCMbDecoder* mbDecoder() const { return mbDecoder_.get(); }
    // Parse only: 0 counts every macroblock; 1 stops a slice after its first
    // macroblock with a coded_block_pattern and counts only that one (or the
    // slice's last).
    void SetParseLevel(uint8_t level) { parseLevel_ = level; }
    // Per picture: the picture the slices decode into.
    virtual ns_util::rvcResult SetTargetPicture(const rvcCYuvPicture* picture);
    // Per picture: the analysis records and hint entries to fill (null: none).
    void SetRecords(rvcMbAnalysisRecord* analysis, rvcTrcHintEntry* hints) {
        mbDecoder_->SetRecords(analysis, hints);
        for (auto& d : reconDecoders_) d->SetRecords(analysis, nullptr);
    }
    // List 0 of the slice (entries not in reference state make their uses fail).
    virtual ns_util::rvcResult SetReferences(rvcCYuvPicture* const* list, int32_t count);
    // Per picture: where the slice reports each run of a row it decoded, for
    // the filter behind the slice jobs (null: nowhere).
    void SetRowFilter(rvcCDecRowFilter* filter) { rowFilter_ = filter; }
    void SetRange(uint32_t firstMb, uint32_t endMb) {
        firstMb_ = firstMb;
        endMb_ = endMb;
    }
    // Decodes the slice data that follows the header in reader (no PPS
    // bound yet: 0xFF7E).
    ns_util::rvcResult DecodeSlice(const rvcCSliceNalHeader& header, rvcCBsReader* reader);

    // A wavefront job (ns_util::rvcIThreadRoutine).
    ns_util::rvcResult Run(void* job) override;

    uint32_t mbCount() const { return mbCount_; }
    uint32_t qpSum() const { return qpSum_; }
    // Macroblocks of the last slice with the screen-content flag.
    uint32_t scCount() const { return scCount_; }

protected:
    struct rvcWavefrontJob {
        bool isParseJob = false;
        int32_t slot = 0;  // the job's waiter slot in the counters
        rvcCMbDecoder* decoder = nullptr;
    };

    rvcCDecSliceData(rvcCDeblock* deblocker, bool parseOnly) : deblocker_(deblocker), parseOnly_(parseOnly) {}
    // Parse only: whether macroblock addr, just parsed, counts in the
    // slice's statistics.
    virtual bool CountsParsedMb(uint32_t) const { return true; }
    // Per slice, the own macroblock decoder (StartSlice) or a given one from
    // macroblock firstMb on (StartSliceContext, the parse job's): slice id,
    // slice type, SliceQP, skip run, the entropy coding and its contexts.
    void StartSlice(const rvcCSliceNalHeader& header, rvcCBsReader* reader) {
        StartSliceContext(mbDecoder_.get(), header, reader, uint32_t(header.first_mb_in_slice));
    }
    void StartSliceContext(rvcCMbDecoder* decoder, const rvcCSliceNalHeader& header, rvcCBsReader* reader,
                           uint32_t firstMb) {
        decoder->StartSlice(&header, reader, header.sliceQp);
        startMb_ = firstMb;
    }
    // Positions a decoder on macroblock addr: outside the picture or the
    // slice's range is an address-range failure (0xFF3D); the next
    // macroblock of the same row advances the pointers, any other is placed
    // from its address.
    ns_util::rvcResult SeekMb(rvcCMbDecoder* decoder, uint32_t addr) {
        if (addr >= uint32_t(widthMbs_) * uint32_t(heightMbs_) || addr < firstMb_ || addr >= endMb_)
            return SeekFailure();
        if (addr > startMb_ && addr % uint32_t(widthMbs_) != 0)
            decoder->NextMbBuffers();
        else
            decoder->SetMbBuffers(addr);
        return 0;
    }
    static ns_util::rvcResult SeekFailure();
    // Screen content: the picture's side record (its map of exact copies)
    // for the macroblock decoder, and reference i's.
    void BindSideRecord(const rvcCYuvPicture* picture) {
        mbDecoder_->SetSideMap(picture->side ? picture->side->mbMap : nullptr);
    }
    void BindReferenceSide(int32_t i, const rvcCYuvPicture* p) {
        mbDecoder_->SetReferenceSide(i, p->side ? p->side->mbMap : nullptr,
                                     p->side ? static_cast<uint8_t>(p->side->contentChange) : 0);
    }
    ns_util::rvcResult DecodeSerial(const rvcCSliceNalHeader& header, rvcCBsReader* reader);
    ns_util::rvcResult DecodeWavefront(const rvcCSliceNalHeader& header, rvcCBsReader* reader);
    ns_util::rvcResult ParseJob();
    ns_util::rvcResult ReconJob(rvcCMbDecoder* decoder, int32_t slot);
    // After a reconstruction job rebuilt macroblock (row, x): its progress
    // for the row below, and at the row's end the per-row deblocking behind
    // it.
    ns_util::rvcResult FinishWavefrontMb(int32_t row, int32_t x, int32_t firstRow, rvcWaveProgress& done,
                                         int32_t slot) {
        const int32_t w = widthMbs_;
        if ((x + 1) % 2 == 0 || x + 1 == w) done.Raise(x + 1);
        if (x + 1 == w && filterRows_ && row > firstRow) return FilterBehind(row, slot);
        return 0;
    }
    // Per-row deblocking after row `row` is reconstructed: row - 1 (and row
    // itself when it is the last).
    ns_util::rvcResult FilterBehind(int32_t row, int32_t slot);
    ns_util::rvcResult FilterRow(int32_t row);
    void Abort();
    void FinishMb(uint32_t addr);
    // Parse level 1: whether the slice stops after this macroblock.
    bool StopsAtCoded() const { return parseOnly_ && parseLevel_ == 1 && *mbDecoder_->cursor().cbp != 0; }

    std::unique_ptr<rvcCMbDecoder> mbDecoder_;
    rvcCDeblock* deblocker_;
    rvcCDecRowFilter* rowFilter_ = nullptr;
    int32_t widthMbs_ = 0, heightMbs_ = 0;
    uint32_t firstMb_ = 0, endMb_ = 0;
    uint32_t startMb_ = 0;  // where the current slice loop started
    uint32_t mbCount_ = 0, qpSum_ = 0, scCount_ = 0;
    bool parseOnly_ = false;
    bool ppsBound_ = false;   // SetPps ran: slices can be decoded
    uint8_t parseLevel_ = 1;  // the core sets it per picture

    // Wavefront state.
    bool rowMode_ = false;
    ns_util::rvcCThreadMgr* threadMgr_ = nullptr;
    int32_t configuredThreads_ = 0;
    int32_t jobCount_ = 0;
    std::vector<std::unique_ptr<rvcCMbDecoder>> reconDecoders_;
    const rvcParsedMbArrays* parsedArrays_ = nullptr;
    // Macroblocks parsed (the next address), columns reconstructed per row,
    // rows filtered (the next row to filter).
    rvcWaveProgress parsedCount_;
    std::unique_ptr<rvcWaveProgress[]> rowsDone_;
    rvcWaveProgress filtered_;
    int32_t rowCapacity_ = 0;
    // Where the parse job found the slice's end (read after parsedArrays_ is released).
    std::atomic<uint32_t> sliceEnd_{0};
    bool filterRows_ = false;  // per-row deblocking in the jobs
    rvcPlaneSet planes_;
    int64_t lumaStride_ = 0, chromaStride_ = 0;
    std::atomic<int32_t> rowCounter_{0};
    std::atomic<int32_t> abort_{0};
    // The first failing job's result. The pool remembers only each worker's
    // last job, and a worker may run two jobs of one slice.
    std::atomic<ns_util::rvcResult> jobFailure_{0};
    int32_t endRow_ = 0;
    const rvcCSliceNalHeader* sliceHeader_ = nullptr;
    rvcCBsReader* reader_ = nullptr;
    const rvcMbInfoArrays* mbArrays_ = nullptr;
};

// Screen-content streams (low nibble 1, decoding samples): the base, with
// the side records of the target picture and the references bound to the
// screen-content macroblock decoder (its map of exact copies and their QP
// rule read them).
class rvcCScDecSliceData : public rvcCDecSliceData {
public:
    ns_util::rvcResult SetTargetPicture(const rvcCYuvPicture* picture) override;
    ns_util::rvcResult SetReferences(rvcCYuvPicture* const* list, int32_t count) override;

protected:
    friend class rvcCDecSliceData;
    explicit rvcCScDecSliceData(rvcCDeblock* deblocker) : rvcCDecSliceData(deblocker, false) {}
};

// Work mode 2, plain streams: parse level 1 counts only the slice's first
// macroblock with a coded_block_pattern, or its last; references are needed
// only for their marking.
class rvcCParseDecSliceData : public rvcCDecSliceData {
public:
    ns_util::rvcResult SetReferences(rvcCYuvPicture* const* list, int32_t count) override;

protected:
    friend class rvcCDecSliceData;
    explicit rvcCParseDecSliceData(rvcCDeblock* deblocker) : rvcCDecSliceData(deblocker, true) {}
    bool CountsParsedMb(uint32_t addr) const override;
};

// Work mode 2, screen-content streams: every macroblock parsed counts,
// whatever the parse level (the text macroblocks decode into the macroblock
// decoder's two-row ring).
class rvcCParseScDecSliceData : public rvcCParseDecSliceData {
public:
    // As the base, and the picture's side record for the map of exact copies.
    ns_util::rvcResult SetTargetPicture(const rvcCYuvPicture* picture) override;

protected:
    friend class rvcCDecSliceData;
    explicit rvcCParseScDecSliceData(rvcCDeblock* deblocker) : rvcCParseDecSliceData(deblocker) {}
    bool CountsParsedMb(uint32_t) const override { return true; }
};

}  // namespace ns_avc
