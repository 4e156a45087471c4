#include "codec/avc/wrapper/lite_parse.h"

#include <new>

namespace ns_codec {

using ns_util::rvcResult;

rvcCLiteParse::~rvcCLiteParse() { Release(); }

rvcResult rvcCLiteParse::Release() {
    sps_.reset();
    header_.reset();
    reader_.reset();
    return 0;
}

rvcResult rvcCLiteParse::Init() {
    Release();
    reader_.reset(new (std::nothrow) ns_avc::rvcCBsReader());
    header_.reset(new (std::nothrow) ns_avc::rvcCNalHdrParser(instance_));
    rvcResult r = 0;
    if (header_) {
        header_->SetSyntaxMode(1);
        sps_.reset(ns_avc::rvcCSpsParser::CreateSpsParser(instance_, *header_, &r));
    }
    if (!reader_ || !header_ || !sps_) {
        Release();
        return ns_util::rvcFailed(r) ? r : ns_util::rvcFail(0x3A2, ns_util::kind::no_memory);
    }
    return 0;
}

rvcResult rvcCLiteParse::Parse(const ns_avc::rvcNalDesc* slots, int32_t n, rvcHwStreamInfo* out) {
    if (n <= 0) return static_cast<rvcResult>(0xFF90FFBDu);
    if (!reader_ || !header_ || !sps_ || slots == nullptr || out == nullptr)
        return static_cast<rvcResult>(0xFF8DFFF8u);
    rvcResult running = 0;
    bool sps_found = false;
    for (int32_t i = 0; i < n; ++i) {
        const ns_avc::rvcNalDesc* slot = &slots[i];
        int32_t length = 0;
        const uint8_t* bytes = slot && slot->reader ? slot->reader->GetBuffer(&length) : nullptr;
        reader_->Attach(bytes, length);
        rvcResult r = header_->Process(reader_.get());
        if (ns_util::rvcFailed(r)) return r;
        const int32_t type = header_->GetNalUnitType();
        if (type == 7) {
            sps_found = true;
            break;
        }
        running = r;
    }
    result_.assist_a = result_.assist_b = 0;
    for (int32_t& v : result_.assist_rect) v = 0;
    result_.record_body = nullptr;
    result_.region = nullptr;
    if (sps_found) {
        sps_->CopyHeader(*header_);
        const rvcResult r = sps_->Process(reader_.get());
        if (ns_util::rvcFailed(r)) return r;
        const ns_avc::rvcCSpsNal& s = *sps_;
        result_.coded_width = (s.pic_width_in_mbs_minus1 + 1) * 16;
        result_.coded_height = (s.pic_height_in_map_units_minus1 + 1) * 16;
        const int32_t crop = s.frame_cropping_flag ? 1 : 0;
        result_.crop_left = 2 * s.frame_crop_left_offset * crop;
        result_.crop_top = 2 * s.frame_crop_top_offset * crop;
        result_.display_width =
            result_.coded_width - 2 * (s.frame_crop_left_offset + s.frame_crop_right_offset) * crop;
        result_.display_height =
            result_.coded_height - 2 * (s.frame_crop_top_offset + s.frame_crop_bottom_offset) * crop;
        result_.sps_a = uint64_t(uint32_t(s.sarWidth)) | uint64_t(uint32_t(s.sarHeight)) << 32;
        result_.sps_b =
            uint64_t(uint32_t(s.displayAspectWidth)) | uint64_t(uint32_t(s.displayAspectHeight)) << 32;
        result_.sps_c = s.colourRange;
        result_.packed_size = uint32_t(result_.coded_width & 0xFFFF) | uint32_t(result_.coded_height) << 16;
        running = r;
    }
    result_.sequence_start = sps_found ? 1 : 0;
    *out = result_;
    return running;
}

}  // namespace ns_codec
