// The encoder's rate-control interface: the operations every rate controller
// offers, the state they share and the default implementations; and
// rvcCreateRateCtrl, which keeps, replaces or creates the controller of a
// configured mode.
//
// Calling order (the encoder core): per picture SetPictureStats (and, for
// predicted pictures, SetBackgroundInfo and SetPictureSad), StartPicture,
// GetPictureQp / SetQpOffset for adaptive quantisation, SetSliceLayout, then
// on the slice threads StartSlice, GetMbQp / UpdateMb per macroblock,
// EndSlice; then EndPicture and GetLastPictureQp.
//
// Threads: the core's thread calls the picture-level operations. Slice
// threads call StartSlice, EndSlice, GetMbQp, UpdateMb, their wavefront forms,
// GetSliceBits and GetPictureQp concurrently, each with its own slice index;
// these write only that slice's entries of the per-slice arrays. The core
// calls SetSliceLayout before and EndPicture after the slices of a picture.
#pragma once

#include <cstdint>

#include "codec/base/enc_bitstream.h"
#include "codec/enc_analysis/enc_layer_config.h"
#include "codec/util/result.h"
#include "codec/util/thread_pool.h"

namespace ns_avc {

struct rvcPicStatsData;  // the picture statistics record

// The QP ranges and steps a controller hands out by address.
struct rvcRcQpLimits {
    uint8_t min_qp = 12;
    uint8_t max_qp = 51;
    uint8_t min_intra_qp = 12;
    uint8_t max_intra_qp = 51;
    int8_t bu_step = 0;      // basic unit to basic unit
    int8_t picture_step = 0; // beyond the window around the reference QP
    int8_t bu_spread = 0;    // beyond the window around the picture QP
    int8_t window_low = 0;
    int8_t window_high = 0;
};

// The core's external control record as the fixed-QP controller reads it:
// when one is installed, its QP is the picture QP.
struct rvcRcExternalQp {
    int32_t forced_wp_decision = 0;
    uint8_t qp = 0;
};

// A basic unit as seen by a macroblock row coded out of order (wavefront
// rows): planned from the bits known to be spent before the unit, never
// from the calculator's running state (see PlanRowUnit).
struct rvcRcRowUnit {
    int32_t model = 0;  // 1: planned by the calculator; 0: qp is the row's QP as it stands
    int32_t unit = 0;
    uint8_t qp = 28;        // the unit's QP
    uint8_t escapeQp = 28;  // the QP of a macroblock after its row overran its share
    int32_t escape = 0;     // 1: the unit may escape so
    double lambda = 0;
    double unitTarget = 0;  // the unit's target in bits
    int32_t remaining = 0;  // the slice's bits left at the unit's start as planned
    int32_t span = 1;       // units from this one to the slice's end
};

namespace rc_error {
inline constexpr ns_util::rvcResult kBadMode = static_cast<ns_util::rvcResult>(0xFFCAFFEEu);
inline constexpr ns_util::rvcResult kNoFrameRate = static_cast<ns_util::rvcResult>(0xFEE5FFF5u);
inline constexpr ns_util::rvcResult kNoStatistics = static_cast<ns_util::rvcResult>(0xFEEFFFBFu);
inline constexpr ns_util::rvcResult kSliceStateMemory = static_cast<ns_util::rvcResult>(0xF87EFFEFu);
// A slice index outside the per-slice arrays (nothing is written).
inline constexpr ns_util::rvcResult kSliceIndex = static_cast<ns_util::rvcResult>(0xF87DFFF2u);
// A wavefront row planned without the bits of the rows its plan reads.
inline constexpr ns_util::rvcResult kRowsUnknown = static_cast<ns_util::rvcResult>(0xF87CFFF2u);
}  // namespace rc_error

class rvcCRateCtrlBase {
public:
    explicit rvcCRateCtrlBase(int32_t instanceId);
    virtual ~rvcCRateCtrlBase();
    rvcCRateCtrlBase(const rvcCRateCtrlBase&) = delete;
    rvcCRateCtrlBase& operator=(const rvcCRateCtrlBase&) = delete;

