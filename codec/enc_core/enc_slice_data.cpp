/*
 * Drives the coding of one slice, macroblock by macroblock, and stores the per-picture settings
 * that coding reads. Picture settings (QP maps, decision slice, references) come first, then
 * StartSlice, which hands them to the macroblock encoder and the decision, then the macroblocks,
 * then FinishSlice. For a macroblock, EncodeMb moves the hint, StartMb obtains the decision and
 * settles its QP, the macroblock encoder writes it, and FinishMb does the counting, overflow check
 * and rate booking. Errors travel up as non-zero results and stop the loop at the failing
 * macroblock.
 */
#include "codec/enc_core/enc_slice_data.h"

#include <algorithm>

#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_sc_slice_data.h"

namespace ns_avc {

// A given factory replaces CreateMbEncoder, but screenFlag still picks the slice-data class around
// the encoder. The arguments are stored afterwards because RecreateMbEncoder repeats the same
// choice from them.
std::unique_ptr<rvcCEncSliceData> rvcCEncSliceData::Create(int32_t slot, int32_t screenFlag,
                                                           const rvcEncMbEncoderFactory& factory, int32_t widthMbs,
                                                           int32_t heightMbs, rvcEncMbState* states,
                                                           ns_util::rvcResult* result) {
    ns_util::rvcResult made = 0;
    std::unique_ptr<rvcCMbEncoder> mb =
        factory ? factory(slot, widthMbs, heightMbs, states, &made)
                : rvcCMbEncoder::CreateMbEncoder(screenFlag, widthMbs, heightMbs, states, &made);
    if (!mb) {
        // A null encoder with no error code becomes kBadConfig, so a null return does not come
        // with a result of 0.
        if (result != nullptr) *result = made != 0 ? made : enc_core_error::kBadConfig;
        return nullptr;
    }
    // The screen-content core's writers keep its screen maps.
    std::unique_ptr<rvcCEncSliceData> data = screenFlag == 1 ? std::make_unique<rvcCScEncSliceData>(std::move(mb))
                                                             : std::make_unique<rvcCEncSliceData>(std::move(mb));
    data->slot_ = slot;
    data->widthMbs_ = widthMbs;
    data->factory_ = factory;
    data->screenFlag_ = screenFlag;
    data->heightMbs_ = heightMbs;
    data->states_ = states;
    if (result != nullptr) *result = 0;
    return data;
}

// The size and states are stored before Init runs, so a later RecreateMbEncoder builds for the new
// size even when Init fails here.
ns_util::rvcResult rvcCEncSliceData::ConfigureSize(int32_t widthMbs, int32_t heightMbs, rvcEncMbState* states) {
    widthMbs_ = widthMbs;
    heightMbs_ = heightMbs;
    states_ = states;
    return mb_->Init(widthMbs, heightMbs, states);
}

// Builds the new encoder completely before replacing the old one. After success, pointers taken
// earlier from mb_encoder() are dangling and must be fetched again.
ns_util::rvcResult rvcCEncSliceData::RecreateMbEncoder() {
    ns_util::rvcResult made = 0;
    std::unique_ptr<rvcCMbEncoder> mb =
        factory_ ? factory_(slot_, widthMbs_, heightMbs_, states_, &made)
                 : rvcCMbEncoder::CreateMbEncoder(screenFlag_, widthMbs_, heightMbs_, states_, &made);
    if (!mb) return made != 0 ? made : enc_core_error::kBadConfig;
    mb_ = std::move(mb);
    return 0;
}

ns_util::rvcResult rvcCEncSliceData::Configure(const rvcEncStreamConfig& cfg, const rvcMbInfoArrays& cabacArrays,
                                               bool aqOn) {
    // With aqOn the clamp reads maps_.aqLevels without a null test for macroblocks that are not
    // refreshed, so SetQuantMaps must supply levels before coding starts.
    withOffsets_ = aqOn;
    mb_->SetScreenContent(cfg.screen_content ? cfg.sc_level : -1);
    mb_->SetZeroMvs(cfg.screen_content && cfg.sc_zero_mvs ? 1u : 0u);
    return mb_->SetEntropy(cfg.entropy_cabac, cfg.cabac_init_idc, cabacArrays);
}

namespace {

// Dereferences p, so callers test for null first.
bool HasPlanes(const rvcEncPicture* p) { return p->y() != nullptr && p->u() != nullptr && p->v() != nullptr; }

}  // namespace

ns_util::rvcResult rvcCEncSliceData::SetCheckedRefPictures(const rvcEncPicture* source, rvcEncPicture* recon,
                                                           const std::vector<const rvcEncPicture*>& list0,
                                                           int32_t sliceType, int32_t transform8x8,
                                                           const rvcEncPredWeights* weights) {
    // The whole list is checked before SetRefPictures, so a bad last entry leaves the encoder's
    // current picture setup untouched.
    for (const rvcEncPicture* ref : list0)
        if (ref == nullptr || !HasPlanes(ref)) return enc_slice_data_error::kMissingInput;
    SetRefPictures(source, recon, list0, sliceType, transform8x8, weights);
    return 0;
}

ns_util::rvcResult rvcCEncSliceData::SetSourceRefPictures(const std::vector<const rvcEncPicture*>* sources) {
    if (sources != nullptr)
        for (const rvcEncPicture* src : *sources)
            if (src != nullptr && !HasPlanes(src)) return enc_slice_data_error::kMissingInput;
    // Keeps the pointer, not a copy: the vector must outlive its use by the decision.
    // SetDecisionSlice overwrites the whole struct, this field included, so it has to be called
    // before this method.
    decisionSlice_.refSources = sources;
    return 0;
}

// Passing weighted 0 drops the table even if weights is given; a failed call keeps the previous
// one.
ns_util::rvcResult rvcCEncSliceData::SetWeightedReference(const rvcEncPredWeights* weights, int32_t weighted) {
    if (weighted != 0 && weights == nullptr) return enc_slice_data_error::kMissingInput;
    weights_ = weighted != 0 ? weights : nullptr;
    return 0;
}

void rvcCEncSliceData::StartCabacSlice(rvcCBsWriter* writer, int32_t initType, int32_t qp) {
    writer->AlignWithOnes();
    mb_->InitContexts(initType, qp);
}

void rvcCEncSliceData::SetHintPosition(int32_t addr) {
    const std::vector<rvcMbHint>* hints = decisionSlice_.hints;
    hint_ = hints != nullptr && addr >= 0 && static_cast<size_t>(addr) < hints->size() ? hints->data() + addr : nullptr;
}

void rvcCEncSliceData::AdvanceHints() {
    if (hint_ == nullptr) return;
    const std::vector<rvcMbHint>& hints = *decisionSlice_.hints;
    ++hint_;
    // One past the last hint becomes null: with 100 hints, advancing from address 99 ends here and
    // further advances do nothing.
    if (hint_ == hints.data() + hints.size()) hint_ = nullptr;
}

// Reads the macroblock's kind and reference from its coded state, so it must run after the
// macroblock is coded. A temporary collector counts this one macroblock and its words are added to
// the block, which therefore accumulates over calls.
void rvcCEncSliceData::CountMbStatistics(int32_t addr, int32_t sliceType) {
    if (stats_ == nullptr || statsOn_ == 0 || states_ == nullptr) return;
    const rvcEncMbState& st = states_[static_cast<size_t>(addr)];
    rvcCEncCollector counter;
    counter.CountMacroblock(st.kind, 0, screenFlag_ == 1 ? 1 : 0, st.kind == mbkind::kScText ? 1 : 0, MatchMark(addr),
                            st.refs[0], sliceType);
    for (int32_t w = 0; w < rvcEncStats::kWords; ++w) stats_->words[w] += counter.stats().words[w];
}

ns_util::rvcResult rvcCEncSliceData::SelectEntropyCoder(int32_t cabac, int32_t scalingMatrices) {
    if (ns_util::rvcResult r = mb_->UseMatrices(scalingMatrices)) return r;
    return mb_->SelectEntropyCoder(cabac);
}

ns_util::rvcResult rvcCEncSliceData::StartSlice(rvcIMbDecision* decision, int32_t sliceIndex, int32_t firstMb,
                                                rvcCBsWriter* writer) {
    decision_ = decision;
    // The slice QP comes from maps_, so SetQuantMaps has to precede the slice start.
    mb_->BeginSlice(sliceIndex, firstMb, maps_.sliceQp, writer);
    hint_ = nullptr;
    // With -1 the first EncodeMb looks its hint up by address instead of advancing a pointer into
    // an earlier hint list.
    hintAddr_ = -1;
    decisionSlice_.firstMb = firstMb;
    return decision_->BeginSlice(decisionSlice_);
}

// With slice QP 30 and no rate QP, a refreshed macroblock with offset 4 enters the clamp at 34. In
// the same picture an unrefreshed one gets 30, while a picture without refresh flags returns -1
// and leaves the QP open.
int32_t rvcCEncSliceData::ClampMbQp(int32_t addr, int32_t rateQp) const {
    if (Refreshed(addr))  // the refresh's offset around the rate QP (the slice QP without one)
        return rvcEncClampMbQp((rateQp >= 0 ? rateQp : maps_.sliceQp) + maps_.backgroundQpOffsets[addr], maps_.sliceQp,
                               maps_.minQp, 51);
    if (rateQp >= 0) return rvcEncClampMbQp(rateQp, maps_.sliceQp, maps_.minQp, 51);
    // Back from a refreshed macroblock's QP; else the QP stays open.
    return maps_.backgroundFlags != nullptr ? maps_.sliceQp : rateQp;
}

// The refresh offset replaces the macroblock's level; the two are not added. Without a rate QP,
// slice QP 30, shift 2 and level 3 give 30 - 2 + 3 = 31 before clamping.
int32_t rvcCEncSliceData::ClampMbQpWithOffsets(int32_t addr, int32_t rateQp) const {
    const int32_t offset = Refreshed(addr) ? int32_t{maps_.backgroundQpOffsets[addr]} : int32_t{maps_.aqLevels[addr]};
    return rvcEncClampMbQp((rateQp >= 0 ? rateQp : maps_.sliceQp - maps_.aqShift) + offset, maps_.sliceQp,
                           maps_.minQp + maps_.minQpOffset, maps_.aqCeiling + maps_.maxQpOffset);
}

ns_util::rvcResult rvcCEncSliceData::StartMb(int32_t rcSlice, int32_t addr, int32_t sliceType, rvcCBsWriter* writer,
                                             const rvcEncRowRate* rowRate, rvcMbDecisionRecord* d, bool* rcMb) {
    // The decision, then the QP of a macroblock it leaves open.
    if (ns_util::rvcResult r = decision_->DecideInSlice(slot_, addr, sliceType, d)) return r;
    // Remembered now because d->qp is overwritten below, and the final clamp applies to open
    // macroblocks alone; a QP set by the decision passes unchanged.
    const bool open = d->qp < 0;
    // At fixed QP a transcoded picture's open macroblocks keep the decoded
    // picture's QP (the external record's), which is the slice QP.
    *rcMb = open && rcSlice >= 0 && (maps_.rateControlled || !maps_.fixedQpFromHints);
    if (open && rowRate != nullptr) {
        // The row writer holds this row only: its position is the row's bits so far.
        const int32_t rowBits = static_cast<int32_t>(mb_->RowBits());
        const uint8_t qp = maps_.rc->RowMbQpWpp(rowRate->slice, *rowRate->plan, widthMbs_, rowBits);
        // Capping before the cast keeps the value in int8_t range: an uncapped 200 would turn
        // negative and be taken for "no rate QP" by the clamp.
        d->qp = static_cast<int8_t>(std::min<uint8_t>(qp, 51));
    } else if (*rcMb) {
        uint8_t rcQp = 0;
        if (ns_util::rvcResult r = maps_.rc->GetMbQp(rcSlice, addr, &rcQp, writer)) return r;
        d->qp = static_cast<int8_t>(std::min<uint8_t>(rcQp, 51));
    }
    if (open) d->qp = static_cast<int8_t>(ApplyQpClamp(addr, d->qp));
    return 0;
}

ns_util::rvcResult rvcCEncSliceData::FinishMb(int32_t rcSlice, int32_t addr, int32_t sliceType, rvcCBsWriter* writer,
                                              int32_t qp, bool rcMb) {
    if (mb_->converted_to_skip()) decision_->CodedAsSkip(slot_, addr);
    CountMbStatistics(addr, sliceType);
    // Overflow is tested before booking, so the rate controller does not learn from a macroblock
    // that did not fit.
    if (writer->Overflowed()) return enc_core_error::kOverflow;
    return rcMb ? UpdateMbBits(rcSlice, addr, sliceType, writer, qp) : 0;
}

ns_util::rvcResult rvcCEncSliceData::EncodeMb(int32_t rcSlice, int32_t addr, int32_t sliceType, rvcCBsWriter* writer,
                                              const rvcEncRowRate* rowRate) {
    // The hint follows the macroblock: one on inside a row, found again at
    // a slice's or a row's first macroblock.
    if (hintAddr_ >= 0 && addr == hintAddr_ + 1 && addr % widthMbs_ != 0)
        AdvanceHints();
    else
        SetHintPosition(addr);
    hintAddr_ = addr;
    rvcMbDecisionRecord d;
    bool rcMb = false;
    if (ns_util::rvcResult r = StartMb(rcSlice, addr, sliceType, writer, rowRate, &d, &rcMb)) return r;
    if (ns_util::rvcResult r = mb_->EncodeMb(addr, d)) return r;
    return FinishMb(rcSlice, addr, sliceType, writer, d.qp, rcMb);
}

ns_util::rvcResult rvcCEncSliceData::EncodeSliceData(int32_t rcSlice, int32_t firstMb, int32_t endMb, int32_t sliceType,
                                                     rvcCBsWriter* writer,
                                                     const std::function<void(int32_t)>& rowDone) {
    for (int32_t addr = firstMb; addr < endMb; ++addr) {
        if (ns_util::rvcResult r = EncodeMb(rcSlice, addr, sliceType, writer)) return r;
        // With rows of 10, finishing address 19 reports 20. A slice that ends inside a row does
        // not report that row, and neither does a row whose macroblock failed.
        if (rowDone && (addr + 1) % widthMbs_ == 0) rowDone(addr + 1);
    }
    return 0;
}

// Returns 0 whatever the writer's state, so callers check writer->Overflowed() themselves after
// the slice's last bits.
ns_util::rvcResult rvcCEncSliceData::FinishSlice(rvcCBsWriter* writer) {
    mb_->EndSlice();
    mb_->EndNalUnit(writer);
    return 0;
}

}  // namespace ns_avc
