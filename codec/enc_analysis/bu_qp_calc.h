// Basic-unit QP control of the video rate control: the complexity of every
// basic unit (a run of whole macroblock rows) of a slice, measured from the
// picture statistics, and the per-slice calculator that splits the slice's
// budget over its units, gives each unit a QP from the rate model within the
// QP limits, and accounts what the macroblocks really took.
//
// Threads: one measurer and one calculator per slice; each is used by the
// core's thread (set-up) and then by its slice's thread only.
#pragma once

#include <cstdint>

#include "codec/enc_analysis/pic_stats_data.h"
#include "codec/enc_analysis/rate_ctrl_base.h"
#include "codec/enc_analysis/rate_model.h"
#include "codec/util/result.h"

namespace ns_avc {

namespace bu_error {
inline constexpr ns_util::rvcResult kUnitArray = static_cast<ns_util::rvcResult>(0xF61DFFEFu);
inline constexpr ns_util::rvcResult kUnitRecords = static_cast<ns_util::rvcResult>(0xF4F6FFEFu);
}  // namespace bu_error

class rvcCSliceBuInfo {
public:
    explicit rvcCSliceBuInfo(int32_t instanceId) : instanceId_(instanceId) {}
    virtual ~rvcCSliceBuInfo();
    rvcCSliceBuInfo(const rvcCSliceBuInfo&) = delete;
    rvcCSliceBuInfo& operator=(const rvcCSliceBuInfo&) = delete;

    void SetPictureType(int32_t intra) { intra_ = intra; }
    void SetStatistics(const rvcPicStatsData* stats) { stats_ = stats; }
    ns_util::rvcResult Resize(int32_t first, int32_t last);
    // Fills the unit complexities (1/1024 units) and the average.
    ns_util::rvcResult Measure(int32_t first, int32_t last, int32_t unitSize);
    static uint32_t MbSad(const uint16_t* fourSads) {
        return uint32_t{fourSads[0]} + fourSads[1] + fourSads[2] + fourSads[3];
    }
    const uint32_t* units() const { return units_; }
    int32_t unit_count() const { return unitCount_; }
    int32_t average() const { return average_; }
    int32_t mb_count() const { return mbCount_; }

private:
    int32_t instanceId_;
    int32_t intra_ = 0;
    int32_t first_ = 0, last_ = -1, mbCount_ = 0;
    int32_t unitSize_ = 1;
    int32_t unitCount_ = 0, unitCapacity_ = 0;
    uint32_t* units_ = nullptr;
    int32_t average_ = 1;
    const rvcPicStatsData* stats_ = nullptr;
};

class rvcCBuQpCalcNew {
public:
    rvcCBuQpCalcNew(int32_t instanceId, const rvcRcQpLimits* limits);
    virtual ~rvcCBuQpCalcNew();
    rvcCBuQpCalcNew(const rvcCBuQpCalcNew&) = delete;
    rvcCBuQpCalcNew& operator=(const rvcCBuQpCalcNew&) = delete;

    void SetPictureType(int32_t intra);
    ns_util::rvcResult SetupSlice(int32_t first, int32_t last, int32_t unitSize);
    void StartSliceBudget(int32_t target);
    uint8_t BuQp(int32_t mb);
    void Update(int32_t bits, uint8_t qp);
    // Rows coded out of order. PlanRowUnit plans the unit of the row that
    // starts at rowFirstMb without changing anything: every unit of the
    // slice up to it as BuQp would at its first macroblock, but with
    // spent[k] (the bits spent before unit k of the slice, as the caller
    // knows them) in place of the running count, so its result depends on
    // those bits only. RowMbQp: a macroblock's QP in that row after rowBits
    // bits of it. AccountUnit books a coded row into the unit's record and
    // the slice's remaining bits (in coding order, once the rows are done).
    ns_util::rvcResult PlanRowUnit(int32_t rowFirstMb, const int32_t* spent, rvcRcRowUnit* out) const;
    uint8_t RowMbQp(const rvcRcRowUnit& row, int32_t rowMbs, int32_t rowBits) const;
    void AccountUnit(const rvcRcRowUnit& row, int32_t bits, int32_t mbs);
    int32_t first_unit() const { return firstUnit_; }
    uint8_t ClampBuQp(int32_t intra, int32_t q, int32_t span, int32_t endsPicture) const;
    uint8_t ClampBuQpPredicted(int32_t q, int32_t span, int32_t endsPicture) const;
    uint8_t ClampBuQpIntra(int32_t q, int32_t span, int32_t endsPicture) const;
    void SetModel(double alpha, double beta) { model_ = {alpha, beta}; }
    void PrintBuRcInfo() const;
    void Release();

