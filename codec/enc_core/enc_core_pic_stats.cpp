// The encoder core's picture statistics: three objects, one for the
// picture's analysis against its reference, one for the adaptive quantiser
// against the previous source picture and one for the weighted reference;
// each computes what the layer configuration makes available of what its
// caller asks for.
#include <memory>

#include "codec/avc/weighted_predict.h"
#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_core_result.h"
#include "codec/util/cpu_flags.h"

namespace ns_avc {

namespace {

// Request words of the analyses (rvcCPicStats::AvailableStats): every
// statistic may be allocated; each step asks for its own.
constexpr uint32_t kAllStats = 0x1F;
constexpr uint32_t kIntraWeighted = 0x05, kIntra = 0x0D;
constexpr uint32_t kInterBelowTop = 0x12, kInterTop = 0x1E;
constexpr uint32_t kWeightedTop = 0x0E, kWeightedBelowTop = 0x02;
constexpr uint32_t kAdaptive = 0x0C;

rvcStatsPicture StatsPicture(const rvcEncPicture& picture, uint16_t changeLevel) {
    rvcStatsPicture p;
    p.luma = picture.y();
    p.stride = picture.stride_y();
    p.change_level = changeLevel;
    return p;
}

}  // namespace

ns_util::rvcResult rvcCEncoderCore::CreatePictureStats() {
    const uint32_t cpu = ns_util::rvc_cpu_flags();
    for (std::unique_ptr<rvcCPicStats>* slot : {&picStats_, &aqPicStats_, &wpPicStats_}) {
        if (*slot) continue;
        ns_util::rvcResult r = 0;
        slot->reset(rvcCPicStats::Create(cpu, &threads_, &r));
        if (!*slot) return ns_util::rvcFailed(r) ? r : ps_error::kNoObject;
    }
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::ConfigurePictureStats(const rvcEncStreamConfig& cfg) {
    currentStats_ = nullptr;
    currentTotal_ = 0;
    if (ns_util::rvcResult r = CreatePictureStats()) return r;
    const uint32_t arrays = rvcCPicStats::ArraysForStats(rvcCPicStats::AvailableStats(&layer_));
    for (rvcCPicStats* s : {picStats_.get(), aqPicStats_.get(), wpPicStats_.get()})
        if (ns_util::rvcResult r = s->Alloc(arrays, cfg.width, cfg.height)) return r;
    // The bands run on the core's thread manager (an inline one for a
    // single thread).
    if (threads_.manager() == nullptr) {
        ns_util::rvcResult r = 0;
        if (threads_.Acquire(1, &r) == nullptr) return ns_util::rvcFailed(r) ? r : enc_core_error::kBadConfig;
    }
    for (rvcCPicStats* s : {picStats_.get(), aqPicStats_.get(), wpPicStats_.get()})
        if (ns_util::rvcResult r = s->SetupThreads()) return r;
    return 0;
}

void rvcCEncoderCore::FreePictureStats() {
    currentStats_ = nullptr;
    currentTotal_ = 0;
    for (rvcCPicStats* s : {picStats_.get(), aqPicStats_.get(), wpPicStats_.get()})
        if (s != nullptr) (void)s->Free();
    weightedSource_.reset();
}

const rvcEncPicture* rvcCEncoderCore::SourceReference() const {
    if (!srcList_ || srcList_->list0_length() <= 0) return nullptr;
    const rvcEncSourceRecord* record = srcList_->list0(0);
    return record != nullptr ? record->picture.get() : nullptr;
}

ns_util::rvcResult rvcCEncoderCore::MeasurePicture(const PictureFlow& flow) {
    const rvcEncPicture& current = *CurrentSource();
    const rvcStatsPicture cur = StatsPicture(current, 0);
    const int32_t kind = flow.Kind();
    ns_util::rvcResult r = 0;
    if (kind == 2 || kind == 3) {
        // A weighted picture is measured against itself; so is the first
        // picture, which has no previous one (its differences are zero).
        const rvcEncPicture* previous = LastSource();
        const bool self = layer_.picture_wp_flag == 1 || previous == nullptr;
        const rvcStatsPicture ref = self ? cur : StatsPicture(*previous, lastChangeLevel_);
        r = picStats_->Compute(&cur, &ref, &layer_, kAllStats, layer_.picture_wp_flag == 1 ? kIntraWeighted : kIntra);
    } else {
        const rvcEncPicture* reference = SourceReference();
        if (reference == nullptr) return enc_core_error::kNoSourcePicture;
        const rvcStatsPicture ref = StatsPicture(*reference, lastChangeLevel_);
        const bool top = flow.tid >= cfg_.temporal_layers - 1;
        const uint32_t wanted = kind == 4 ? 0u : top ? kInterTop : kInterBelowTop;
        r = picStats_->Compute(&cur, &ref, &layer_, kAllStats, wanted);
    }
    if (r != 0) return r;
    currentStats_ = picStats_->record();
    currentTotal_ = picStats_->total();
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::MeasureAgainstPrevious(const rvcEncPicture& previous) {
    const rvcStatsPicture cur = StatsPicture(*CurrentSource(), 0);
    const rvcStatsPicture ref = StatsPicture(previous, lastChangeLevel_);
    return aqPicStats_->Compute(&cur, &ref, &layer_, kAdaptive, kAdaptive);
}

ns_util::rvcResult rvcCEncoderCore::MeasureWeightedSource(int32_t tid, int32_t weight, int32_t logWD, int32_t offset) {
    const rvcEncPicture* source = SourceReference();
    if (source == nullptr) return enc_core_error::kNoSourcePicture;
    if (!weightedSource_) weightedSource_ = std::make_unique<rvcEncPicture>();
    if (weightedSource_->width() != source->width() || weightedSource_->height() != source->height())
        if (ns_util::rvcResult r = weightedSource_->Allocate(source->width(), source->height())) return r;
    rvcWeightBlockC(weightedSource_->y(), weightedSource_->stride_y(), source->y(), source->stride_y(), source->width(),
                    source->height(), logWD, weight, offset);
    const rvcStatsPicture cur = StatsPicture(*CurrentSource(), 0);
    const rvcStatsPicture ref = StatsPicture(*weightedSource_, lastChangeLevel_);
    const bool top = tid >= cfg_.temporal_layers - 1;
    return wpPicStats_->Compute(&cur, &ref, &layer_, kAllStats, top ? kWeightedTop : kWeightedBelowTop);
}

}  // namespace ns_avc