    virtual ns_util::rvcResult Configure(const rvcEncLayerConfig* config);
    virtual ns_util::rvcResult SetMaxSliceCount(int32_t count);
    virtual ns_util::rvcResult SetSliceCount(int32_t count);
    virtual ns_util::rvcResult StartPicture(const rvcEncLayerConfig* config, int32_t intra, int32_t hold,
                                            int32_t type4, int32_t temporalLayer, uint8_t referenceQp,
                                            int32_t referenceIdr);
    virtual ns_util::rvcResult EndPicture(int32_t temporalLayer, int32_t pictureBits, int32_t* skipCount,
                                          int32_t* budgetFlag);
    virtual ns_util::rvcResult StartSlice(int32_t ignored, int32_t slice, int32_t firstMb, int32_t lastMb,
                                          const ns_base::rvcCEncBitstream* writer);
    virtual ns_util::rvcResult EndSlice(int32_t ignored, int32_t slice, const ns_base::rvcCEncBitstream* writer);
    virtual ns_util::rvcResult GetMbQp(int32_t slice, int32_t mb, uint8_t* qp, const ns_base::rvcCEncBitstream* writer);
    virtual ns_util::rvcResult UpdateMb(int32_t sliceType, int32_t slice, int32_t mb, uint8_t qpUsed,
                                        const ns_base::rvcCEncBitstream* writer);
    virtual ns_util::rvcResult GetMbQpWpp(int32_t slice, int32_t mb, uint8_t* qp,
                                          const ns_base::rvcCEncBitstream* writer);
    virtual ns_util::rvcResult UpdateMbWpp(int32_t sliceType, int32_t slice, int32_t mb, uint8_t qpUsed,
                                           const ns_base::rvcCEncBitstream* writer);
    // 1 asks the core to code the picture again.
    // Wavefront rows: the rows of a slice coded concurrently, in whatever
    // timing. PlanRowWpp plans the row of slice `slice` that starts at
    // macroblock rowFirstMb (row `row` of the slice, rowMbs macroblocks
    // wide) from rowBits[k], the bits of the slice's rows 0 .. knownRows - 1,
    // and changes nothing: a basic unit is planned from the rows more than
    // kWppRowLag rows above its first row only (kRowsUnknown when knownRows
    // falls short), so the QPs never depend on how far other rows have got.
    // With at most kWppRowLag rows in flight those rows are always done.
    // RowMbQpWpp: a macroblock's QP in the planned row after rowBits bits
    // of the row. AccountRowWpp books a coded row, in coding order, once no
    // row of the slice is being coded any more (between StartSlice and EndSlice).
    static constexpr int32_t kWppRowLag = 8;
    virtual ns_util::rvcResult PlanRowWpp(int32_t slice, int32_t rowFirstMb, int32_t row, int32_t rowMbs,
                                          const int32_t* rowBits, int32_t knownRows, rvcRcRowUnit* out) const;
    virtual uint8_t RowMbQpWpp(int32_t slice, const rvcRcRowUnit& row, int32_t rowMbs, int32_t rowBits) const;
    virtual ns_util::rvcResult AccountRowWpp(int32_t slice, const rvcRcRowUnit& row, int32_t rowMbs, int32_t bits);
    virtual int32_t NeedsRecode(int32_t pictureBits, int32_t evaluationFlag, double score);
    virtual void PrepareRecode(double score, int32_t ignored);
    virtual ns_util::rvcResult SetFrameRate(uint32_t fps1024) = 0;
    virtual ns_util::rvcResult SetBitRate(uint32_t bitsPerSecond) = 0;
    virtual ns_util::rvcResult SetTemporalLayers(int32_t count);
    virtual uint8_t GetPictureQp();
    virtual void SetQpOffset(int8_t offset);
    virtual int32_t GetSliceBits(int32_t slice, const ns_base::rvcCEncBitstream* writer);
    virtual ns_util::rvcResult SetPictureStats(int32_t intra, const rvcPicStatsData* stats);
    virtual uint8_t ClampQp(int32_t rangeFlag, int32_t qp) = 0;
    virtual ns_util::rvcResult SetSliceLayout(int32_t count, const ns_util::rvcCPairList* layout);
    virtual void SetPictureSad(uint32_t sad);
    virtual void SetExternalQpRecord(const rvcRcExternalQp* record);
    virtual void SetBackgroundInfo(const uint8_t* map, int32_t sharePercent);
    virtual int32_t GetMode() const;
    virtual const rvcRcQpLimits* GetQpLimits() const;
    virtual uint8_t GetLastPictureQp() const;
    virtual ns_util::rvcResult AllocSliceState(int32_t count);
    virtual void FreeSliceState();