    // Settings the video controller makes per picture and slice.
    void SetPictureLambda(double l) { pictureLambda_ = l; }
    void SetReferenceQp(uint8_t q) { referenceQp_ = q; }
    void SetEndsPicture(int32_t e) { endsPicture_ = e; }
    void SetUnitComplexities(const uint32_t* c) { complexities_ = c; }
    void SetPictureComplexity(int32_t c) { pictureComplexity_ = c; }
    void SetPictureQp(uint8_t q) { pictureQp_ = currentQp_ = q; }
    void SetWideWindow() { windowLow_ = 0, windowHigh_ = 3; }
    void SetOverrunEscape(int32_t e) { overrunEscape_ = e; }
    void SetGridOrigin(int32_t o) { origin_ = o; }
    void SetUnitSize(int32_t s) { unitSize_ = s > 0 ? s : 1; }

    const rvcRcUnitRecord* records() const { return records_; }
    int32_t records_in_use() const { return recordsInUse_; }
    int32_t slice_remaining() const { return sliceRemaining_; }
    uint8_t current_qp() const { return currentQp_; }
    int32_t unit_size() const { return unitSize_; }

private:
    // BuQp's planning of unit u at its first macroblock mb, with the slice's
    // remaining bits, the QP and lambda of the unit before (lambda 0: none).
    uint8_t PlanUnit(int32_t u, int32_t mb, int32_t remaining, int32_t current, double previousLambda,
                     double* lambda, double* target) const;
    double PreviousLambda(int32_t u) const;
    uint8_t ClampWith(int32_t intra, int32_t q, int32_t span, int32_t endsPicture, int32_t current,
                      int32_t remaining) const;
    uint8_t ClampPredicted(int32_t q, int32_t span, int32_t endsPicture, int32_t current, int32_t remaining) const;
    uint8_t ClampIntra(int32_t q, int32_t span, int32_t endsPicture, int32_t current) const;

    int32_t instanceId_;
    const rvcRcQpLimits* limits_;
    int32_t origin_ = 0;
    int32_t first_ = 0, last_ = 0, unitSize_ = 1;
    int32_t firstUnit_ = 0, lastUnit_ = 0;
    int32_t sliceRemaining_ = 0;
    // The slice's budget at its start: what wavefront rows plan from
    // (PlanRowUnit), untouched by the bookings of the slice's writer, which
    // may run on another thread while rows are planned.
    int32_t sliceBudget_ = 0;
    int32_t currentUnit_ = 0;
    uint8_t pictureQp_ = 28, currentQp_ = 28;
    double currentLambda_;
    uint8_t referenceQp_ = 28;
    int32_t unitCount_ = 0, recordsInUse_ = 0, recordCapacity_ = 0;
    const uint32_t* complexities_ = nullptr;
    int32_t unitTarget_ = 0;
    int32_t intra_ = 0;
    int8_t windowLow_ = 0, windowHigh_ = 0;
    rvcRcUnitRecord* records_ = nullptr;
    double pictureLambda_ = 0;
    int32_t unitBits_ = 0;
    rvcRcModel model_{0.5, -0.6};
    int32_t endsPicture_ = 0;
    int32_t overrunEscape_ = 0;
    int32_t pictureComplexity_ = 1;
};

}  // namespace ns_avc
