/*
 * Counts the screen-content macroblocks of a picture and turns the count into a content-change
 * flag, on top of the plain core's decoding. InitPicture zeroes scCount_, UpdatePictureStats adds
 * the slice jobs' counts, FinishPicture derives the flag, and Control hands it out. ActivateSps
 * also sets skipGapCheck_, which lasts until InitPicture has run.
 */
#include "codec/avc/decoder/sc_decoder_core.h"

#include "codec/avc/decoder/decoder_result.h"

namespace ns_avc {

using ns_util::rvcFailed;
using ns_util::rvcResult;

// With 300 macroblocks the 5 % limit is 15: 14 * 100 is below 1500 and gives 0, 15 gives 1. Above
// 2000 macroblocks the count of 100 is reached first.
uint32_t rvcContentChange(uint32_t scCount, uint32_t sizeMbs) {
    return scCount >= 100 || scCount * 100u >= sizeMbs * 5u ? 1u : 0u;
}

rvcResult rvcCScDecoderCore::Control(int32_t id, void* in, void* out) {
    if ((id == decctl::memory_estimate || id == decctl::side_info) && !in) return static_cast<rvcResult>(0xFFFFFFC0);
    const rvcResult r = rvcCDecoderCore::Control(id, in, out);
    if (rvcFailed(r)) return r;
    if (id == decctl::memory_estimate) static_cast<uint32_t*>(in)[1] = uint32_t(contentChange_);
    if (id == decctl::side_info) static_cast<ns_util::rvcDecodedPictureInfo*>(in)->pointer = nullptr;
    return r;
}

rvcResult rvcCScDecoderCore::ProcessNal(rvcNalDesc* desc) {
    // As the plain core, without the IDR wait.
    const int32_t type = desc->header->nal_unit_type;
    if (type == 1 || type == 5) {
        sliceReaders_.push_back(desc->reader);
        const rvcResult r = OnSlice(desc);
        if (rvcFailed(r)) return r;
    }
    if (desc->reader->Overrun()) return rvcDecFail(621, aukind::unit_overrun);
    return 0;
}

bool rvcCScDecoderCore::ActivatesSequence() const {
    const rvcSliceEntry* first = FirstSlice();
    return isIdr_ || (first && first->header && first->header->IsI());
}

rvcResult rvcCScDecoderCore::ActivateSps(bool sizeChanged) {
    // A non-IDR I picture that builds a new sequence follows no reference.
    skipGapCheck_ = !isIdr_ && (sizeChanged || !refList_->initialised());
    const rvcResult r = rvcCDecoderCore::ActivateSps(sizeChanged);
    if (rvcFailed(r)) return r;
    // The level is passed to the slice decoders and kept in scLevel_; the two must agree, because
    // BlockCopiesPossible answers from scLevel_.
    const uint8_t level = static_cast<uint8_t>(FirstSlice()->sps()->reserved_zero_3bits);
    for (auto& job : sliceJobs_) job->sliceDecoder->SetScLevel(level);
    scLevel_ = level;
    return 0;
}

rvcResult rvcCScDecoderCore::InitPicture() {
    scCount_ = 0;
    const rvcResult r = rvcCDecoderCore::InitPicture();
    // Cleared even when the base call fails, so the exemption does not carry over to a later
    // picture.
    skipGapCheck_ = false;
    return r;
}

void rvcCScDecoderCore::UpdatePictureStats() {
    for (auto& job : sliceJobs_) {
        if (job->stats->mbCount != 0) scCount_ += job->stats->scCount;
        // Cleared for jobs without macroblocks too, so no count is added twice.
        job->stats->scCount = 0;
    }
    if (collecting()) collector_->stats().scCount = scCount_;
    rvcCDecoderCore::UpdatePictureStats();
}

rvcResult rvcCScDecoderCore::FinishPicture(ns_util::rvcVppPicDesc* frameOut) {
    contentChange_ = int32_t(rvcContentChange(scCount_, sizeMbs_));
    if (currentPicture_ && currentPicture_->side) currentPicture_->side->contentChange = uint32_t(contentChange_);
    return rvcCDecoderCore::FinishPicture(frameOut);
}

}  // namespace ns_avc
