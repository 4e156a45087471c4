// The decoder wrapper's hardware path: when the settings ask for hardware
// decoding, a unit goes to a hardware core lent by the pool. A sequence
// start binds a core (hw_bound_); the picture comes out either copied and
// converted into the caller's I420 buffer (the core goes back to the pool at
// once) or handed over as a descriptor of the device surface (the core stays
// lent until Control 0x7000000C). Failures after a core was engaged are
// logged as "[hwD]" lines and make the software core wait for an IDR picture.
#include "codec/avc/wrapper/decoder_wrapper.h"

#include <cstring>
#include <vector>

namespace ns_codec {

using ns_util::rvcFailed;
using ns_util::rvcResult;
using ns_util::rvcVppPicDesc;

namespace {

constexpr uint32_t kGpuPicture = 0x100000;

constexpr rvcResult Code(uint32_t pattern) { return static_cast<rvcResult>(pattern); }

rvcResult WithHardwareModifier(rvcResult c) {
    if (!rvcFailed(c)) return c;
    return static_cast<rvcResult>(0u - ((0u - static_cast<uint32_t>(c)) | 0x200u));
}

// The kind of a code without its modifiers.
uint32_t PlainKind(rvcResult c) { return ns_util::rvcKindOf(c) & ~0x600u; }

// The stream description of a sequence start, from the light parse.
rvcHwStreamDesc StreamDesc(const rvcHwStreamInfo& info, uint8_t codec) {
    rvcHwStreamDesc d;
    d.codecKind = codec;
    d.width = info.coded_width;
    d.height = info.coded_height;
    d.crop[0] = info.crop_left;
    d.crop[1] = info.crop_top;
    d.crop[2] = info.display_width;
    d.crop[3] = info.display_height;
    ns_util::rvcDecodedSideInfo side;
    side.sar_width = uint32_t(info.sps_a);
    side.sar_height = uint32_t(info.sps_a >> 32);
    side.dar_width = uint32_t(info.sps_b);
    side.dar_height = uint32_t(info.sps_b >> 32);
    side.video_range = uint8_t(info.sps_c);
    side.display_width = uint32_t(info.display_width);
    side.display_height = uint32_t(info.display_height);
    side.rect_x = info.crop_left;
    side.rect_y = info.crop_top;
    side.rect_width = info.display_width;
    side.rect_height = info.display_height;
    std::memcpy(d.sideInfo, &side, sizeof(side));
    return d;
}

}  // namespace

rvcResult rvcCDecoderWrapper::DecodeHardware(const ns_util::rvcDecodeInput* input, int32_t n, rvcVppPicDesc* output,
                                             int32_t* state) {
    *state = 1;
    if (n <= 0) return 0;
    // The core reads its own copy of the slots.
    std::vector<ns_avc::rvcNalDesc> slots(descs_.begin(), descs_.begin() + n);
    rvcCDecodeConfig& s = *settings_;
    rvcCHwDecManager& pool = rvcCHwDecManager::Instance();
    rvcHwStreamInfo info;
    rvcHwDecodeRequest request;
    rvcIHwPoolCore* lent = nullptr;
    rvcCHwDecodeCore* core = nullptr;
    int32_t device_status = 0;
    rvcResult c = lite_parse_ ? lite_parse_->Parse(slots.data(), n, &info) : Code(0xFE8DFFF8);
    const bool sequence_start = !rvcFailed(c) && info.sequence_start == 1;

    const auto fail = [&](rvcResult code) {
        if (sequence_start && *state == 1) hw_bound_ = 0;
        const uint32_t k = PlainKind(code);
        const bool quiet = *state == 1 || k == 52;
        if (core && !quiet) {
            ns_avc::rvcLastNalInfo last;
            core->Control(ns_avc::decctl::last_nal, &last, nullptr);
            if (sequence_start || k == 54 || k == 50) {
                if (dump_ && dump_->enabled()) {
                    dump_->Append(unit_bytes_, unit_size_, 1, last.isSps, last.isParameterSet, last.isIdr,
                                  last.isReference, &dump_request_);
                    dump_->WriteFiles();
                }
                if (errhelp_)
                    errhelp_->Print(0, "[hwD]=%d,%d,%d,%d,%dx%d", code, device_status, int32_t(int8_t(last.type)),
                                    int32_t(last.isReference), request.width, request.height);
            }
            code = WithHardwareModifier(code);
            int32_t one = 1;
            CoreControl(ns_avc::decctl::wait_for_idr, &one, nullptr);
        }
        if ((k == 54 || (!lent && k == 256)) && errhelp_)
            errhelp_->Print(0, "[hwD]=%d,%d, ", code, sequence_start ? 1 : 0);
        // A lent core goes back to the pool, also one that turned out to
        // have no decode core.
        if (lent) {
            if (core) core->EndUnit();
            pool.ReturnCore(this);
        }
        return code;
    };

    if (rvcFailed(c)) return fail(c);
    if (!sequence_start && !hw_bound_) return 0;
    request.codec_index = codec_type_;
    request.width = info.coded_width;
    request.height = info.coded_height;
    request.sequence_start = sequence_start ? 1 : 0;
    // Copy-back as the settings ask, or where the unit's picture-ROI region asks for it.
    request.mode = uint32_t(s.hw_mode) | (rvcRegionAsksCopyBack(info.region) ? 1u : 0u);
    request.adapter_luid = adapter_luid_;
    c = pool.AcquireCore(this, request, &lent);
    if (rvcFailed(c) || !lent) return fail(c);
    core = lent->DecodeCore();
    if (!core) return fail(Code(0xFE88FFF8));
    if (!sequence_start && lent != hw_core_) {
        // Another core than the one bound: the unit is the software core's.
        pool.ReturnCore(this);
        lent = nullptr;
        core = nullptr;
        return fail(0);
    }
    hw_core_ = nullptr;
    if (sequence_start) {
        hw_stream_ = StreamDesc(info, codec_type_);
        if (rvcFailed(c = core->StartSequence(hw_stream_))) return fail(c);
    }
    if (rvcFailed(c = core->SetSequenceInfo(hw_stream_))) return fail(c);
    if (rvcFailed(c = core->BindParserInput(&core_settings_->core))) return fail(c);
    *state = 2;
    hw_core_ = lent;
    if (sequence_start) hw_bound_ = 1;
    const bool copy_back = (request.mode & 1u) != 0;
    core->SetCopyBack(copy_back ? 1 : 0);
    core->SetErrHelp(errhelp_.get());

    ns_avc::rvcNalDesc* first = slots.data();
    rvcVppPicDesc* picture = nullptr;
    if (rvcFailed(c = core->Decode(const_cast<ns_util::rvcDecodeInput*>(input), &first, n, &picture,
                                   &device_status)))
        return fail(c);
    bool copied = false;
    if (picture) {
        ns_util::rvcDecodedSideInfo side;
        if (rvcFailed(c = core->Control(ns_avc::decctl::side_info, &side, nullptr))) return fail(c);
        const int32_t reported[4] = {picture->cropX, picture->cropY, picture->cropWidth, picture->cropHeight};
        if (side.rect_width >= 0 && side.rect_height >= 0) {
            picture->cropX = side.rect_x;
            picture->cropY = side.rect_y;
            picture->cropWidth = side.rect_width;
            picture->cropHeight = side.rect_height;
        }
        const auto restore = [&] {
            picture->cropX = reported[0];
            picture->cropY = reported[1];
            picture->cropWidth = reported[2];
            picture->cropHeight = reported[3];
        };
        const auto* picture_side = picture->ext && picture->extSize == int32_t(sizeof(side))
                                       ? static_cast<const ns_util::rvcDecodedSideInfo*>(picture->ext)
                                       : nullptr;
        const bool on_gpu = (uint32_t(picture->format) & kGpuPicture) != 0;
        if (picture->plane[0] && (copy_back || !(on_gpu && picture_side && picture_side->surface_ref != 0))) {
            postprocess_->SetTools(&hw_tools_);
            postprocess_->SetFacts(nullptr);
            postprocess_->SetDeringParams(nullptr);
            output->plane[0] = output->plane[1] = output->plane[2] = nullptr;
            c = postprocess_->Process(output, picture);
            restore();
            if (rvcFailed(c)) return fail(c);
            copied = true;
        } else {
            restore();
            // The caller receives the surface: format word, size and planes
            // (none for a device surface) of the core's picture.
            output->format = picture->format;
            output->width = picture->width;
            output->height = picture->height;
            for (int i = 0; i < 3; ++i) {
                output->plane[i] = picture->plane[i];
                output->stride[i] = picture->stride[i];
                output->planeSize[i] = picture->planeSize[i];
            }
        }
        output->cropX = reported[0];
        output->cropY = reported[1];
        output->cropWidth = reported[2];
        output->cropHeight = reported[3];
        if (picture_side && output->ext && output->extSize == int32_t(sizeof(side))) {
            auto* out_side = static_cast<ns_util::rvcDecodedSideInfo*>(output->ext);
            *out_side = *picture_side;
            out_side->rect_x = side.rect_x;
            out_side->rect_y = side.rect_y;
            out_side->rect_width = side.rect_width;
            out_side->rect_height = side.rect_height;
        }
    }
    if (rvcFailed(c = core->EndUnit())) return fail(c);
    *state = 0;
    if (copy_back || copied || !picture) pool.ReturnCore(this);
    return 0;
}

rvcResult rvcCDecoderWrapper::ReleaseHardwarePicture() {
    if (!hw_core_) return 0;
    if (rvcCHwDecodeCore* core = hw_core_->DecodeCore()) core->WaitGpuIdle();
    rvcCHwDecManager::Instance().ReturnCore(this);
    return 0;
}

}  // namespace ns_codec
