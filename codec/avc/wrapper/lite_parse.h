// The light stream parse: a few facts about an access unit without decoding
// it — whether it starts a sequence (carries an SPS), the coded and displayed
// picture size, and what its side information says. Reads only NAL unit
// headers, SEI side-information payloads and the unit's first SPS.
//
// Threads: owned by one decoder wrapper, used from the decoding thread.
#pragma once

#include "codec/avc/decoder/decoder_core.h"
#include "codec/avc/sideinfo/side_info.h"
#include "codec/base/nal_unit.h"
#include "codec/base/sps.h"
#include "codec/util/result.h"

#include <cstdint>
#include <memory>

namespace ns_codec {

// The stream part of a hardware decode request.
struct rvcHwStreamInfo {
    uint8_t codec_index = 0;
    int32_t coded_width = 0;
    int32_t coded_height = 0;
    int32_t sequence_start = 0;
    int32_t crop_left = 0;
    int32_t crop_top = 0;
    int32_t display_width = 0;
    int32_t display_height = 0;
    uint64_t sps_a = 0;  // sample aspect: width | height << 32
    uint64_t sps_b = 0;  // display aspect: width | height << 32
    int32_t sps_c = 0;   // video range: 1 limited, 2 full
    int32_t assist_a = 0;
    int32_t assist_b = 0;
    int32_t assist_rect[4] = {};
    const void* record_body = nullptr;
    // The unit's picture-ROI mask block (ns_base::rvcRoiMaskInfo) when the
    // unit carried a mask, else null.
    const void* region = nullptr;
    uint32_t packed_size = 0;  // coded width | coded height << 16
    int32_t assist_c = 0;
    int32_t assist_d = 0;
    uint64_t reserved = 0;
};

// Whether a unit's picture-ROI region (rvcHwStreamInfo::region) asks for
// its picture in system memory: the mask area has a width and a height (the
// third and fourth of its four values), or the block's flag byte (its kind)
// is 1. False without a region.
bool rvcRegionAsksCopyBack(const void* region);

class rvcCLiteParse {
public:
    explicit rvcCLiteParse(int32_t instance) : instance_(instance) {}
    virtual ~rvcCLiteParse();
    rvcCLiteParse(const rvcCLiteParse&) = delete;
    rvcCLiteParse& operator=(const rvcCLiteParse&) = delete;

    // Builds the reader, the header, SPS and side-information parsers (Release first); a memory failure or the
    // SPS parser's code.
    virtual ns_util::rvcResult Init();
    virtual ns_util::rvcResult Release();
    // Parses the n slots (NAL units, emulation prevention removed) into *out.
    // n <= 0: 0xFF90FFBD.
    ns_util::rvcResult Parse(const ns_avc::rvcNalDesc* slots, int32_t n, rvcHwStreamInfo* out);

private:
    int32_t instance_;
    std::unique_ptr<ns_avc::rvcCBsReader> reader_;
    std::unique_ptr<ns_avc::rvcCNalHdrParser> header_parser_;
    std::unique_ptr<ns_avc::rvcCSpsParser> sps_parser_;
    std::unique_ptr<ns_base::rvcCPacketUnitExtParser> side_parser_;
    rvcHwStreamInfo result_;
};

}  // namespace ns_codec
