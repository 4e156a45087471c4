// The parameter sets of a stream and the slice headers of the access unit
// being decoded. Every SPS, PPS and slice NAL unit of the decoder core passes
// through Parse; the slice-header and PPS parsers look their parameter sets up
// in the manager's store.
//
// Threads: used by the decoder core's calling thread only.
#pragma once

#include "codec/base/nal_unit.h"
#include "codec/base/param_set_store.h"
#include "codec/base/pps.h"
#include "codec/base/slice_header.h"
#include "codec/base/sps.h"
#include "codec/util/result.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ns_avc {

// One slice NAL unit of the access unit: its header (which holds the PPS and
// SPS it resolved, shared, so that they outlive a replacement in the store).
struct rvcSliceEntry {
    std::unique_ptr<rvcCSliceHdrParser> header;
    const rvcCSpsNal* sps() const { return header ? header->sps.get() : nullptr; }
    const rvcCPpsNal* pps() const { return header ? header->pps.get() : nullptr; }
};

class rvcCNalManager {
public:
    explicit rvcCNalManager(uint32_t instanceId) : instanceId_(instanceId) {}
    // A new manager (null when it cannot be built, with the code in *result).
    static rvcCNalManager* Create(uint32_t instanceId, ns_util::rvcResult* result);

    // Stores the SPS or PPS, or parses the slice header into entry sliceIndex,
    // by the unit type the header parser read; other types give 0.
    ns_util::rvcResult Parse(rvcCBsReader* reader, const rvcCNalHdrParser& headerParser, int32_t sliceIndex);
    ns_util::rvcResult AddSlice(rvcCBsReader* reader, const rvcCNalHdrParser& headerParser, int32_t sliceIndex);
    // The stored SPS with that seq_parameter_set_id, or null.
    std::shared_ptr<const rvcCSpsNal> FindParameterSet(int32_t spsId) const { return store_.FindSps(spsId); }
    std::shared_ptr<const rvcCSpsNal> FindSps(int32_t id) const { return FindParameterSet(id); }
    std::shared_ptr<const rvcCPpsNal> FindPps(int32_t id) const { return store_.FindPps(id); }
    // Takes the SPS with id spsId out of the store before newSps replaces it:
    // replacedSpsId becomes spsId (32 when none was stored) and
    // replacedSpsDiffers whether the two differ in any field (a missing
    // newSps counts as different).
    void RemoveSps(int32_t spsId, const rvcCSpsNal* newSps);
    void RemovePps(int32_t id) { store_.StorePps(id, nullptr); }
    void ClearSlices() { sliceCount_ = 0; }

    int32_t sliceCount() const { return sliceCount_; }
    const rvcSliceEntry* slice(int32_t i) const { return i >= 0 && i < sliceCount_ ? &slices_[size_t(i)] : nullptr; }
    // Id of the SPS the last stored SPS replaced (32 when none) and whether they differed.
    uint32_t replacedSpsId() const { return replacedSpsId_; }
    uint32_t replacedSpsDiffers() const { return replacedSpsDiffers_; }
    uint32_t lastPpsId() const { return lastPpsId_; }

private:
    uint32_t instanceId_;
    rvcCParamSetStore store_;
    std::vector<rvcSliceEntry> slices_;  // reused from one access unit to the next
    int32_t sliceCount_ = 0;
    uint32_t replacedSpsId_ = 32;
    uint32_t replacedSpsDiffers_ = 0;
    uint32_t lastPpsId_ = 256;
};

}  // namespace ns_avc
