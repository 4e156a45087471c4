// Side information of the encoder core: SEI NAL units that the core writes
// at the start of a picture, before its parameter sets, with payloads that
// the codec-management layer's side-information writer produces.
//
// Order per picture: bits information (the configuration's switch and the
// writer's own on, and the picture IDR or I or the writer's clock at least
// 1001 past the last bits-information message), regions of interest (the
// switch on and a region object set through control 0x800003), video
// assistance (IDR and I pictures with its switch on; 16 bytes of the region
// object). The core writes each NAL header (nal_ref_idc 0, type 6) through
// the writer's NAL-header writer (its own when the writer has none); the
// writer writes the payload and ends the NAL unit.
//
// Threads: the encoder core's caller thread.
#pragma once

#include <cstdint>

#include "codec/base/enc_bitstream.h"
#include "codec/base/nal_unit.h"
#include "codec/util/result.h"

namespace ns_avc {

struct rvcEncStreamConfig;

// The region-of-interest object of control 0x800003 (owned by the caller).
struct rvcEncRegionOfInterest {
    struct Region {
        int16_t x = 0, y = 0, width = 0, height = 0;  // macroblocks
        int8_t qp_offset = 0;
    };
    int32_t count = 0;  // regions used, at most 8
    Region regions[8];
    uint8_t video_assist[16] = {};
};

class rvcIEncSideInfoWriter {
public:
    virtual ~rvcIEncSideInfoWriter() = default;
    // The writer's own bits-information switch and its clock (90 kHz ticks or any monotonic unit).
    virtual bool BitsInfoEnabled() const = 0;
    virtual uint32_t Clock() const = 0;
    virtual ns_util::rvcResult WriteBitsInfo(rvcCBsWriter* writer, const rvcEncStreamConfig& cfg, bool idr) = 0;
    virtual ns_util::rvcResult WriteRegions(rvcCBsWriter* writer, const rvcEncRegionOfInterest& roi) = 0;
    virtual ns_util::rvcResult WriteVideoAssist(rvcCBsWriter* writer, const uint8_t values[16]) = 0;
    // The NAL-header writer the SEI headers go through (null: the core's own).
    virtual rvcCNalHdrWriter* NalHeaderWriter() { return nullptr; }
};

}  // namespace ns_avc
