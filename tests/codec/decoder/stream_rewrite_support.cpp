#include "tests/codec/decoder/stream_rewrite_support.h"

#include "tests/codec/decoder/raw_stream_support.h"

namespace dec_test {

using namespace ns_avc;

bool ParseParameterSets(const std::vector<std::vector<uint8_t>>& units, ParsedParameterSets* sets) {
    for (const auto& u : units) {
        const int type = u.empty() ? 0 : u[0] & 31;
        if (type != 7 && type != 8) continue;
        rvcCBsReader r;
        r.Attach(u.data(), int32_t(u.size()));
        rvcCNalHdrParser nh;
        if (nh.Process(&r) != 0) return false;
        if (type == 7) {
            sets->sps = std::make_shared<rvcCSpsParser>();
            sets->sps->CopyHeader(nh);
            if (sets->sps->Process(&r) != 0) return false;
            sets->store.StoreSps(sets->sps->seq_parameter_set_id, sets->sps);
        } else {
            sets->pps = std::make_shared<rvcCPpsParser>(0, &sets->store);
            sets->pps->CopyHeader(nh);
            if (sets->pps->Process(&r) != 0) return false;
            sets->store.StorePps(sets->pps->pic_parameter_set_id, sets->pps);
        }
    }
    return sets->sps && sets->pps;
}

void CopyUnitTail(rvcCBsReader* r, const std::vector<uint8_t>& unit, rvcCBsWriter* w) {
    int lastByte = unit.back(), trailing = 0;
    while (!(lastByte & 1)) lastByte >>= 1, ++trailing;
    int64_t bits = int64_t(unit.size()) * 8 - trailing - 1 - r->Position();
    for (; bits >= 16; bits -= 16) w->PutBits(16, r->ReadBits(16));
    if (bits > 0) w->PutBits(int(bits), r->ReadBits(int(bits)));
}

std::vector<uint8_t> RepackUnit(const std::vector<uint8_t>& unit) {
    return PackNal(unit[0], [&](rvcCBsWriter* w) {
        rvcCBsReader r;
        r.Attach(unit.data(), int32_t(unit.size()));
        r.SkipBits(8);
        CopyUnitTail(&r, unit, w);
    });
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
    static_cast<rvcCSliceNalHeader&>(header) = parsed;
    header.sps = sps;
    header.pps = pps;
    uint8_t nalHeader = unit[0];
    if (!edit(parsed, &header, &nalHeader)) return {};
    return PackNal(nalHeader, [&](rvcCBsWriter* w) {
        header.Process(w);
        CopyUnitTail(&r, unit, w);
    });
}

}  // namespace dec_test
