/*
 * Writes small H.264 units for the decoder tests from short descriptions and parses single units
 * back. MakeSets turns a sequence description into parameter sets, which are either written out or
 * handed to the slice header writer, so a slice should be built from the same description as the
 * sets the decoder was fed. What is written passes through Unit, which adds the header byte,
 * closes the payload and packs it with a start code. The reading helpers instead expect a unit
 * that begins at its header byte.
 */
#include "tests/codec/decoder/raw_stream_support.h"

#include "codec/base/pps.h"
#include "codec/base/slice_header.h"
#include "codec/base/sps.h"

namespace dec_test {

namespace {

struct Sets {
    ns_avc::rvcCSpsWriter sps;
    ns_avc::rvcCPpsWriter pps;
};

Sets MakeSets(const RawSequence& seq) {
    Sets s;
    s.sps.SetHeader(3, 7);
    s.sps.profile_idc = 66;
    s.sps.level_idc = 30;
    s.sps.reserved_zero_3bits = seq.scLevel;
    s.sps.seq_parameter_set_id = seq.spsId;
    // Gives frame_num 4 bits, so it wraps at 16 and slices can carry 0 to 15.
    s.sps.log2_max_frame_num_minus4 = 0;
    // Type 2 derives output order from decoding order, so slice headers carry no picture order
    // count fields.
    s.sps.pic_order_cnt_type = 2;
    s.sps.max_num_ref_frames = seq.maxRefFrames;
    s.sps.gaps_in_frame_num_value_allowed_flag = seq.gapsAllowed ? 1 : 0;
    s.sps.pic_width_in_mbs_minus1 = seq.widthMbs - 1;
    s.sps.pic_height_in_map_units_minus1 = seq.heightMbs - 1;
    s.sps.frame_mbs_only_flag = 1;
    s.sps.direct_8x8_inference_flag = 1;
    s.pps.SetHeader(3, 8);
    s.pps.pic_parameter_set_id = seq.ppsId;
    // A negative ppsSpsId follows the sequence's own SPS. Setting it, say to 9 with spsId 0,
    // yields a PPS that points at another SPS.
    s.pps.seq_parameter_set_id = seq.ppsSpsId < 0 ? seq.spsId : seq.ppsSpsId;
    // Without this flag the slice header has no place for disable_deblocking_filter_idc, which
    // RawSliceUnit uses to turn the filter off.
    s.pps.deblocking_filter_control_present_flag = 1;
    // The 8x8 transform needs High profile (100), and its flag sits in the optional tail of the
    // PPS, so all three fields change together.
    if (seq.transform8x8) {
        s.sps.profile_idc = 100;
        s.pps.tailPresent = 1;
        s.pps.transform_8x8_mode_flag = 1;
    }
    return s;
}

template <typename Body>
std::vector<uint8_t> Unit(uint8_t header, Body body) {
    std::vector<uint8_t> rbsp(1 << 16);
    ns_avc::rvcCBsWriter w(rbsp.data(), uint32_t(rbsp.size()), nullptr);
    w.PutBits(8, header);
    body(&w);
    // Has to come before the length is read, so that the stop bit and the padding are counted.
    w.EndNalUnit();
    const uint32_t len = w.BytesWritten();
    // Packing adds a start code and at worst one emulation prevention byte per two payload bytes.
    // Doubling plus 8 covers both: 100 bytes get room for 208, and the resize below trims the
    // rest.
    std::vector<uint8_t> packed(len * 2 + 8);
    uint32_t outLen = 0;
    ns_base::PackSingleNal(packed.data(), uint32_t(packed.size()), rbsp.data(), &outLen, int32_t(len));
    packed.resize(outLen);
    return packed;
}

}  // namespace

// Four macroblocks fill a picture of four, such as 2 by 2; the sequence used with it has to have
// that size.
RawSlice CleanIdr() {
    RawSlice s;
    s.body = [](ns_avc::rvcCBsWriter* w) {
        for (int i = 0; i < 4; ++i) WriteFlatIntraMb(w);
    };
    return s;
}

RawSlice SkippedP(int frameNum, int numRef, bool reference) {
    RawSlice s;
    s.idr = false;
    s.pSlice = true;
    s.reference = reference;
    s.frameNum = frameNum;
    s.numRefActive = numRef;
    // A skip run of 4 covers the same four-macroblock picture without coding any macroblock.
    s.body = [](ns_avc::rvcCBsWriter* w) { w->WriteUe(4); };
    return s;
}

std::vector<uint8_t> PackNal(uint8_t header, const std::function<void(ns_avc::rvcCBsWriter*)>& body) {
    return Unit(header, body);
}

std::vector<uint8_t> RawParameterSets(const RawSequence& seq) {
    Sets s = MakeSets(seq);
    std::vector<uint8_t> out = Unit(0x67, [&](ns_avc::rvcCBsWriter* w) { s.sps.Process(w); });
    const std::vector<uint8_t> pps = Unit(0x68, [&](ns_avc::rvcCBsWriter* w) { s.pps.Process(w); });
    out.insert(out.end(), pps.begin(), pps.end());
    return out;
}

std::vector<uint8_t> RawSliceUnit(const RawSequence& seq, const RawSlice& slice) {
    Sets s = MakeSets(seq);
    // Together they form the header byte: an IDR slice gives 0x65, a P reference slice 0x61, a
    // non-reference one 0x01. H.264 wants a nonzero refIdc on IDR units, so idr goes with
    // reference.
    const int refIdc = slice.reference ? 3 : 0;
    const int type = slice.idr ? 5 : 1;
    return Unit(uint8_t(refIdc << 5 | type), [&](ns_avc::rvcCBsWriter* w) {
        ns_avc::rvcCSliceHdrWriter h;
        h.SetHeader(refIdc, type);
        h.sps = &s.sps;
        h.pps = &s.pps;
        h.first_mb_in_slice = slice.firstMb;
        // 5 is P and 7 is I, in the numbering that also promises that all slices of the picture
        // have the same type.
        h.slice_type = slice.pSlice ? 5 : 7;
        h.pic_parameter_set_id = seq.ppsId;
        h.frame_num = slice.frameNum;
        h.idr_pic_id = 0;
        h.num_ref_idx_active_override_flag = slice.pSlice ? 1 : 0;
        h.num_ref_idx_l0_active_minus1 = slice.numRefActive - 1;
        // The delta counts from 26, the initial QP of a PPS that does not shift it: qp 30 is
        // written as 4.
        h.slice_qp_delta = slice.qp - 26;
        h.disable_deblocking_filter_idc = 1;
        h.Process(w);
        if (slice.body) slice.body(w);
    });
}

void WriteFlatIntraMb(ns_avc::rvcCBsWriter* w, int typeOffset) {
    w->WriteUe(uint32_t(3 + typeOffset));  // Intra16x16, DC prediction, no coded blocks
    w->WriteUe(0);                          // chroma DC prediction
    w->WriteSe(0);                          // mb_qp_delta
    w->PutBits(1, 1);                       // luma DC block: no coefficients
}

std::shared_ptr<ns_avc::rvcCSpsParser> ParseSps(const std::vector<uint8_t>& unit) {
    ns_avc::rvcCBsReader r;
    r.Attach(unit.data(), int32_t(unit.size()));
    ns_avc::rvcCNalHdrParser h;
    if (h.Process(&r) != 0) return nullptr;
    auto sps = std::make_shared<ns_avc::rvcCSpsParser>();
    sps->CopyHeader(h);
    return sps->Process(&r) == 0 ? sps : nullptr;
}

std::shared_ptr<ns_avc::rvcCPpsParser> ParsePps(const std::vector<uint8_t>& unit,
                                                const ns_avc::rvcCParamSetStore* store) {
    ns_avc::rvcCBsReader r;
    r.Attach(unit.data(), int32_t(unit.size()));
    ns_avc::rvcCNalHdrParser h;
    if (h.Process(&r) != 0) return nullptr;
    auto pps = std::make_shared<ns_avc::rvcCPpsParser>(0, store);
    pps->CopyHeader(h);
    return pps->Process(&r) == 0 ? pps : nullptr;
}

std::vector<uint8_t> Repack(const std::vector<uint8_t>& unit) {
    return PackNal(unit[0], [&](ns_avc::rvcCBsWriter* w) {
        ns_avc::rvcCBsReader r;
        r.Attach(unit.data(), int32_t(unit.size()));
        // PackNal has already written the header byte, so it is skipped here; it also adds a new
        // stop bit, which is why CopyTail leaves the old one out.
        r.SkipBits(8);
        CopyTail(&r, unit, w);
    });
}

void CopyTail(ns_avc::rvcCBsReader* r, const std::vector<uint8_t>& unit, ns_avc::rvcCBsWriter* w) {
    // Finds the stop bit, the last 1 in the unit, so the final byte must not be zero. With 3 bytes
    // ending in 0x90 and the reader at bit 8, trailing is 4 and 24 - 4 - 1 - 8 leaves 11 bits to
    // copy.
    int lastByte = unit.back(), trailing = 0;
    while (!(lastByte & 1)) lastByte >>= 1, ++trailing;
    int64_t bits = int64_t(unit.size()) * 8 - trailing - 1 - r->Position();
    for (; bits >= 16; bits -= 16) w->PutBits(16, r->ReadBits(16));
    if (bits > 0) w->PutBits(int(bits), r->ReadBits(int(bits)));
}

}  // namespace dec_test
