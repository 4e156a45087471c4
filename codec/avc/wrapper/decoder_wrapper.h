// The decoder's front door: the one implementation of rvcIDecoder behind
// rvcCreateDecoderInterface. It owns everything one decoder needs — the
// settings, the picture-memory allocator, the error reporter, the test
// control and dump, the post-processing stage, the light stream parser and
// the decoder core (built at the first access unit) — and turns each access
// unit (an Annex B byte stream or an array of NAL units) into at most one
// I420 picture.
//
// Threads: no lock of its own; one thread at a time drives one decoder. The
// core spreads its work over the worker pool held in `threads_`; those
// workers never call back into the wrapper.
#pragma once

#include "codec/avc/decoder/decoder_core.h"
#include "codec/avc/wrapper/dec_dump.h"
#include "codec/avc/wrapper/dec_postprocess.h"
#include "codec/avc/wrapper/dec_test_control.h"
#include "codec/avc/wrapper/hw_dec_pool.h"
#include "codec/avc/hwdec/hw_decode_core.h"
#include "codec/avc/wrapper/decode_config.h"
#include "codec/avc/wrapper/lite_parse.h"
#include "codec/avc/wrapper/post_filters.h"
#include "codec/util/buffer_pool.h"
#include "codec/util/decoder_api.h"
#include "codec/util/err_help.h"
#include "codec/util/load_monitor.h"
#include "codec/util/thread_pool.h"
#include "vpp/vpp_loader.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ns_codec {

// Result codes of the front door, as 32-bit patterns.
namespace wcode {
inline constexpr ns_util::rvcResult C(uint32_t p) { return static_cast<ns_util::rvcResult>(p); }
inline constexpr ns_util::rvcResult null_out = C(0xFFD3FFBF);
inline constexpr ns_util::rvcResult no_memory = C(0xFFC9FFEE);
inline constexpr ns_util::rvcResult bad_profile = C(0xFF82FFB9);
inline constexpr ns_util::rvcResult bad_work_mode = C(0xFF7FFFA3);
inline constexpr ns_util::rvcResult transcode_profile = C(0xFF7CFFA3);
inline constexpr ns_util::rvcResult no_settings_object = C(0xFFAEFFEE);
inline constexpr ns_util::rvcResult no_vpp_wrapper = C(0xFFC3FFBC);
inline constexpr ns_util::rvcResult init_failed = C(0xFF3BFFEE);
inline constexpr ns_util::rvcResult not_initialised = C(0xFEFDFFF8);
inline constexpr ns_util::rvcResult bad_au_count = C(0xFEFAFFFF);
inline constexpr ns_util::rvcResult bad_au_kind = C(0xFE4BFFA1);
inline constexpr ns_util::rvcResult filled_mismatch = C(0xFE42FFA1);
inline constexpr ns_util::rvcResult bad_nal_count = C(0xFE3AFFA1);
inline constexpr ns_util::rvcResult nal_mode_needs_array = C(0xFE33FFA1);
inline constexpr ns_util::rvcResult nal_mode_one_unit = C(0xFE2CFFA1);
inline constexpr ns_util::rvcResult core_not_h264 = C(0xFBE5FFB7);
inline constexpr ns_util::rvcResult core_failed = C(0xFBA7FFEE);
inline constexpr ns_util::rvcResult scratch_alloc = C(0xFC06FFEF);
inline constexpr ns_util::rvcResult slot_not_h264 = C(0xFB88FFB7);
inline constexpr ns_util::rvcResult slot_alloc = C(0xFB77FFEE);
inline constexpr ns_util::rvcResult null_nal = C(0xFF10FFBF);
inline constexpr ns_util::rvcResult empty_nal = C(0xFF0DFFBD);
inline constexpr ns_util::rvcResult bad_unit_type = C(0xFD75FFA1);
inline constexpr ns_util::rvcResult nal_mode_split = C(0xFD71FFA1);
inline constexpr ns_util::rvcResult left_hardware = C(0xFEBAFB40);
inline constexpr ns_util::rvcResult hardware_declined = C(0xFE96FB40);
}  // namespace wcode

// Control commands the wrapper handles itself.
namespace wctl {
inline constexpr int32_t trace_video = 0x70000002;
inline constexpr int32_t screen_content = 0x70000004;
inline constexpr int32_t load_config = 0x70000005;
inline constexpr int32_t postproc_override = 0x70000008;
inline constexpr int32_t decode_override = 0x7000000B;
inline constexpr int32_t release_hw_picture = 0x7000000C;
inline constexpr int32_t transcoder_sink = 0x7000000D;
inline constexpr int32_t nop14 = 0x70000014;
inline constexpr int32_t test_switch = 0x70000015;
inline constexpr int32_t parse_setting = 0x800003;
inline constexpr int32_t core_value4 = 0x800004;
}  // namespace wctl

// One NAL unit's parser and reader (kept from unit to unit).
struct rvcNalSlot {
    ns_avc::rvcCNalHdrParser header;
    ns_avc::rvcCBsReader reader;
};

