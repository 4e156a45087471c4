/*
 * Reads and writes the one-byte NAL unit header and creates the objects that do so. The parser
 * splits the byte into its fields and checks that type and reference value go together, while the
 * writer packs the fields without checking them.
 */
#include "codec/base/nal_unit.h"

#include <new>

namespace ns_avc {

using ns_base::rvcCode;
using ns_util::rvcResult;

rvcResult rvcCNalHdrParser::Process(rvcCBsReader* reader) {
    if (!reader) return rvcCode(0xffc1ffbf);
    const uint32_t b = reader->ReadBits(8);
    // Tested before the fields are touched, so a missing byte leaves the earlier header in place.
    if (reader->Overrun()) return rvcCode(0xffacff7b);
    forbidden_zero_bit = static_cast<int32_t>(b >> 7);
    if (forbidden_zero_bit) return rvcCode(0xffb9ff7d);
    // Byte 0x67 gives nal_ref_idc 3 and nal_unit_type 7. Both stay set when a check below fails.
    nal_ref_idc = static_cast<int32_t>((b >> 5) & 3);
    nal_unit_type = static_cast<int32_t>(b & 31);
    if ((nal_unit_type == 5 || nal_unit_type == 7 || nal_unit_type == 8) && nal_ref_idc == 0)
        return rvcCode(0xffb1ff7c);
    if ((nal_unit_type == 6 || nal_unit_type == 9) && nal_ref_idc != 0 && syntaxMode != 2)
        return rvcCode(0xffafff7c);
    switch (nal_unit_type) {
    case 1: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 14:
        return 0;
    default:
        return rvcCode(0xffacff7b);
    }
}

std::unique_ptr<rvcCNalHdrParser> rvcCNalHdrParser::Create(int32_t instanceTag, rvcResult* result) {
    std::unique_ptr<rvcCNalHdrParser> p(new (std::nothrow) rvcCNalHdrParser(instanceTag));
    if (result) *result = p ? 0 : rvcCode(0xffc0ffee);
    return p;
}

std::unique_ptr<rvcCNalHdrWriter> rvcCNalHdrWriter::Create(rvcResult* result) {
    std::unique_ptr<rvcCNalHdrWriter> w(new (std::nothrow) rvcCNalHdrWriter());
    if (result) *result = w ? 0 : rvcCode(0xffc5ffee);
    return w;
}

rvcResult rvcCNalHdrWriter::Process(rvcCBsWriter* writer) const {
    if (!writer) return rvcCode(0xffc5fff6);
    // Nothing is masked per field: the default type -1 would set all eight bits, so set the header
    // first.
    writer->PutBits(8, static_cast<uint32_t>((forbidden_zero_bit << 7) | (nal_ref_idc << 5) | nal_unit_type));
    return 0;
}

}  // namespace ns_avc
