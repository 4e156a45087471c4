/*
 * Owns the two optional statistics buffers and keeps the raw pointers in stats_ in step with them:
 * both are set once allocation has succeeded and cleared whenever the buffers are freed.
 */
#include "codec/avc/decoder/dec_collector.h"

#include "codec/avc/decoder/decoder_result.h"

#include <new>

namespace ns_avc {

using ns_util::rvcResult;

rvcCDecCollector* rvcCDecCollector::Create(uint32_t instanceId, rvcResult* result) {
    auto* c = new (std::nothrow) rvcCDecCollector(instanceId);
    if (result) *result = c ? 0 : rvcDecFail(800, 0xFFEE);
    return c;
}

void rvcCDecCollector::FreeBuffers() {
    refBlock_.reset();
    analysis_.reset();
    recordCount_ = 0;
    stats_.refBlock = nullptr;
    stats_.analysis = nullptr;
}

void rvcCDecCollector::SetEnabled(int32_t flag) {
    enabled_ = flag;
    // Enabling also drops the buffers, so AllocBuffers has to run again before stats_ points at
    // any.
    FreeBuffers();
    stats_ = rvcDecPictureStats();
}

rvcResult rvcCDecCollector::AllocBuffers(uint32_t mbCount) {
    FreeBuffers();
    if (!enabled_) return 0;
    refBlock_.reset(static_cast<rvcDecRefBlock*>(
        ns_util::rvcAlignedCalloc(sizeof(rvcDecRefBlock), ns_util::rvcTag(801, instanceId_))));
    // The product cannot wrap: mbCount is at most 2^32 - 1 and a record is a few KiB.
    const uint64_t bytes = uint64_t(mbCount) * sizeof(rvcMbAnalysisRecord);
    // With no macroblocks analysis_ stays null, which counts as success below.
    if (mbCount > 0)
        analysis_.reset(static_cast<rvcMbAnalysisRecord*>(
            ns_util::rvcAlignedCalloc(size_t(bytes), ns_util::rvcTag(802, instanceId_))));
    // If one allocation fails the other is released too, so stats_ never exposes half a set.
    if (!refBlock_ || (mbCount > 0 && !analysis_)) {
        FreeBuffers();
        return rvcDecFail(803, deckind::no_memory);
    }
    recordCount_ = mbCount;
    stats_.refBlock = refBlock_.get();
    stats_.analysis = analysis_.get();
    return 0;
}

}  // namespace ns_avc
