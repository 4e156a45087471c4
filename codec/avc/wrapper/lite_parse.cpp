/*
 * Walks an access unit's slots with one shared reader, parsing each NAL header and any SEI payload
 * until the first SPS, then parses that SPS and derives the picture sizes. Init must have
 * succeeded before Parse. Facts gather in result_, which outlives a call: a unit without an SPS
 * reports the sizes of the last one that had it, with sequence_start 0. The record_body pointer
 * handed out points into the side parser, so it is good only until Release or the next Init.
 */
#include "codec/avc/wrapper/lite_parse.h"

#include <new>

// Failure site of building the light parser.
namespace lite_parse_site {
enum : uint32_t {
    parsers_not_built = 0x3A2,
};
}  // namespace lite_parse_site

namespace ns_codec {

using ns_util::rvcResult;

bool rvcRegionAsksCopyBack(const void* region) {
    if (region == nullptr) return false;
    const auto* block = static_cast<const ns_base::rvcRoiMaskInfo*>(region);
    // An area of {0, 0, 64, 32} asks for the copy; {0, 0, 64, 0} does so only if the kind is 1.
    return (block->maskArea[2] != 0 && block->maskArea[3] != 0) || block->maskKind == 1;
}

// In a destructor the virtual call resolves to this class's own Release, not to an override.
rvcCLiteParse::~rvcCLiteParse() { Release(); }

rvcResult rvcCLiteParse::Release() {
    side_parser_.reset();
    sps_parser_.reset();
    header_parser_.reset();
    reader_.reset();
    return 0;
}

rvcResult rvcCLiteParse::Init() {
    Release();
    reader_.reset(new (std::nothrow) ns_avc::rvcCBsReader());
    header_parser_.reset(new (std::nothrow) ns_avc::rvcCNalHdrParser(instance_));
    rvcResult r = 0;
    // The SPS parser is created from the header parser, so it can only be tried once that exists;
    // r keeps its failure code for the return below.
    if (header_parser_) {
        header_parser_->SetSyntaxMode(1);
        sps_parser_ = ns_avc::rvcCNalHdrParser::CreateSpsParser(instance_, *header_parser_, &r);
    }
    side_parser_.reset(ns_base::rvcCPacketUnitExtParser::Create());
    if (!reader_ || !header_parser_ || !sps_parser_ || !side_parser_) {
        Release();
        return ns_util::rvcFailed(r) ? r
                                     : ns_util::rvcFail(lite_parse_site::parsers_not_built, ns_util::kind::no_memory);
    }
    return 0;
}

rvcResult rvcCLiteParse::Parse(const ns_avc::rvcNalDesc* slots, int32_t n, rvcHwStreamInfo* out) {
    // Tested before the pointers, so an empty unit gets this code even when Init was not called.
    if (n <= 0) return static_cast<rvcResult>(0xFF90FFBDu);
    if (!reader_ || !header_parser_ || !sps_parser_ || !side_parser_ || slots == nullptr || out == nullptr)
        return static_cast<rvcResult>(0xFF8DFFF8u);
    rvcResult running = 0;
    bool sps_found = false;
    for (int32_t i = 0; i < n; ++i) {
        const ns_avc::rvcNalDesc* slot = &slots[i];
        int32_t length = 0;
        const uint8_t* bytes = slot && slot->reader ? slot->reader->GetBuffer(&length) : nullptr;
        reader_->Attach(bytes, length);
        rvcResult r = header_parser_->Process(reader_.get());
        // Leaves *out untouched, unlike a failed SEI parse, which does not stop the loop.
        if (ns_util::rvcFailed(r)) return r;
        const int32_t type = header_parser_->GetNalUnitType();
        if (type == 7) {
            sps_found = true;
            // Leaves reader_ on the SPS for the parse after the loop. Later slots are not read,
            // SEI included.
            break;
        }
        if (type == 6) {
            // A failure here is returned only if no later slot or SPS replaces running, and *out
            // is filled even then.
            running = side_parser_->ParseSeiPayload(reader_.get());
            if (!ns_util::rvcFailed(running) && side_parser_->has_assist()) {
                result_.assist_c = int32_t(side_parser_->assist()->assistWord[0]);
                result_.assist_d = int32_t(side_parser_->assist()->assistWord[1]);
            }
            continue;
        }
        running = r;
    }
    // The unit's picture-ROI record, and its mask block as the region when
    // this unit carried a mask.
    ns_base::rvcCPicRoiInfoExtParser* roi = side_parser_->roi();
    result_.record_body = roi;
    result_.region = roi->TakeRegionInfo();
    // Cleared for each unit, whereas assist_c and assist_d keep their values until another SEI
    // sets them.
    result_.assist_a = result_.assist_b = 0;
    for (int32_t& v : result_.assist_rect) v = 0;
    if (side_parser_->has_assist()) {
        const ns_base::rvcCVideoAssistInfoExtParser* a = side_parser_->assist();
        result_.assist_a = a->assistValue[0];
        result_.assist_b = a->assistValue[1];
        for (int i = 0; i < 4; ++i) result_.assist_rect[i] = a->assistRect[i];
    }
    if (sps_found) {
        sps_parser_->CopyHeader(*header_parser_);
        const rvcResult r = sps_parser_->Process(reader_.get());
        if (ns_util::rvcFailed(r)) return r;
        const ns_avc::rvcCSpsNal& s = *sps_parser_;
        // For example, 119 and 67 give 1920 x 1088; a bottom crop offset of 4 then gives a display
        // height of 1088 - 2 * 4 = 1080.
        result_.coded_width = (s.pic_width_in_mbs_minus1 + 1) * 16;
        result_.coded_height = (s.pic_height_in_map_units_minus1 + 1) * 16;
        // Zeroes every crop term when the flag is off, whatever the offsets hold.
        const int32_t crop = s.frame_cropping_flag ? 1 : 0;
        result_.crop_left = 2 * s.frame_crop_left_offset * crop;
        result_.crop_top = 2 * s.frame_crop_top_offset * crop;
        result_.display_width =
            result_.coded_width - 2 * (s.frame_crop_left_offset + s.frame_crop_right_offset) * crop;
        result_.display_height =
            result_.coded_height - 2 * (s.frame_crop_top_offset + s.frame_crop_bottom_offset) * crop;
        // The inner uint32_t casts keep a negative value from spreading into the other half.
        result_.sps_a = uint64_t(uint32_t(s.sarWidth)) | uint64_t(uint32_t(s.sarHeight)) << 32;
        result_.sps_b =
            uint64_t(uint32_t(s.displayAspectWidth)) | uint64_t(uint32_t(s.displayAspectHeight)) << 32;
        result_.sps_c = s.colourRange;
        // 1920 x 1088 packs to 0x04400780.
        result_.packed_size = uint32_t(result_.coded_width & 0xFFFF) | uint32_t(result_.coded_height) << 16;
        running = r;
    }
    result_.sequence_start = sps_found ? 1 : 0;
    *out = result_;
    return running;
}

}  // namespace ns_codec
