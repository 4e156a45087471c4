/*
 * Turns a decoder core into a transcoder: it keeps a copy of the newest decoded picture, composes
 * it with overlays into a source of the output size, and codes that into an Annex B access unit.
 * FinishPicture fills the copy during decoding; Transcode or EncodeKeyPicture later picks a pass
 * and a picture type, and EncodeOutput carries them through preparation, slice coding, bookkeeping
 * and packing. The macroblock maps of the current and the last output decide where samples come
 * from. An output size has to be set before overlays or requests. problem_ and pendingReconfig_
 * carry a forced IDR over to a later request.
 */
#include "codec/avc/transcoder/sc_transcoder_core.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/decoder/decoder_picture.h"
#include "codec/avc/transcoder/trc_jobs.h"
#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_nal_output.h"
#include "codec/util/cpu_flags.h"

namespace ns_avc {

using ns_util::rvcFailed;
using ns_util::rvcResult;

namespace {

constexpr uint8_t kBlackLuma = 0, kBlackChroma = 128;

// Relies on the 384 samples lying together: 256 luma bytes, then 64 for each chroma plane, so one
// fill of 128 bytes covers both.
void FillBlack(rvcTrcMbSamples* mb) {
    std::memset(mb->s, kBlackLuma, 256);
    std::memset(mb->s + 256, kBlackChroma, 128);
}

}  // namespace

rvcCScTranscoderCore::rvcCScTranscoderCore(int32_t codecId, uint32_t cpuFlags)
    : rvcCScDecoderCore(codecId, cpuFlags) {}

rvcCScTranscoderCore::~rvcCScTranscoderCore() { ReleaseOutput(); }

// Opens the decoder first, then the encoder side. A failure after the decoder has opened goes
// through Close, and the caller gets the error that caused it, not Close's result.
rvcResult rvcCScTranscoderCore::Open() {
    rvcResult r = rvcCScDecoderCore::Open();
    if (rvcFailed(r)) return r;
    enc_.reset(new (std::nothrow) rvcCEncoderCore());
    flow_.reset(new (std::nothrow) rvcCTrcSliceFlow());
    if (!enc_ || !flow_) {
        Close();
        return trc_error::kCreateFailed;
    }
    // The output's slices are coded by the transcoder's macroblock encoders.
    enc_->SetMbEncoderFactory(flow_->Factory(cpuFlags_));
    // The decoded decisions come from the decoder's hint record.
    int32_t on = 1;
    if (rvcFailed(r = OpenOutputRefs()) ||
        rvcFailed(r = rvcCScDecoderCore::Control(decctl::hint_export, &on, nullptr))) {
        Close();
        return r;
    }
    return 0;
}

// Releases the output side only once the decoder has closed; if that fails, the members here stay
// as they were. enc_ goes before flow_, whose factory it was given in Open. Clearing size_ makes
// later requests fail until a size is set again.
rvcResult rvcCScTranscoderCore::Close() {
    const rvcResult r = rvcCScDecoderCore::Close();
    if (rvcFailed(r)) return r;
    ReleaseOutput();
    ReleaseBitstreams();
    accessUnit_ = std::vector<uint8_t>();
    outRefs_.reset();
    outDpb_.reset();
    outAllocator_.reset();
    enc_.reset();
    flow_.reset();
    size_ = rvcTrcOutputSize{};
    place_ = rvcTrcPlacement{};
    return 0;
}

// Forgets the last output but not the decoded copy. With pendingReconfig_ set and pending_ at 0,
// Transcode asks for a newly decoded picture and then codes it as IDR.
void rvcCScTranscoderCore::ReleaseOutput() {
    map_.clear();
    prevMap_.clear();
    overlays_.Clear();
    haveOutput_ = false;
    pending_ = 0;
    pendingReconfig_ = 1;
    outputReady_ = 0;
}

void rvcCScTranscoderCore::ReleaseBitstreams() {
    // writer_ points into writers_, and AssembleOutput reads it while outputReady_ is set, so both
    // are cleared before the storage goes.
    writer_ = nullptr;
    outputReady_ = 0;
    writers_.clear();
    bitstreams_.clear();
}

// haveOutput_ and the last map survive here, so Transcode can repeat the last output until another
// picture is decoded.
rvcResult rvcCScTranscoderCore::Reset() {
    const rvcResult r = rvcCScDecoderCore::Reset();
    DropOutputPicture();
    noDecoded_ = 1;
    return r;
}

rvcResult rvcCScTranscoderCore::Control(int32_t id, void* in, void* out) {
    switch (id) {
        case trcctl::output_size:
            if (in) {
                // A refused position keeps the new size.
                const auto* size = static_cast<const rvcTrcSizeParams*>(in);
                const rvcResult r = SetOutputSize(size);
                return rvcFailed(r) ? r : SetSubPicturePosition(size);
            }
            break;
        case trcctl::key_picture:
            // in is the address of a pointer to the output descriptor, not the descriptor itself.
            if (in) return EncodeKeyPicture(*static_cast<rvcTrcOutput**>(in));
            break;
        case trcctl::overlays:
            if (in) return SetOverlays(static_cast<const rvcTrcOverlayParams*>(in));
            break;
        case trcctl::copy_out:
            if (out) {
                // Only the pointer is kept: the descriptor and its planes must stay valid until
                // the next output is coded, when CopyOut uses the target once and drops it.
                copyTarget_ = static_cast<ns_util::rvcVppPicDesc*>(out);
                return 0;
            }
            break;
        case trcctl::transcode:
            if (in) return Transcode(static_cast<const rvcTrcRequest*>(in));
            break;
        default:
            break;
    }
    return rvcCScDecoderCore::Control(id, in, out);
}

// ---------------------------------------------------------------- geometry

rvcResult rvcCScTranscoderCore::SetOutputSize(const rvcTrcSizeParams* p) {
    if (!p) return trc_error::kNullSize;
    rvcTrcOutputSize next;
    const rvcResult r = rvcTrcCheckOutputSize(p->width, p->height, p->dpbFrames, kFrameRate, &next);
    if (rvcFailed(r)) return r;
    // An unchanged size must not reach Reconfigure, which would drop the last output and force an
    // IDR.
    if (next.width == size_.width && next.height == size_.height && next.frames == size_.frames) return 0;
    size_ = next;
    return Reconfigure();
}

rvcResult rvcCScTranscoderCore::SetSubPicturePosition(const rvcTrcSizeParams* p) {
    if (!p) return trc_error::kNullSize;
    rvcTrcPlacement place = place_;
    const rvcResult r = rvcTrcSetPosition(size_, p->x, p->y, p->areaWidth, p->areaHeight, &place);
    if (rvcFailed(r)) return r;
    place_ = place;
    if (decW_ > 0) rvcTrcPlace(size_, decW_, decH_, &place_);
    return 0;
}

// Starts the output over at the size in size_. The thread count is the requested one, or up to 4
// when the request is 0 or less, held between 1 and what the encoder's slice limit and the pool
// allow.
rvcResult rvcCScTranscoderCore::Reconfigure() {
    ReleaseOutput();
    if (!enc_) return trc_error::kReconfigureFailed;
    int32_t threads = settings_ ? int32_t(settings_->threadRequest) : 1;
    if (threads <= 0) threads = std::min(4, ns_util::rvcMaxPoolThreads);
    threads = std::clamp(threads, 1, std::min(rvcCEncoderCore::kMaxSlices, ns_util::rvcMaxPoolThreads));
    const rvcResult r = ConfigureSliceWorkers(threads);
    if (rvcFailed(r)) {
        // Clearing the size keeps requests out and lets the same size be tried again;
        // SetOutputSize would otherwise take it for already configured.
        size_ = rvcTrcOutputSize{};
        return r;
    }
    configuredThreads_ = threads;
    ReleaseBitstreams();
    if (const rvcResult r2 = ResetOutputRefs(); rvcFailed(r2)) {
        size_ = rvcTrcOutputSize{};
        return r2;
    }
    return 0;
}

rvcResult rvcCScTranscoderCore::ConfigureSliceWorkers(int32_t threads) {
    rvcEncStreamConfig cfg;
    // The coded size is whole macroblocks and the display size is the one asked for: 68 rows for a
    // 1080-line output give 1088 coded lines.
    cfg.width = size_.widthMbs * 16;
    cfg.height = size_.heightMbs * 16;
    cfg.displayWidth = size_.width;
    cfg.displayHeight = size_.height;
    cfg.profile_idc = 100;
    cfg.level_idc = size_.levelIdc;
    cfg.ref_frames = size_.frames;
    cfg.gaps_in_frame_num_allowed = 1;
    // Only B slices read it and the output has none; levels 3 and above
    // require it set, below them the output keeps it clear.
    cfg.direct_8x8_inference = size_.levelIdc >= 30 ? 1 : 0;
    cfg.entropy_cabac = 1;  // High profile CABAC
    cfg.qp = kOutputQp;
    cfg.threads = threads;
    cfg.single_reference = 1;
    // Every P picture may carry the decoded picture's weights.
    cfg.weighted_pred = 1;
    // The slices do not depend on the thread count, so every thread count
    // writes the same bytes; threads only change where the slices run.
    slices_ = std::min(kOutputSlices, size_.heightMbs);
    return enc_->Configure(cfg, slices_);
}

// Grows the output if the decoded picture no longer fits, then places the picture. The order
// matters: growing starts the output over, and the placement has to be worked out for the final
// size.
rvcResult rvcCScTranscoderCore::ActivateSps(bool sizeChanged) {
    rvcResult r = rvcCScDecoderCore::ActivateSps(sizeChanged);
    if (rvcFailed(r)) return r;
    const rvcCSpsNal& sps = *FirstSlice()->sps();
    const int32_t w = int32_t(widthMbs_), h = int32_t(heightMbs_);
    const int32_t cropRight = sps.frame_cropping_flag ? sps.frame_crop_right_offset : 0;
    const int32_t cropBottom = sps.frame_cropping_flag ? sps.frame_crop_bottom_offset : 0;
    int32_t ew = 0, eh = 0;
    rvcTrcNeededExtent(place_, w, h, cropRight, cropBottom, &ew, &eh);
    const int32_t e = (ew + 15) >> 4, f = (eh + 15) >> 4;
    // Spare room inside the last macroblocks counts. A picture that needs 1088 lines fits a
    // 1080-line output of the same width, since both take 68 rows, and nothing is reconfigured.
    if (size_.width > 0 && (size_.width < ew || size_.height < eh) &&
        (size_.widthMbs < e || size_.heightMbs < f)) {
        // The decoded picture needs more room: the output grows to hold it.
        rvcTrcSizeParams grow;
        grow.width = std::max(size_.width, (ew + 1) & ~1);
        grow.height = std::max(size_.height, (eh + 1) & ~1);
        const int32_t mbs = ((grow.width + 15) >> 4) * ((grow.height + 15) >> 4);
        // Keeps the frames within 184320 macroblocks in total. Growing to 1920x1088 gives 120 * 68
        // = 8160 macroblocks, so at most 22 frames remain.
        grow.dpbFrames = std::min(size_.frames, mbs > 0 ? 184320 / mbs : 3);
        if (rvcFailed(r = SetOutputSize(&grow))) return r;
    }
    decW_ = w;
    decH_ = h;
    place_.areaWidth = std::max(place_.areaWidth, e);
    place_.areaHeight = std::max(place_.areaHeight, f);
    if (size_.width > 0) rvcTrcPlace(size_, w, h, &place_);
    // decoded_ still holds samples laid out for the old size while decW_ and decH_ describe the
    // new one, so it must not be read until FinishPicture fills it again.
    if (sizeChanged) decodedValid_ = false;
    return 0;
}

// ---------------------------------------------------------------- decode side

rvcResult rvcCScTranscoderCore::FinishPicture(ns_util::rvcVppPicDesc* frameOut) {
    // The output's marking is translated while the decoder's lists still
    // hold what the decoded picture's marking names.
    if (currentPicture_) decodedOutId_ = uint16_t(currentPicture_->pictureId);
    PrepareDecodedRefs();
    const rvcResult r = rvcCScDecoderCore::FinishPicture(frameOut);
    if (rvcFailed(r)) return r;
    const rvcCYuvPicture* p = currentPicture_;
    if (!p || !p->plane_y()) return r;
    // The picture goes back to the decoder's list; the output keeps its own copy.
    const size_t lw = size_t(widthMbs_) * 16, lh = size_t(heightMbs_) * 16;
    // Packed I420 without gaps between rows: U starts at lw * lh and V at lw * lh * 5 / 4. For
    // 1920x1088 that is 2088960 and 2611200 in a buffer of 3133440 bytes.
    decoded_.resize(lw * lh * 3 / 2);
    uint8_t* d = decoded_.data();
    for (size_t y = 0; y < lh; ++y) std::memcpy(d + y * lw, p->plane_y() + int64_t(y) * p->stride_y(), lw);
    for (size_t y = 0; y < lh / 2; ++y) {
        std::memcpy(d + lw * lh + y * lw / 2, p->plane_u() + int64_t(y) * p->stride_uv(), lw / 2);
        std::memcpy(d + lw * lh * 5 / 4 + y * lw / 2, p->plane_v() + int64_t(y) * p->stride_uv(), lw / 2);
    }
    decW_ = int32_t(widthMbs_);
    decH_ = int32_t(heightMbs_);
    const size_t mbs = size_t(widthMbs_) * heightMbs_;
    decodedExact_.assign(mbs, 0);
    if (p->side && p->side->mbMap)
        for (size_t n = 0; n < mbs; ++n) decodedExact_[n] = p->side->mbMap[n] == 1 ? 1 : 0;
    decodedSlices_.clear();
    if (const rvcCNalManager* nal = nalManager())
        for (int32_t i = 0; i < nal->sliceCount(); ++i)
            if (const rvcSliceEntry* e = nal->slice(i); e && e->header)
                decodedSlices_.push_back(e->header->first_mb_in_slice);
    std::sort(decodedSlices_.begin(), decodedSlices_.end());
    // Starts may come unsorted or repeated: 80, 0, 40, 40 becomes 0, 40, 80. A list that does not
    // begin at 0 or that runs past the picture cannot describe its slices, so it is emptied, and
    // MapDecodedSlices then gives no starts.
    decodedSlices_.erase(std::unique(decodedSlices_.begin(), decodedSlices_.end()), decodedSlices_.end());
    if (decodedSlices_.empty() || decodedSlices_[0] != 0 || decodedSlices_.back() >= int32_t(mbs))
        decodedSlices_.clear();
    decodedWeights_ = rvcEncPredWeights{};
    decodedWeighted_ = false;
    const rvcSliceEntry* first = FirstSlice();
    // The output is configured with a single reference, so the weights of entry 0 in list 0 are
    // the ones kept. decodedWeighted_ stays false when neither luma nor chroma has its flag set
    // there.
    if (first && first->header && first->pps() && first->header->IsP() && first->pps()->weighted_pred_flag) {
        const rvcCSliceHdrParser& h = *first->header;
        rvcEncPredWeights& w = decodedWeights_;
        w.logWD = h.luma_log2_weight_denom;
        w.chromaLogWD = h.chroma_log2_weight_denom;
        w.flag[0] = uint8_t(h.luma_weight_l0_flag[0] != 0);
        w.weight[0] = int16_t(h.luma_weight_l0[0]);
        w.offset[0] = int16_t(h.luma_offset_l0[0]);
        w.chromaFlag[0] = uint8_t(h.chroma_weight_l0_flag[0] != 0);
        for (int32_t c = 0; c < 2; ++c) {
            w.chromaWeight[0][c] = int16_t(h.chroma_weight_l0[size_t(c)][0]);
            w.chromaOffset[0][c] = int16_t(h.chroma_offset_l0[size_t(c)][0]);
        }
        decodedWeighted_ = w.flag[0] != 0 || w.chromaFlag[0] != 0;
    }
    decodedValid_ = true;
    decodedNalRefIdc_ = lastNalRefIdc_;
    decodedKind_ = pictureKind_ == pickind::idr || DecodedRefreshPicture() ? 2 : pictureKind_ == pickind::intra ? 3 : 0;
    decodedPicId_ = picInfo_ ? int32_t(picInfo_->pictureId) : -1;
    noDecoded_ = 0;
    // Several pictures may be finished between two requests: the newest replaces the others in
    // decoded_, and a single output follows. Transcode only tests whether this count is 0.
    ++pending_;
    return r;
}

// ---------------------------------------------------------------- requests

rvcResult rvcCScTranscoderCore::SetOverlays(const rvcTrcOverlayParams* params) {
    if (!params) return trc_overlay_error::kNullDescriptors;
    if (size_.width <= 0) return trc_error::kKeyNoSize;
    return overlays_.Set(*params, size_.widthMbs, size_.heightMbs);
}

// Chooses what the next output shows. After a reset it repeats the last output; with nothing newly
// decoded and no key request it redraws overlays over the last output; otherwise it codes the
// decoded copy. A key request, or problem_ left set by the previous output, turns the result into
// an IDR picture.
rvcResult rvcCScTranscoderCore::Transcode(const rvcTrcRequest* request) {
    if (!request || !request->output) return trc_error::kNullOutput;
    rvcTrcOutput* out = request->output;
    // Cleared before the checks below, so a refused request leaves no stale length behind.
    out->length = 0;
    if (size_.width <= 0 || !decodedValid_ || (pendingReconfig_ && (noDecoded_ || pending_ == 0)))
        return trc_error::kNeedDecodedPicture;
    const bool key = request->key != 0 || problem_ != 0;
    problem_ = 0;
    rvcResult r = 0;
    if (noDecoded_) {
        // Nothing decoded since the last reset: the last output again.
        if (!haveOutput_) return trc_error::kNoLastOutput;
        r = key ? EncodeKeyFromLastOutput(out) : EncodeUpdatePicture(out, true);
    } else if (pending_ == 0 && !key && haveOutput_) {
        r = EncodeUpdatePicture(out, false);
    } else {
        // The last decoded picture (again, as IDR, when it was transcoded before).
        rvcEncPictureType type = rvcEncPictureType::P;
        // pending_ can be 0 here only when a key picture is wanted or there is no last output;
        // either way the decoded picture goes out as IDR.
        if (pending_ == 0 || key || pendingReconfig_ || !haveOutput_ || decodedKind_ == 2)
            type = rvcEncPictureType::Idr;
        else if (decodedKind_ == 3)
            type = rvcEncPictureType::I;
        r = EncodeOutput(Pass::Transcode, type, out);
    }
    if (rvcFailed(r)) DropOutputPicture();
    return r;
}

rvcResult rvcCScTranscoderCore::EncodeUpdatePicture(rvcTrcOutput* output, bool previousMap) {
    return EncodeOutput(previousMap ? Pass::UpdateFromLast : Pass::Update, rvcEncPictureType::P, output);
}

// Codes the last output's picture again as IDR: what is shown stays the same while the stream gets
// a new starting point.
rvcResult rvcCScTranscoderCore::EncodeKeyFromLastOutput(rvcTrcOutput* output) {
    return EncodeOutput(Pass::UpdateFromLast, rvcEncPictureType::Idr, output);
}

rvcResult rvcCScTranscoderCore::EncodeKeyPicture(rvcTrcOutput* output) {
    problem_ = 0;
    if (!output) return trc_error::kAssembleNull;
    output->length = 0;
    if (size_.width <= 0) return trc_error::kKeyNoSize;
    // The DPB frames must fit the level's largest DPB at this size (as
    // SetOutputSize checked them).
    if (184320 / (size_.widthMbs * size_.heightMbs) < size_.frames) return trc_error::kKeyDpbTooLarge;
    const rvcResult r = EncodeOutput(Pass::Blank, rvcEncPictureType::Idr, output);
    if (rvcFailed(r)) DropOutputPicture();
    return r;
}

// Closes the reference update as failed and drops waiting pictures and overlays. haveOutput_ is
// left alone, so the last good output can still be repeated or updated.
void rvcCScTranscoderCore::DropOutputPicture() {
    FinishOutputRefs(false);
    pending_ = 0;
    overlays_.Clear();
}

rvcResult rvcCScTranscoderCore::BuildMbMap(Pass pass) {
    // The blank picture has neither sub-picture nor overlays; the update over
    // the previous map keeps the last output's.
    if (pass == Pass::Blank) {
        map_.assign(size_t(size_.widthMbs) * size_.heightMbs, 0);
    } else if (pass == Pass::UpdateFromLast) {
        map_ = prevMap_;
    } else {
        const rvcResult r =
            overlays_.BuildMap(&map_, size_.widthMbs, size_.heightMbs, place_.left, place_.top, decW_, decH_);
        if (rvcFailed(r)) return r;
    }
    // KeptMb indexes both maps with one number, so they must be equally long; zeros stand in when
    // the last map has another size.
    if (prevMap_.size() != map_.size()) prevMap_.assign(map_.size(), 0);
    return 0;
}

// Settles the pass, the type, the reference records and the composed source. Pass and type are
// changed in place, and the caller must go on with the changed values. If the references cannot be
// prepared, the source picture taken here is given back before returning.
rvcResult rvcCScTranscoderCore::PrepareOutputPicture(Pass* pass, rvcEncPictureType* type, rvcEncRefRecords* records) {
    rvcResult r = BuildMbMap(*pass);
    if (rvcFailed(r)) return r;
    rvcEncPicture* src = nullptr;
    if (rvcFailed(r = enc_->AcquireSourcePicture(&src))) return r;
    // Without a last output an update has nothing to keep: it is composed afresh.
    if (*pass != Pass::Transcode && *pass != Pass::Blank && !enc_->LastReconstruction()) *pass = Pass::Transcode;
    // The output picture's references; one the output list cannot give a
    // list or a marking starts over as an IDR picture.
    if (rvcFailed(PrepareOutputRefs(*pass, type, records))) {
        *type = rvcEncPictureType::Idr;
        // An IDR picture depends on no earlier output, so the second try does without the
        // references that the first could not get. A second failure ends the request.
        if (rvcFailed(r = PrepareOutputRefs(*pass, type, records))) {
            FinishOutputRefs(false);
            enc_->ReleaseSourcePicture(1);
            return r;
        }
    }
    ComposeSource(*pass, src);
    return 0;
}

rvcCBsWriter* rvcCScTranscoderCore::GetSliceBitstream(size_t index, uint32_t capacity) {
    while (writers_.size() <= index) {
        std::unique_ptr<rvcCBsWriter> writer(new (std::nothrow) rvcCBsWriter());
        if (!writer) return nullptr;
        writers_.push_back(std::move(writer));
        bitstreams_.emplace_back();
    }
    std::vector<uint8_t>& buffer = bitstreams_[index];
    if (buffer.size() != capacity) buffer.assign(capacity, 0);
    rvcCBsWriter* writer = writers_[index].get();
    if (rvcFailed(writer->Attach(buffer.data(), capacity))) return nullptr;
    return writer;
}

rvcResult rvcCScTranscoderCore::RunSliceJobs(Pass pass, rvcEncPictureType type, const rvcEncRefRecords& records,
                                             rvcEncPictureResult* result) {
    // A P update that keeps every macroblock repeats the last output: its
    // macroblocks are all skips (see rvcCEncoderCore::EncodeSkipPicture).
    const bool repeat = skipPictures_ && type == rvcEncPictureType::P && KeepsEveryMb(pass);
    rvcResult r = 0;
    writer_ = GetSliceBitstream(0, outputCapacity_);
    if (!writer_) {
        enc_->ReleaseSourcePicture(1);
        return pass == Pass::Blank ? trc_error::kKeyNoBitstream : trc_error::kNoBitstream;
    }
    if (copyTarget_ && rvcFailed(r = enc_->Control(enc_control::kExportRecon, nullptr, &recon_))) {
        enc_->ReleaseSourcePicture(1);
        return r;
    }
    rvcEncPictureInput input;
    input.type = type;
    input.picture_id = pictureId_;
    input.ref_records = &records;
    // Every output picture is a reference: a transcoded picture with the
    // decoded picture's nal_ref_idc (1 for a non-reference one), an update
    // with 1 (IDR pictures carry 3).
    input.nal_ref_idc = pass == Pass::Transcode ? std::max<int32_t>(decodedNalRefIdc_, 1) : 1;
    // The weights belong to the decoded picture's first reference, so they fit only when the
    // output's first reference shows the same thing.
    const bool weighted = pass == Pass::Transcode && decodedWeighted_ && SameFirstReference(type);
    if (weighted) input.weights = &decodedWeights_;
    PrepareSliceJob(pass, type, weighted);
    // The jobs of a transcoded picture follow the decoded slices. An update
    // splits at the opaque overlays it redraws, an update over the last
    // output's map and a key picture from the last output take whole rows,
    // a blank picture is one slice. Their job count is the slice count, not
    // the thread count, so every thread count writes the same bytes.
    outputStarts_.clear();
    if (pass == Pass::Transcode) {
        MapDecodedSlices(&outputStarts_);
    } else {
        if (pass == Pass::Update)
            SplitAtOverlays(kOutputSlices, size_.widthMbs, size_.heightMbs, overlays_, &jobRanges_);
        else
            SplitRows(pass == Pass::Blank ? 1 : kOutputSlices, size_.widthMbs, size_.heightMbs, &jobRanges_);
        for (const ns_util::rvcRowRange& job : jobRanges_.pairs()) outputStarts_.push_back(int32_t(job.first));
    }
    // The input holds a bare pointer into outputStarts_, so that member has to stay unchanged
    // until the encoder returns. An empty list leaves the input's slice fields at their defaults.
    if (!outputStarts_.empty()) {
        input.slice_starts = outputStarts_.data();
        input.slice_start_count = int32_t(outputStarts_.size());
    }
    // The output's own idr_pic_id: 0 from construction, one up for every IDR picture coded.
    enc_->SetIdrPicId(idrPicId_);
    // Starting from the unavailable code sends an ordinary picture straight to EncodePicture, and
    // a skip picture that the encoder declines takes the same way.
    r = repeat ? enc_->EncodeSkipPicture(input, writer_, result) : enc_core_error::kSkipPictureUnavailable;
    if (repeat && r == 0) ++skipPicturesCoded_;
    if (r == enc_core_error::kSkipPictureUnavailable) r = enc_->EncodePicture(input, flow_.get(), writer_, result);
    return r;
}

// Takes one request from preparation to packed bytes in a fixed order: the reference update is
// closed after coding whether or not it worked, the last map is replaced only after a coded
// picture, and packing comes last.
rvcResult rvcCScTranscoderCore::EncodeOutput(Pass pass, rvcEncPictureType type, rvcTrcOutput* output) {
    rvcEncRefRecords records;
    rvcResult r = PrepareOutputPicture(&pass, &type, &records);
    if (rvcFailed(r)) return r;
    // Room for two bytes per luma sample: 4177920 bytes at 1920x1088. A test capacity replaces
    // this for one picture.
    outputCapacity_ =
        testCapacity_ ? testCapacity_ : uint32_t(size_.widthMbs * 16) * uint32_t(size_.heightMbs * 16) * 2u;
    testCapacity_ = 0;
    rvcEncPictureResult result;
    r = RunSliceJobs(pass, type, records, &result);
    FinishOutputRefs(!rvcFailed(r));
    if (rvcFailed(r)) {
        // A slice that met what it cannot code (a full bitstream above all)
        // withholds this access unit and makes the next one IDR; so do
        // reference records the encoder's references could not take (the
        // output list and the encoder out of step: both start over).
        if (result.error_flags != 0 || r == enc_core_error::kBadRefRecords) {
            if (r == enc_core_error::kBadRefRecords) ResetOutputRefs();
            problem_ = 1;
            // The request still returns 0, and a length of 0 tells the caller that no access unit
            // came out. problem_ makes the next Transcode a key request.
            output->length = 0;
            DropOutputPicture();
            return 0;
        }
        return r;
    }
    if (rvcFailed(r = FinishOutputPicture(pass, type, result))) return r;
    if (rvcFailed(r = AssembleOutput(output))) {
        // The picture is the encoder's reference already: a stream that
        // lacks it starts over at the next request.
        problem_ = 1;
        return r;
    }
    return 0;
}

// State moves on only after a coded picture. prevMap_ takes over map_ here and not earlier,
// because the slice jobs are given the old map through the pointer set in PrepareSliceJob.
rvcResult rvcCScTranscoderCore::FinishOutputPicture(Pass pass, rvcEncPictureType type,
                                                    const rvcEncPictureResult& result) {
    pictureId_ = (pictureId_ + 1) & 0xFFFF;
    // A negative idr_pic_id means that no IDR picture was coded. The 16-bit counter wraps from
    // 65535 to 0.
    if (result.idr_pic_id >= 0) idrPicId_ = uint16_t(idrPicId_ + 1);
    outputType_ = type;
    prevMap_ = map_;
    haveOutput_ = true;
    outputReady_ = 1;
    pendingReconfig_ = 0;
    // A blank key picture shows neither the decoded picture nor the
    // overlays: a decoded picture still waiting, and the overlays set for
    // it, go into the next request's picture.
    if (pass != Pass::Blank) {
        pending_ = 0;
        overlays_.Clear();
    }
    if (!copyTarget_) return 0;
    return CopyOut(recon_);
}

// Hands out pointers into accessUnit_ and info_, which the core keeps. They hold until the next
// output is packed or the core is closed, so the caller must use or copy the data before then.
rvcResult rvcCScTranscoderCore::AssembleOutput(rvcTrcOutput* output) {
    if (!output) return trc_error::kAssembleNull;
    if (!outputReady_ || !writer_) return 0;
    accessUnit_.clear();
    accessUnit_.reserve(outputCapacity_);
    output->length = 0;
    const rvcResult r = rvcPackAnnexB(*writer_, &accessUnit_);
    if (rvcFailed(r)) return r;
    if (accessUnit_.size() > outputCapacity_) {
        accessUnit_.clear();
        return trc_error::kAccessUnitTooLarge;
    }
    info_ = rvcTrcOutputInfo{};
    info_.idr = outputType_ == rvcEncPictureType::Idr ? 1 : 0;
    info_.pictureClass = outputType_ == rvcEncPictureType::Idr ? 2 : outputType_ == rvcEncPictureType::I ? 1 : 0;
    output->data = accessUnit_.data();
    output->capacity = uint32_t(accessUnit_.capacity());
    output->length = uint32_t(accessUnit_.size());
    output->info = &info_;
    output->infoSize = int32_t(sizeof(info_));
    outputReady_ = 0;
    return 0;
}

// Serves the target once and forgets it. A target with a missing plane, or an export with too few
// samples for its stated size, is passed over and the output still counts as good.
rvcResult rvcCScTranscoderCore::CopyOut(const rvcEncReconExport& recon) {
    ns_util::rvcVppPicDesc* d = copyTarget_;
    copyTarget_ = nullptr;
    if (!d->plane[0] || !d->plane[1] || !d->plane[2]) return 0;
    // The area common to both pictures is copied from the top left. Chroma sizes round up, so 5
    // luma columns take 3 chroma columns.
    const int32_t w = std::min(recon.width, d->width), h = std::min(recon.height, d->height);
    const int32_t rw = recon.width, rh = recon.height;
    if (w <= 0 || h <= 0 || recon.i420.size() < size_t(rw) * rh * 3 / 2) return 0;
    const uint8_t* y = recon.i420.data();
    const uint8_t* u = y + size_t(rw) * rh;
    const uint8_t* v = u + size_t((rw + 1) / 2) * ((rh + 1) / 2);
    for (int32_t r = 0; r < h; ++r) std::memcpy(d->plane[0] + r * d->stride[0], y + size_t(r) * rw, size_t(w));
    const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2, rcw = (rw + 1) / 2;
    for (int32_t r = 0; r < ch; ++r) {
        std::memcpy(d->plane[1] + r * d->stride[1], u + size_t(r) * rcw, size_t(cw));
        std::memcpy(d->plane[2] + r * d->stride[2], v + size_t(r) * rcw, size_t(cw));
    }
    return 0;
}

// ---------------------------------------------------------------- decisions

void rvcCScTranscoderCore::PrepareSliceJob(Pass pass, rvcEncPictureType type, bool weighted) {
    // The flow gets plain pointers into map_, the last map, the first reference's map and the
    // decoder's hints, so none of these may change until the picture is coded.
    rvcTrcFlowPicture p;
    switch (pass) {
        case Pass::Transcode: p.pass = rvcTrcFlowPicture::Pass::Transcode; break;
        case Pass::Update: p.pass = rvcTrcFlowPicture::Pass::Update; break;
        case Pass::UpdateFromLast: p.pass = rvcTrcFlowPicture::Pass::Key; break;
        case Pass::Blank: p.pass = rvcTrcFlowPicture::Pass::Blank; break;
    }
    const size_t mbs = size_t(size_.widthMbs) * size_t(size_.heightMbs);
    p.widthMbs = size_.widthMbs;
    p.heightMbs = size_.heightMbs;
    p.map = map_.data();
    p.lastMap = haveOutput_ && prevMap_.size() == mbs ? prevMap_.data() : nullptr;
    p.refMap =
        type == rvcEncPictureType::P && firstRef_ && firstRef_->map.size() == mbs ? firstRef_->map.data() : nullptr;
    p.sliceQp = kOutputQp;
    // A weighted copy of black is not black: margins are then predicted
    // within the picture.
    p.marginCopy = !weighted;
    // Decoded decisions are handed over only if the hint record matches the decoded size and has
    // an entry for every macroblock; otherwise these fields keep their defaults.
    if (pass == Pass::Transcode && picInfo_ && picInfo_->entries && decodedPicId_ >= 0 && picInfo_->widthMbs == decW_ &&
        picInfo_->heightMbs == decH_ && picInfo_->entryCount >= uint32_t(decW_) * uint32_t(decH_)) {
        p.decoded = picInfo_->entries;
        p.decodedCount = size_t(decW_) * size_t(decH_);
        p.decW = decW_;
        p.decH = decH_;
        p.left = place_.left;
        p.top = place_.top;
        p.exact = decodedExact_.data();
        p.exactCount = decodedExact_.size();
        // Decoded motion is followed in a P output of a decoded P picture
        // only when the output's reference shows what the decoded one did;
        // intra outputs and outputs of intra pictures follow intra decisions.
        p.motionReuse = type == rvcEncPictureType::P && decodedKind_ == 0 ? (SameFirstReference(type) ? 1 : 0) : 1;
    }
    flow_->SetPicture(p);
}

// Having the same reference picture is not enough: it must also have been placed at the same left
// and top in an output of the same size, or motion and weights would meet other samples.
bool rvcCScTranscoderCore::SameFirstReference(rvcEncPictureType type) const {
    const size_t mbs = size_t(size_.widthMbs) * size_t(size_.heightMbs);
    return type == rvcEncPictureType::P && decodedKind_ == 0 && outRefs_ && outRefs_->sameFirstReference() &&
           firstRef_ && firstRef_->left == place_.left && firstRef_->top == place_.top && firstRef_->map.size() == mbs;
}

// Rows above and below the sub-picture get slice starts of their own: with top 1, decH_ 3 and 5
// rows of 6 macroblocks, the last slice starts at (1 + 3) * 6 = 24. No starts are given unless the
// whole decoded picture lies inside the output.
void rvcCScTranscoderCore::MapDecodedSlices(std::vector<int32_t>* starts) const {
    starts->clear();
    const int32_t W = size_.widthMbs, H = size_.heightMbs, left = place_.left, top = place_.top;
    if (decodedSlices_.empty() || decW_ <= 0 || left < 0 || top < 0 || left + decW_ > W || top + decH_ > H) return;
    if (top > 0) starts->push_back(0);
    for (const int32_t f : decodedSlices_) starts->push_back(rvcTrcMapDecodedMbAddress(f, decW_, W, left, top));
    if (top + decH_ < H) starts->push_back((top + decH_) * W);
}

// ---------------------------------------------------------------- composition

void rvcCScTranscoderCore::DecodedMb(int32_t col, int32_t row, rvcTrcMbSamples* mb) const {
    const int32_t dc = col - place_.left, dr = row - place_.top;
    // Positions outside the sub-picture, or a copy that is not valid, come out black, so callers
    // need no bounds check of their own.
    if (!decodedValid_ || dc < 0 || dr < 0 || dc >= decW_ || dr >= decH_) {
        FillBlack(mb);
        return;
    }
    const size_t lw = size_t(decW_) * 16, lh = size_t(decH_) * 16, cw = lw / 2;
    const uint8_t* y = decoded_.data() + size_t(dr) * 16 * lw + size_t(dc) * 16;
    for (int32_t r = 0; r < 16; ++r) std::memcpy(mb->luma() + r * 16, y + r * lw, 16);
    const uint8_t* u = decoded_.data() + lw * lh + size_t(dr) * 8 * cw + size_t(dc) * 8;
    const uint8_t* v = u + lw * lh / 4;
    for (int32_t r = 0; r < 8; ++r) {
        std::memcpy(mb->cb() + r * 8, u + r * cw, 8);
        std::memcpy(mb->cr() + r * 8, v + r * cw, 8);
    }
}

void rvcCScTranscoderCore::FillBase(uint32_t base, int32_t col, int32_t row, rvcTrcMbSamples* mb) const {
    if (base == 1)
        DecodedMb(col, row, mb);
    else
        FillBlack(mb);
}

// t packs the recipe in 4-bit fields, lowest first: kind, top overlay, what lies under it, lower
// overlay, and the base below that. 0x10212 reads as kind 2, overlay 1 over overlay 0 over the
// decoded picture. Painting runs from the base up.
void rvcCScTranscoderCore::ComposeMb(int32_t col, int32_t row, uint32_t t, rvcTrcMbSamples* mb) const {
    const uint32_t k = t & 15;
    if (k == 0) {
        FillBlack(mb);
        return;
    }
    if (k == 1) {
        DecodedMb(col, row, mb);
        return;
    }
    const int32_t e = int32_t((t >> 4) & 15);
    const uint32_t under = (t >> 8) & 15;
    if (under == 2) {
        // Another overlay lies under the covering one, over its own background.
        FillBase((t >> 16) & 15, col, row, mb);
        const int32_t l = int32_t((t >> 12) & 15);
        // A map kept from the last output can name overlays that were cleared since, so an index
        // past the list is passed over.
        if (l < overlays_.count()) rvcTrcBlendMb(overlays_.entry(l), col, row, mb);
    } else {
        FillBase(under, col, row, mb);
    }
    if (e < overlays_.count()) rvcTrcBlendMb(overlays_.entry(e), col, row, mb);
    if (k == 4 && e + 1 < overlays_.count()) rvcTrcBlendMb(overlays_.entry(e + 1), col, row, mb);
}

// Kinds above 1 involve overlays. In an update a macroblock is redrawn if an overlay covers it
// now, or covered it in the last output and has to be uncovered.
bool rvcCScTranscoderCore::KeptMb(Pass pass, size_t n) const {
    if (pass == Pass::UpdateFromLast) return true;
    // An update keeps every macroblock whose content did not change.
    return pass == Pass::Update && (map_[n] & 15) <= 1 && (prevMap_[n] & 15) <= 1;
}

// True when composing would reproduce the last output in full, which lets RunSliceJobs try a skip
// picture.
bool rvcCScTranscoderCore::KeepsEveryMb(Pass pass) const {
    if (!enc_->LastReconstruction() || (pass != Pass::Update && pass != Pass::UpdateFromLast)) return false;
    for (size_t n = 0; n < map_.size(); ++n)
        if (!KeptMb(pass, n)) return false;
    return true;
}

void rvcCScTranscoderCore::ComposeSource(Pass pass, rvcEncPicture* src) {
    Band compose;
    compose.pass = pass;
    compose.src = src;
    RunBands(compose, size_.heightMbs);
}

ns_util::rvcResult rvcCScTranscoderCore::Band::Run(void*) {
    core->ComposeRows(pass, src, firstRow, endRow);
    return 0;
}

// Splits the rows into at most kBands bands, run by the pool and the calling thread together. The
// workers use bands_, which belongs to the core, so the method waits for them before it returns.
void rvcCScTranscoderCore::RunBands(const Band& band, int32_t rows) {
    ns_util::rvcCThreadMgr* pool = threads().manager();
    const int32_t bands =
        pool ? std::max(1, std::min({kBands, configuredThreads_, pool->GetMaxThreads() + 1, rows})) : 1;
    for (int32_t b = 0; b < bands; ++b) {
        Band& to = bands_[size_t(b)];
        to = band;
        to.core = this;
        // A band's end is the next one's start, so bands meet without gap or overlap: 68 rows in 3
        // bands give 0 to 22, 22 to 45 and 45 to 68.
        to.firstRow = rows * b / bands;
        to.endRow = rows * (b + 1) / bands;
    }
    // The caller's thread takes the first band while the workers take the others.
    int32_t started = 1;
    for (; started < bands; ++started)
        if (pool->Run(&bands_[size_t(started)], nullptr) != 0) break;
    bands_[0].Run(nullptr);
    if (started > 1) {
        pool->WaitAll(-1);
        pool->TakeResult();
    }
    // Bands a worker could not take.
    for (int32_t b = started; b < bands; ++b) bands_[size_t(b)].Run(nullptr);
}

// Writes just its own rows of src and only reads the core's state, which is what lets bands run
// side by side.
void rvcCScTranscoderCore::ComposeRows(Pass pass, rvcEncPicture* src, int32_t firstRow, int32_t endRow) const {
    const rvcEncPicture* last = enc_->LastReconstruction();
    const int32_t W = size_.widthMbs;
    const size_t lw = size_t(decW_) * 16, lh = size_t(decH_) * 16, cw = lw / 2;
    // Where a macroblock's samples come from: runs of the first three kinds
    // are copied (or filled) a row run at a time, composed ones one by one.
    enum class From { Last, Decoded, Black, Composed };
    auto from = [&](int32_t col, int32_t row) {
        const size_t n = size_t(row) * W + col;
        // The last reconstruction wins over the map. Without one, a kept macroblock falls through
        // and is built from its map entry.
        if (last && KeptMb(pass, n)) return From::Last;
        const uint32_t k = map_[n] & 15;
        if (pass == Pass::Blank || k == 0) return From::Black;
        if (k > 1) return From::Composed;
        const int32_t dc = col - place_.left, dr = row - place_.top;
        return decodedValid_ && dc >= 0 && dr >= 0 && dc < decW_ && dr < decH_ ? From::Decoded : From::Black;
    };
    rvcTrcMbSamples mb;
    for (int32_t row = firstRow; row < endRow; ++row)
        for (int32_t col = 0; col < W;) {
            const From f = from(col, row);
            int32_t end = col + 1;
            // A run stops at the end of the row or at a change of source. A row of 120 decoded
            // macroblocks becomes 16 luma copies of 1920 bytes each.
            if (f != From::Composed)
                while (end < W && from(end, row) == f) ++end;
            const size_t run = size_t(end - col);
            uint8_t* y = src->y() + row * 16 * src->stride_y() + col * 16;
            uint8_t* u = src->u() + row * 8 * src->stride_c() + col * 8;
            uint8_t* v = src->v() + row * 8 * src->stride_c() + col * 8;
            switch (f) {
                case From::Last:
                    // Straight from the last reconstruction into the source.
                    for (int32_t r = 0; r < 16; ++r)
                        std::memcpy(y + r * src->stride_y(), last->y() + (row * 16 + r) * last->stride_y() + col * 16,
                                    run * 16);
                    for (int32_t r = 0; r < 8; ++r) {
                        std::memcpy(u + r * src->stride_c(), last->u() + (row * 8 + r) * last->stride_c() + col * 8,
                                    run * 8);
                        std::memcpy(v + r * src->stride_c(), last->v() + (row * 8 + r) * last->stride_c() + col * 8,
                                    run * 8);
                    }
                    break;
                case From::Decoded: {
                    const size_t dc = size_t(col - place_.left), dr = size_t(row - place_.top);
                    const uint8_t* dy = decoded_.data() + dr * 16 * lw + dc * 16;
                    const uint8_t* du = decoded_.data() + lw * lh + dr * 8 * cw + dc * 8;
                    const uint8_t* dv = du + lw * lh / 4;
                    for (int32_t r = 0; r < 16; ++r) std::memcpy(y + r * src->stride_y(), dy + r * lw, run * 16);
                    for (int32_t r = 0; r < 8; ++r) {
                        std::memcpy(u + r * src->stride_c(), du + r * cw, run * 8);
                        std::memcpy(v + r * src->stride_c(), dv + r * cw, run * 8);
                    }
                    break;
                }
                case From::Black:
                    for (int32_t r = 0; r < 16; ++r) std::memset(y + r * src->stride_y(), kBlackLuma, run * 16);
                    for (int32_t r = 0; r < 8; ++r) {
                        std::memset(u + r * src->stride_c(), kBlackChroma, run * 8);
                        std::memset(v + r * src->stride_c(), kBlackChroma, run * 8);
                    }
                    break;
                case From::Composed:
                    ComposeMb(col, row, map_[size_t(row) * W + col], &mb);
                    for (int32_t r = 0; r < 16; ++r) std::memcpy(y + r * src->stride_y(), mb.luma() + r * 16, 16);
                    for (int32_t r = 0; r < 8; ++r) {
                        std::memcpy(u + r * src->stride_c(), mb.cb() + r * 8, 8);
                        std::memcpy(v + r * src->stride_c(), mb.cr() + r * 8, 8);
                    }
                    break;
            }
            col = end;
        }
}

// Gives back an opened core that the caller owns, or null for another codec id, a failed
// allocation or a failed Open.
rvcIDecoderCore* rvcCreateTranscoderCore(int32_t codecId, uint32_t cpuFlags) {
    if (codecId != 0x31) return nullptr;
    auto* core = new (std::nothrow) rvcCScTranscoderCore(codecId, cpuFlags);
    if (core && rvcFailed(core->Open())) {
        delete core;
        core = nullptr;
    }
    return core;
}

}  // namespace ns_avc
