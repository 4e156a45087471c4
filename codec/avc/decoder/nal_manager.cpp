/*
 * Sorts incoming NAL units by type: parameter sets are parsed and then placed in the store, slice
 * headers are parsed into a reusable list of entries. The slice and PPS parsers are given the
 * store, so a parameter set has to arrive before the units that refer to it. Slices must come with
 * consecutive indices from 0, and ClearSlices starts the next run.
 */
#include "codec/avc/decoder/nal_manager.h"

#include "codec/avc/decoder/decoder_result.h"

#include <new>

namespace ns_avc {

using ns_util::rvcResult;

rvcCNalManager* rvcCNalManager::Create(uint32_t instanceId, rvcResult* result) {
    auto* m = new (std::nothrow) rvcCNalManager(instanceId);
    if (result) *result = m ? 0 : rvcDecFail(302, 0xFFEE);
    return m;
}

void rvcCNalManager::RemoveSps(int32_t spsId, const rvcCSpsNal* newSps) {
    // Reset before the lookup, so that an id with nothing stored reports 32 and 0 instead of the
    // result of an earlier replacement.
    replacedSpsId_ = 32;
    replacedSpsDiffers_ = 0;
    const std::shared_ptr<const rvcCSpsNal> old = store_.FindSps(spsId);
    if (!old) return;
    replacedSpsId_ = static_cast<uint32_t>(spsId);
    replacedSpsDiffers_ = !newSps || old->IsDifferent(*newSps) ? 1 : 0;
    store_.DropSps(spsId);
}

rvcResult rvcCNalManager::Parse(rvcCBsReader* reader, const rvcCNalHdrParser& headerParser, int32_t sliceIndex) {
    switch (headerParser.nal_unit_type) {
        case 1:
        case 5: return AddSlice(reader, headerParser, sliceIndex);
        case 7: {
            rvcResult r = 0;
            std::shared_ptr<rvcCSpsParser> sps =
                rvcCNalHdrParser::CreateSpsParser(static_cast<int32_t>(instanceId_), headerParser, &r);
            if (!sps) return r;
            // The store is touched after a successful parse only; a broken SPS leaves the previous
            // one with its id in place.
            r = sps->Process(reader);
            if (ns_util::rvcFailed(r)) return r;
            const int32_t id = sps->seq_parameter_set_id;
            // Must come before StoreSps, which would otherwise overwrite the old set before the
            // comparison, and before the move that empties sps.
            RemoveSps(id, sps.get());
            store_.StoreSps(id, std::move(sps));
            return 0;
        }
        case 8: {
            rvcResult r = 0;
            std::shared_ptr<rvcCPpsParser> pps =
                rvcCPpsParser::Create(static_cast<int32_t>(instanceId_), &store_, headerParser, &r);
            if (!pps) return r;
            // Set ahead of Process so that the mode is in place while the PPS is parsed.
            pps->SetSyntaxMode(headerParser.syntaxMode);
            r = pps->Process(reader);
            if (ns_util::rvcFailed(r)) return r;
            lastPpsId_ = static_cast<uint32_t>(pps->pic_parameter_set_id);
            const int32_t id = pps->pic_parameter_set_id;
            store_.StorePps(id, std::move(pps));
            return 0;
        }
        default:
            return 0;
    }
}

rvcResult rvcCNalManager::AddSlice(rvcCBsReader* reader, const rvcCNalHdrParser& headerParser, int32_t sliceIndex) {
    // A gap or a repeat drops the whole run: with two slices held, index 2 alone is accepted, and
    // after a failure the next index must be 0.
    if (sliceIndex != sliceCount_) {
        ClearSlices();
        return rvcDecFail(300, deckind::limit_exceeded);
    }
    // sliceCount_ never exceeds the vector's size, so one new entry is enough. ClearSlices keeps
    // the entries, and later runs reuse their parsers.
    if (size_t(sliceIndex) == slices_.size()) {
        rvcSliceEntry e;
        e.header = rvcCSliceHdrParser::Create(static_cast<int32_t>(instanceId_), &store_, nullptr);
        if (!e.header) return rvcDecFail(301, deckind::no_memory);
        slices_.push_back(std::move(e));
    }
    rvcCSliceHdrParser* h = slices_[size_t(sliceIndex)].header.get();
    *static_cast<rvcCSliceNalHeader*>(h) = rvcCSliceNalHeader();
    // Lets go of the parameter sets the entry shared in its previous use.
    h->sps = nullptr;
    h->pps = nullptr;
    h->CopyHeader(headerParser);
    const rvcResult r = h->Process(reader);
    if (ns_util::rvcFailed(r)) {
        ClearSlices();
        return r;
    }
    // Counted last, so slice() never hands out an entry whose header failed to parse.
    ++sliceCount_;
    return 0;
}

}  // namespace ns_avc
