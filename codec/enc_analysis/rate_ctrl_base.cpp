/*
 * Implements the state and default behaviour shared by the encoder's rate controllers, the
 * controller that codes with a configured fixed QP, and the factory that picks a controller by
 * mode. StartPicture stores the picture's settings; within a slice the base class records the
 * writer's position at StartSlice and GetMbQp, and EndSlice and UpdateMb turn it into sizes. Those
 * positions live in four per-slice arrays, which SetSliceLayout must have allocated before the
 * slice calls. The fixed controller settles its QP once per picture in StartPicture, and
 * PrepareRecode raises it when a picture has to be coded again.
 */
#include "codec/enc_analysis/rate_ctrl_base.h"

#include <new>

#include "codec/enc_analysis/video_rate_ctrl.h"
#include "codec/util/aligned_memory.h"

namespace ns_avc {

rvcCRateCtrlBase::rvcCRateCtrlBase(int32_t instanceId) : instanceId_(instanceId) {}

// The call names the base version explicitly, since the derived part of the object is already
// destroyed at this point.
rvcCRateCtrlBase::~rvcCRateCtrlBase() { rvcCRateCtrlBase::FreeSliceState(); }

// A null configuration is accepted and leaves the mode as it was, unlike in the fixed controller,
// which reports an error.
ns_util::rvcResult rvcCRateCtrlBase::Configure(const rvcEncLayerConfig* config) {
    if (config != nullptr) mode_ = config->ratectrl_mode;
    return 0;
}

// Only limits later SetSliceCount calls; a slice count already stored is not cut down.
ns_util::rvcResult rvcCRateCtrlBase::SetMaxSliceCount(int32_t count) {
    maxSliceCount_ = count;
    return 0;
}

ns_util::rvcResult rvcCRateCtrlBase::SetSliceCount(int32_t count) {
    // The upper limit is applied before the lower one, so the result is at least 1 even while the
    // maximum is 0.
    if (count > maxSliceCount_) count = maxSliceCount_;
    sliceCount_ = count < 1 ? 1 : count;
    return 0;
}

// Reads config without a check, so the StartPicture versions test it for null first.
void rvcCRateCtrlBase::StoreCommonSettings(const rvcEncLayerConfig* config, int32_t intra, int32_t hold,
                                           uint8_t referenceQp, int32_t referenceIdr) {
    forcedQp_ = config->forced_qp;
    intraPicture_ = intra;
    hold_ = hold;
    rangeMode_ = config->qp_range_mode > 0 ? 1 : 0;
    // The frame rate is kept as an integer in units of 1/1024: 29.97 becomes 30689.
    float rate = config->frame_rate * 1024.0f;
    if (!(rate >= 1.0f)) rate = 1.0f;  // also NaN
    // This is the largest float below 2^31. Converting a larger value to int32_t would be
    // undefined behaviour.
    if (rate > 2147483520.0f) rate = 2147483520.0f;
    configuredFrameRate_ = static_cast<int32_t>(rate);
    referencePictureQp_ = referenceQp;
    referencePictureIdr_ = referenceIdr;
    pictureQpOnly_ = config->picture_qp_only == 1 ? 1 : 0;
}

ns_util::rvcResult rvcCRateCtrlBase::StartPicture(const rvcEncLayerConfig* config, int32_t intra, int32_t hold,
                                                  int32_t /*type4*/, int32_t /*temporalLayer*/, uint8_t referenceQp,
                                                  int32_t referenceIdr) {
    if (config == nullptr) return rc_error::kNoStatistics;
    StoreCommonSettings(config, intra, hold, referenceQp, referenceIdr);
    return 0;
}

// The default never asks for pictures to be skipped. The budget flag is not written, so the caller
// must have initialised it.
ns_util::rvcResult rvcCRateCtrlBase::EndPicture(int32_t /*temporalLayer*/, int32_t pictureBits, int32_t* skipCount,
                                                int32_t* /*budgetFlag*/) {
    if (skipCount != nullptr) *skipCount = 0;
    lastPictureSize_ = pictureBits;
    return 0;
}

ns_util::rvcResult rvcCRateCtrlBase::StartSlice(int32_t, int32_t slice, int32_t, int32_t,
                                                const ns_base::rvcCEncBitstream* writer) {
    if (!SliceOk(slice)) return rc_error::kSliceIndex;
    // Kept until EndSlice and GetSliceBits subtract it from the writer's later position.
    sliceStart_[slice] = static_cast<int32_t>(Position(writer));
    return 0;
}

ns_util::rvcResult rvcCRateCtrlBase::EndSlice(int32_t, int32_t slice, const ns_base::rvcCEncBitstream* writer) {
    if (!SliceOk(slice)) return rc_error::kSliceIndex;
    // With a start position of 1200 and a position of 5200 now, the slice size is 4000. StartSlice
    // must have run for this slice, or the difference is taken from an older start.
    sliceSize_[slice] = static_cast<int32_t>(Position(writer)) - sliceStart_[slice];
    return 0;
}

// Marks where the macroblock starts, even if qp is null, and hands out a constant QP of 28. It
// must come before UpdateMb for the same macroblock.
ns_util::rvcResult rvcCRateCtrlBase::GetMbQp(int32_t slice, int32_t, uint8_t* qp,
                                             const ns_base::rvcCEncBitstream* writer) {
    if (!SliceOk(slice)) return rc_error::kSliceIndex;
    mbStart_[slice] = static_cast<int32_t>(Position(writer));
    if (qp != nullptr) *qp = 28;
    return 0;
}

ns_util::rvcResult rvcCRateCtrlBase::UpdateMb(int32_t, int32_t slice, int32_t, uint8_t,
                                              const ns_base::rvcCEncBitstream* writer) {
    if (!SliceOk(slice)) return rc_error::kSliceIndex;
    // One entry per slice, so it holds the size of the slice's latest macroblock only.
    mbSize_[slice] = static_cast<int32_t>(Position(writer)) - mbStart_[slice];
    return 0;
}

// Succeeds without writing *qp, so the caller's value stays in place.
ns_util::rvcResult rvcCRateCtrlBase::GetMbQpWpp(int32_t, int32_t, uint8_t*, const ns_base::rvcCEncBitstream*) {
    return 0;
}

ns_util::rvcResult rvcCRateCtrlBase::UpdateMbWpp(int32_t, int32_t, int32_t, uint8_t,
                                                 const ns_base::rvcCEncBitstream*) {
    return 0;
}

// Resets the whole row unit and then sets its QP to the picture QP, which RowMbQpWpp returns for
// every macroblock of the row. A null output gives the same error as a bad slice index.
ns_util::rvcResult rvcCRateCtrlBase::PlanRowWpp(int32_t slice, int32_t, int32_t, int32_t, const int32_t*, int32_t,
                                                rvcRcRowUnit* out) const {
    if (!SliceOk(slice) || out == nullptr) return rc_error::kSliceIndex;
    *out = rvcRcRowUnit{};
    out->qp = pictureQp_;
    return 0;
}

uint8_t rvcCRateCtrlBase::RowMbQpWpp(int32_t, const rvcRcRowUnit& row, int32_t, int32_t) const { return row.qp; }

ns_util::rvcResult rvcCRateCtrlBase::AccountRowWpp(int32_t slice, const rvcRcRowUnit&, int32_t, int32_t) {
    return SliceOk(slice) ? 0 : rc_error::kSliceIndex;
}

int32_t rvcCRateCtrlBase::NeedsRecode(int32_t, int32_t, double) { return 0; }

void rvcCRateCtrlBase::PrepareRecode(double, int32_t) {}

// Needs a non-zero frame rate and otherwise changes nothing. The count is limited to 1 to 8.
ns_util::rvcResult rvcCRateCtrlBase::SetTemporalLayers(int32_t count) {
    if (frameRate_ == 0) return rc_error::kNoFrameRate;
    if (count < 1) count = 1;
    if (count > 8) count = 8;
    // The period doubles with each layer: 3 layers give 4 and top layer 2. At most 8 layers give
    // 128, which still fits in uint8_t.
    temporalPeriod_ = static_cast<uint8_t>(1u << (count - 1));
    topTemporalLayer_ = static_cast<uint8_t>(count - 1);
    return 0;
}

// Adds in 32 bits so that a negative offset cannot wrap, then limits to the H.264 QP range: 50
// with offset 4 gives 51.
uint8_t rvcCRateCtrlBase::GetPictureQp() {
    const int32_t q = int32_t{pictureQp_} + qpOffset_;
    return static_cast<uint8_t>(q < 0 ? 0 : (q > 51 ? 51 : q));
}

void rvcCRateCtrlBase::SetQpOffset(int8_t offset) { qpOffset_ = offset; }

// Size of the slice so far, without ending it. A bad index gives 0 rather than an error code.
int32_t rvcCRateCtrlBase::GetSliceBits(int32_t slice, const ns_base::rvcCEncBitstream* writer) {
    if (!SliceOk(slice)) return 0;
    return static_cast<int32_t>(Position(writer)) - sliceStart_[slice];
}

ns_util::rvcResult rvcCRateCtrlBase::SetPictureStats(int32_t, const rvcPicStatsData* stats) {
    if (stats == nullptr) return rc_error::kNoStatistics;
    // Only the pointer is kept, so the statistics must outlive their use by this controller.
    pictureStats_ = stats;
    return 0;
}

// Grows the per-slice arrays when needed and never shrinks them. The layout is held by pointer and
// is replaced even if the allocation then fails.
ns_util::rvcResult rvcCRateCtrlBase::SetSliceLayout(int32_t count, const ns_util::rvcCPairList* layout) {
    sliceLayout_ = layout;
    if (count > sliceCapacity_) {
        // Must run before AllocSliceState, which overwrites the pointers. Old positions and sizes
        // are not carried over, and after a failed allocation capacity and slices in use are both
        // 0.
        FreeSliceState();
        const ns_util::rvcResult r = AllocSliceState(count);
        if (ns_util::rvcFailed(r)) return r;
    }
    slicesInUse_ = count;
    return 0;
}

void rvcCRateCtrlBase::SetPictureSad(uint32_t) {}

// Held by pointer; null removes the override that the fixed controller's GetPictureQp looks for.
void rvcCRateCtrlBase::SetExternalQpRecord(const rvcRcExternalQp* record) { externalQp_ = record; }

void rvcCRateCtrlBase::SetBackgroundInfo(const uint8_t* map, int32_t sharePercent) {
    backgroundMap_ = map;
    backgroundShare_ = sharePercent;
}

int32_t rvcCRateCtrlBase::GetMode() const { return mode_; }

const rvcRcQpLimits* rvcCRateCtrlBase::GetQpLimits() const { return &limits_; }

uint8_t rvcCRateCtrlBase::GetLastPictureQp() const { return lastAverageQp_; }

// All four arrays or none: the members change only after every allocation has succeeded. A count
// of zero or less succeeds without allocating.
ns_util::rvcResult rvcCRateCtrlBase::AllocSliceState(int32_t count) {
    if (count <= 0) return 0;
    const size_t bytes = sizeof(int32_t) * static_cast<size_t>(count);
    const auto owner = static_cast<uint32_t>(instanceId_);
    auto* a = static_cast<int32_t*>(ns_util::rvcAlignedCalloc(bytes, ns_util::rvcTag(0x136, owner)));
    auto* b = static_cast<int32_t*>(ns_util::rvcAlignedCalloc(bytes, ns_util::rvcTag(0x137, owner)));
    auto* c = static_cast<int32_t*>(ns_util::rvcAlignedCalloc(bytes, ns_util::rvcTag(0x138, owner)));
    auto* d = static_cast<int32_t*>(ns_util::rvcAlignedCalloc(bytes, ns_util::rvcTag(0x139, owner)));
    if (a == nullptr || b == nullptr || c == nullptr || d == nullptr) {
        ns_util::rvcAlignedFree(a);
        ns_util::rvcAlignedFree(b);
        ns_util::rvcAlignedFree(c);
        ns_util::rvcAlignedFree(d);
        return rc_error::kSliceStateMemory;
    }
    sliceStart_ = a;
    mbStart_ = b;
    sliceSize_ = c;
    mbSize_ = d;
    sliceCapacity_ = count;
    return 0;
}

void rvcCRateCtrlBase::FreeSliceState() {
    ns_util::rvcAlignedFree(sliceStart_);
    ns_util::rvcAlignedFree(mbStart_);
    ns_util::rvcAlignedFree(sliceSize_);
    ns_util::rvcAlignedFree(mbSize_);
    // Clearing the pointers lets the destructor or a later layout change call this again without
    // freeing twice.
    sliceStart_ = mbStart_ = sliceSize_ = mbSize_ = nullptr;
    sliceCapacity_ = 0;
    slicesInUse_ = 0;
}

// ---- Fixed QP ----------------------------------------------------------------

rvcCDisableRateCtrl::rvcCDisableRateCtrl(int32_t instanceId) : rvcCRateCtrlBase(instanceId) {
    // Without range mode a fixed QP below 12 is raised to 12; StartPicture applies these limits
    // through ClampQp.
    limits_.min_qp = limits_.min_intra_qp = 12;
    limits_.max_qp = limits_.max_intra_qp = 51;
}

namespace {
// A configured QP of 0 counts as not set and becomes 28.
int32_t ConfiguredQp(const rvcEncLayerConfig* config) { return config->fixqp == 0 ? 28 : config->fixqp; }
}  // namespace

// Setting the temporal layers fails while the frame rate is 0; the mode is then already stored,
// but the picture QP keeps its earlier value.
ns_util::rvcResult rvcCDisableRateCtrl::Configure(const rvcEncLayerConfig* config) {
    if (config == nullptr) return rc_error::kNoStatistics;
    mode_ = config->ratectrl_mode;
    const ns_util::rvcResult r = SetTemporalLayers(config->temporal_layer_num);
    if (ns_util::rvcFailed(r)) return r;
    pictureQp_ = static_cast<uint8_t>(ConfiguredQp(config));
    return 0;
}

ns_util::rvcResult rvcCDisableRateCtrl::StartPicture(const rvcEncLayerConfig* config, int32_t intra, int32_t hold,
                                                     int32_t, int32_t temporalLayer, uint8_t referenceQp,
                                                     int32_t referenceIdr) {
    if (config == nullptr) return rc_error::kNoStatistics;
    StoreCommonSettings(config, intra, hold, referenceQp, referenceIdr);
    const int32_t layers = config->temporal_layer_num < 1 ? 1 : config->temporal_layer_num;
    // Recomputes the layers only when their number has changed: 3 layers match a period of 4. The
    // test for 8 comes first, so larger counts keep the current setting and never reach the shift.
    if (layers <= 8 && temporalPeriod_ != (1u << (layers - 1))) {
        const ns_util::rvcResult r = SetTemporalLayers(layers);
        if (ns_util::rvcFailed(r)) return r;
    }
    // Signed arithmetic: a low QP lowered further stays at the minimum
    // instead of wrapping round to the maximum.
    int32_t q = ConfiguredQp(config);
    const int32_t top = topTemporalLayer_;
    // Lower temporal layers get a lower QP because other pictures depend on them. With QP 30 and 3
    // layers (top = 2), layer 0 gets 26, layer 1 gets 29 and layer 2 stays at 30.
    if (config->temporal_qp_cascade != 0 && top > 0) q = temporalLayer >= 1 ? q + (temporalLayer - top) : q - 2 - top;
    if (intra) q += config->intra_qp_offset;
    // Limited last, after the cascade and intra offsets, so their sum may leave the range in
    // between.
    fixedQp_ = ClampQp(rangeMode_, q);
    return 0;
}

ns_util::rvcResult rvcCDisableRateCtrl::EndPicture(int32_t, int32_t pictureBits, int32_t* skipCount, int32_t*) {
    if (skipCount != nullptr) *skipCount = 0;
    lastPictureSize_ = pictureBits;
    // Goes through GetPictureQp, so an external QP record, if set, is what gets remembered as the
    // last and reference QP.
    referenceQp_ = lastAverageQp_ = GetPictureQp();
    return 0;
}

// Every macroblock gets the picture's QP. No start position is recorded, since UpdateMb measures
// nothing in this controller.
ns_util::rvcResult rvcCDisableRateCtrl::GetMbQp(int32_t, int32_t, uint8_t* qp, const ns_base::rvcCEncBitstream*) {
    if (qp != nullptr) *qp = fixedQp_;
    return 0;
}

ns_util::rvcResult rvcCDisableRateCtrl::UpdateMb(int32_t, int32_t, int32_t, uint8_t,
                                                 const ns_base::rvcCEncBitstream*) {
    return 0;
}

// Asks for another pass from 1,000,000 bits upwards; a picture of 999,999 is kept.
int32_t rvcCDisableRateCtrl::NeedsRecode(int32_t pictureBits, int32_t, double) {
    return pictureBits >= 1000000 ? 1 : 0;
}

// Raises the QP by one step per call and limits it again, so at the maximum it no longer rises.
void rvcCDisableRateCtrl::PrepareRecode(double, int32_t) { fixedQp_ = ClampQp(rangeMode_, int32_t{fixedQp_} + 1); }

// Rate settings are accepted and ignored, because the QP does not depend on them.
ns_util::rvcResult rvcCDisableRateCtrl::SetFrameRate(uint32_t) { return 0; }

ns_util::rvcResult rvcCDisableRateCtrl::SetBitRate(uint32_t) { return 0; }

uint8_t rvcCDisableRateCtrl::GetPictureQp() {
    // The external record takes precedence and is returned as it is, without the offset or the 0
    // to 51 limit.
    if (externalQp_ != nullptr) return externalQp_->qp;
    const int32_t q = int32_t{fixedQp_} + qpOffset_;
    return static_cast<uint8_t>(q < 0 ? 0 : (q > 51 ? 51 : q));
}

// In range mode a forced QP below 128 replaces the given one, and otherwise the intra limits
// apply. The general limits follow in either case, so a forced QP of 5 still ends at the minimum
// of 12.
uint8_t rvcCDisableRateCtrl::ClampQp(int32_t rangeFlag, int32_t qp) {
    if (rangeFlag) {
        if (forcedQp_ < 128)
            qp = forcedQp_;
        else if (qp < limits_.min_intra_qp)
            qp = limits_.min_intra_qp;
        else if (qp > limits_.max_intra_qp)
            qp = limits_.max_intra_qp;
    }
    if (qp < limits_.min_qp) qp = limits_.min_qp;
    if (qp > limits_.max_qp) qp = limits_.max_qp;
    return static_cast<uint8_t>(qp);
}

// ---- Creation ----------------------------------------------------------------

rvcCRateCtrlBase* rvcCreateRateCtrl(int32_t instanceId, ns_util::rvcResult* result, int32_t mode,
                                    rvcCRateCtrlBase* current) {
    if (result != nullptr) *result = 0;
    if (current != nullptr) {
        const int32_t was = current->GetMode();
        // The existing controller is reused if it is of the same kind: a change between modes 1
        // and 2 returns it as it is, without setting the new mode here. A change to or from mode
        // 0, or an unknown mode, deletes it.
        if ((was == 0) == (mode == 0) && (mode == 0 || mode == 1 || mode == 2)) return current;
        // The caller's old pointer is invalid from here on, so it must take over the return value
        // even when that is null.
        delete current;
    }
    if (mode == 0) {
        auto* fixed = new (std::nothrow) rvcCDisableRateCtrl(instanceId);
        if (fixed != nullptr) {
            fixed->set_mode(0);
            return fixed;
        }
    }
    if (mode == 1 || mode == 2) {
        ns_util::rvcResult r = 0;
        auto* video = new (std::nothrow) rvcCVideoRateCtrl(instanceId, &r, mode);
        // The constructor reports failure through r, so a non-null object alone is not enough. A
        // failed one is deleted below, where null is harmless.
        if (video != nullptr && !ns_util::rvcFailed(r)) return video;
        delete video;
    }
    // An unknown mode and a failed creation both end here with the same error code.
    if (result != nullptr) *result = rc_error::kBadMode;
    return nullptr;
}

}  // namespace ns_avc