    // Read-only views for the core and tests.
    int32_t slice_count() const { return sliceCount_; }
    int32_t slices_in_use() const { return slicesInUse_; }
    int32_t slice_capacity() const { return sliceCapacity_; }
    int32_t last_picture_size() const { return lastPictureSize_; }
    int32_t mb_bits(int32_t slice) const { return slice >= 0 && slice < sliceCapacity_ ? mbSize_[slice] : 0; }
    int32_t slice_bits(int32_t slice) const {
        return slice >= 0 && slice < sliceCapacity_ ? sliceSize_[slice] : 0;
    }
    uint32_t frame_rate() const { return frameRate_; }
    uint8_t temporal_period() const { return temporalPeriod_; }
    uint8_t top_temporal_layer() const { return topTemporalLayer_; }

protected:
    // The settings every StartPicture stores first.
    void StoreCommonSettings(const rvcEncLayerConfig* config, int32_t intra, int32_t hold, uint8_t referenceQp,
                             int32_t referenceIdr);
    static int64_t Position(const ns_base::rvcCEncBitstream* writer) {
        return writer != nullptr ? writer->BitPosition() : 0;
    }
    bool SliceOk(int32_t slice) const { return slice >= 0 && slice < sliceCapacity_; }

    int32_t instanceId_;
    int32_t mode_ = 0;
    uint32_t frameRate_ = 30720;
    uint32_t bitRate_ = 512000;
    uint8_t temporalPeriod_ = 4;
    uint8_t topTemporalLayer_ = 0;
    const rvcPicStatsData* pictureStats_ = nullptr;
    int32_t lastPictureSize_ = 0;
    int32_t* sliceStart_ = nullptr;
    int32_t* mbStart_ = nullptr;
    int32_t* sliceSize_ = nullptr;
    int32_t* mbSize_ = nullptr;
    const uint8_t* backgroundMap_ = nullptr;
    int32_t backgroundShare_ = 0;
    uint8_t pictureQp_ = 28;
    rvcRcQpLimits limits_;
    int8_t qpOffset_ = 0;
    uint8_t referenceQp_ = 28;
    uint8_t lastAverageQp_ = 28;
    int8_t modelQp_ = -1;
    uint8_t fixedQp_ = 0;
    int32_t intraPicture_ = 0;
    int32_t rangeMode_ = 0;
    uint8_t forcedQp_ = 0xFF;
    int32_t maxSliceCount_ = 0;
    int32_t sliceCount_ = 0;
    const rvcRcExternalQp* externalQp_ = nullptr;
    int32_t hold_ = 0;
    int32_t configuredFrameRate_ = 1;
    uint8_t referencePictureQp_ = 28;
    int32_t referencePictureIdr_ = 0;
    int32_t pictureQpOnly_ = 0;
    const ns_util::rvcCPairList* sliceLayout_ = nullptr;
    int32_t slicesInUse_ = 0;
    int32_t sliceCapacity_ = 0;
};

// Mode 0: a fixed QP from the configuration, lowered on lower temporal layers
// (temporal_qp_cascade) and moved by intra_qp_offset on intra pictures.
class rvcCDisableRateCtrl : public rvcCRateCtrlBase {
public:
    explicit rvcCDisableRateCtrl(int32_t instanceId);

    ns_util::rvcResult Configure(const rvcEncLayerConfig* config) override;
    ns_util::rvcResult StartPicture(const rvcEncLayerConfig* config, int32_t intra, int32_t hold, int32_t type4,
                                    int32_t temporalLayer, uint8_t referenceQp, int32_t referenceIdr) override;
    ns_util::rvcResult EndPicture(int32_t temporalLayer, int32_t pictureBits, int32_t* skipCount,
                                  int32_t* budgetFlag) override;
    ns_util::rvcResult GetMbQp(int32_t slice, int32_t mb, uint8_t* qp,
                               const ns_base::rvcCEncBitstream* writer) override;
    ns_util::rvcResult UpdateMb(int32_t sliceType, int32_t slice, int32_t mb, uint8_t qpUsed,
                                const ns_base::rvcCEncBitstream* writer) override;
    int32_t NeedsRecode(int32_t pictureBits, int32_t evaluationFlag, double score) override;
    void PrepareRecode(double score, int32_t ignored) override;
    ns_util::rvcResult SetFrameRate(uint32_t fps1024) override;
    ns_util::rvcResult SetBitRate(uint32_t bitsPerSecond) override;
    uint8_t GetPictureQp() override;
    uint8_t ClampQp(int32_t rangeFlag, int32_t qp) override;

    uint8_t fixed_qp() const { return fixedQp_; }
    void set_mode(int32_t mode) { mode_ = mode; }
};

// The controller for `mode`: the current one when both modes are 0 or both
// non-zero, else a new one (the current one is deleted). Result 0, or
// rc_error::kBadMode and null for an unknown mode or a failed creation.
rvcCRateCtrlBase* rvcCreateRateCtrl(int32_t instanceId, ns_util::rvcResult* result, int32_t mode,
                                    rvcCRateCtrlBase* current);

}  // namespace ns_avc
