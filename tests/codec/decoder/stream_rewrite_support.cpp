/*
 * Re-encodes slice headers after an edit callback has changed them. ParseParameterSets fills a
 * store that RewriteSliceHeader can parse against; there one reader runs through NAL header, slice
 * header and slice data in turn, each step starting where the last stopped.
 */
#include "tests/codec/decoder/stream_rewrite_support.h"

#include "tests/codec/decoder/raw_stream_support.h"

namespace dec_test {

using namespace ns_avc;

bool ParseParameterSets(const std::vector<std::vector<uint8_t>>& units, ParsedParameterSets* sets) {
    for (const auto& u : units) {
        const int type = u.empty() ? 0 : u[0] & 31;
        if (type == 7) {
            if (!(sets->sps = ParseSps(u))) return false;
            sets->store.StoreSps(sets->sps->seq_parameter_set_id, sets->sps);
        } else if (type == 8) {
            // The parse sees only what the store holds by now, so an SPS has to precede its PPS in
            // the list.
            if (!(sets->pps = ParsePps(u, &sets->store))) return false;
            sets->store.StorePps(sets->pps->pic_parameter_set_id, sets->pps);
        }
    }
    return sets->sps && sets->pps;
}

std::vector<uint8_t> RewriteSliceHeader(const std::vector<uint8_t>& unit, const rvcCParamSetStore& store,
                                        const rvcCSpsNal* sps, const rvcCPpsNal* pps, const SliceHeaderEdit& edit) {
    rvcCBsReader r;
    r.Attach(unit.data(), int32_t(unit.size()));
    rvcCNalHdrParser nh;
    if (nh.Process(&r) != 0) return {};
    rvcCSliceHdrParser parsed(0, &store);
    parsed.CopyHeader(nh);
    if (parsed.Process(&r) != 0) return {};
    rvcCSliceHdrWriter header;
    // Copies just the shared base fields; the target sets are assigned afterwards so this copy
    // cannot replace them.
    static_cast<rvcCSliceNalHeader&>(header) = parsed;
    header.sps = sps;
    header.pps = pps;
    uint8_t nalHeader = unit[0];
    if (!edit(parsed, &header, &nalHeader)) return {};
    return PackNal(nalHeader, [&](rvcCBsWriter* w) {
        header.Process(w);
        // The reader already stands behind the old header, so the new one may differ in bit
        // length.
        CopyTail(&r, unit, w);
    });
}

}  // namespace dec_test