class rvcCDecoderWrapper : public ns_util::rvcIDecoder {
public:
    // Null when the object cannot be built.
    static rvcCDecoderWrapper* Create(int32_t profile);
    explicit rvcCDecoderWrapper(int32_t profile);
    ~rvcCDecoderWrapper() override;
    rvcCDecoderWrapper(const rvcCDecoderWrapper&) = delete;
    rvcCDecoderWrapper& operator=(const rvcCDecoderWrapper&) = delete;

    ns_util::rvcResult Init(const ns_util::rvcDecoderInitParam* params, int32_t work_mode, void* reserved) override;
    ns_util::rvcResult Uninit() override;
    ns_util::rvcResult DecodeEx(const ns_util::rvcDecodeInput* input, ns_util::rvcVppPicDesc* output) override;
    ns_util::rvcResult SetParam(int32_t id, void* data) override;
    ns_util::rvcResult GetParam(int32_t id, void* out) override;
    ns_util::rvcResult Control(int32_t code, void* in, void* out) override;

    // For tests.
    ns_avc::rvcIDecoderCore* core() const { return core_.get(); }
    rvcCDecodeConfig* settings() const { return settings_.get(); }
    rvcCDecPostprocess* postprocess() const { return postprocess_.get(); }
    int32_t nal_count() const { return nal_count_; }
    const rvcNalSlot* slot(int32_t i) const { return nal_slots_[size_t(i)].get(); }
    int32_t initialised() const { return initialised_; }
    const ns_util::rvcCThreadMgrWrapper& threads() const { return threads_; }
    ns_base::rvcCDecDump* dump() const { return dump_.get(); }

private:
    ns_util::rvcResult Split(const ns_util::rvcAccessUnit& unit, int32_t* n);
    ns_util::rvcResult SplitByteStream(const ns_util::rvcAccessUnit& unit, int32_t* n);
    ns_util::rvcResult SplitNalArray(const ns_util::rvcAccessUnit& unit, int32_t* n);
    ns_util::rvcResult EnsureScratch(int64_t bytes);
    ns_util::rvcResult EnsureSlot(int32_t k);
    void CloseNal(int32_t start, int32_t end, int32_t* n);
    void ReleaseSlots();
    ns_util::rvcResult CreateCore();
    ns_util::rvcResult FailureTail(ns_util::rvcResult c);
    ns_util::rvcResult CoreControl(int32_t id, void* in, void* out);
    // The hardware path for one unit of n NAL units (decoder_wrapper_hw.cpp).
    // *state: 1 not handled (software goes on), 0 handled, 2 failed after a
    // hardware core was engaged.
    ns_util::rvcResult DecodeHardware(const ns_util::rvcDecodeInput* input, int32_t n,
                                      ns_util::rvcVppPicDesc* output, int32_t* state);
    // Control 0x7000000C: the caller is done with a picture left in a device surface.
    ns_util::rvcResult ReleaseHardwarePicture();

    int32_t instance_ = 0;
    std::unique_ptr<rvcCDecodeConfig> settings_;
    std::unique_ptr<ns_util::rvcCAllocator> allocator_;
    std::unique_ptr<ns_avc::rvcIDecoderCore> core_;
    std::unique_ptr<ns_util::rvcCVppLoader> vpp_loader_;
    std::unique_ptr<rvcCDecPostprocess> postprocess_;
    ns_util::rvcCDecLoadMonitor perf_monitor_;
    ns_util::rvcCThreadMgrWrapper threads_;
    std::vector<std::unique_ptr<rvcNalSlot>> nal_slots_;
    std::vector<ns_avc::rvcNalDesc> descs_;  // one per slot, contiguous as the core reads them
    uint8_t* scratch_ = nullptr;
    int64_t scratch_capacity_ = 0;
    uint32_t pic_memory_[2] = {0, 0};
    int32_t profile_;
    int32_t screen_profile_ = 0;
    int32_t work_mode_ = 0;
    int32_t dump_request_ = -1;
    int32_t initialised_ = 0;
    uint8_t codec_type_ = 0;
    rvcDecodeCoreBlock* core_settings_ = nullptr;
    std::unique_ptr<ns_util::rvcCErrHelp> errhelp_;
    std::unique_ptr<ns_base::rvcCDecTestControl> test_control_;
    std::unique_ptr<ns_base::rvcCDecDump> dump_;
    const uint8_t* unit_bytes_ = nullptr;  // the current byte-stream unit, for the dump
    size_t unit_size_ = 0;
    rvcPostToolBlock hw_tools_;
    std::unique_ptr<rvcCLiteParse> lite_parse_;
    int32_t hw_bound_ = 0;
    rvcIHwPoolCore* hw_core_ = nullptr;  // the core that decoded the last hardware unit
    rvcHwStreamDesc hw_stream_;          // the description of the last hardware sequence start
    uint64_t adapter_luid_ = 0;
    int32_t nal_count_ = 0;
    int16_t remembered_class_ = 0;
    ns_avc::rvcLastNalInfo last_unit_;
    ns_avc::rvcPictureProps props_;
    ns_util::rvcVppPicDesc core_picture_;
    rvcPostPictureFacts facts_;
    rvcMbQpInfo qp_info_;
};

}  // namespace ns_codec
