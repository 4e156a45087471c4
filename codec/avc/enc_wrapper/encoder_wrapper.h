// The encoder's front door: the one implementation of rvcIEncoder behind
// rvcCreateEncoderInterface. It owns the encode configuration, the
// pre-processing, the test control and the session (built at the first
// Encode after settings that ask for one), checks every argument, forwards
// parameters to the configuration and runs one encode per input picture into
// five per-layer output records.
//
// Threads: no lock of its own; one thread at a time drives one encoder. The
// session spreads work over its worker pools; the event sink may be called
// from those workers when layers are coded in parallel.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "codec/avc/enc_wrapper/enc_preprocess.h"
#include "codec/avc/enc_wrapper/enc_test_control.h"
#include "codec/avc/enc_wrapper/encode_config.h"
#include "codec/avc/enc_wrapper/hw_enc_manager.h"
#include "codec/avc/enc_wrapper/encode_session.h"
#include "codec/util/encoder_api.h"

namespace ns_codec {

// Result codes of the front door, as 32-bit patterns.
namespace ecode {
inline constexpr ns_util::rvcResult C(uint32_t p) { return static_cast<ns_util::rvcResult>(p); }
inline constexpr ns_util::rvcResult null_out = C(0xFFA6FFBF);
inline constexpr ns_util::rvcResult bad_profile = C(0xFFACFFB9);
inline constexpr ns_util::rvcResult bad_mode = C(0xFFA9FFB5);
inline constexpr ns_util::rvcResult no_preprocess = C(0xFFD7FFEE);
inline constexpr ns_util::rvcResult init_failed = C(0xFF80FFEE);
inline constexpr ns_util::rvcResult not_initialised = C(0xFF65FFF8);
inline constexpr ns_util::rvcResult no_session = C(0xFFFFFFF0);
inline constexpr ns_util::rvcResult set_null = C(0xFF14FFC0);
inline constexpr ns_util::rvcResult set_not_init = C(0xFF11FFF8);
inline constexpr ns_util::rvcResult set_unknown = C(0xFECAFFC0);
inline constexpr ns_util::rvcResult get_null = C(0xFEBBFFC0);
inline constexpr ns_util::rvcResult get_not_init = C(0xFEB8FFF8);
inline constexpr ns_util::rvcResult get_unknown = C(0xFE9EFFC0);
inline constexpr ns_util::rvcResult recovery_not_ready = C(0xFC81FFF6);
inline constexpr ns_util::rvcResult recovery_recording = C(0xFC7CFFF5);
inline constexpr ns_util::rvcResult recovery_layer = C(0xFC73FFBA);
inline constexpr ns_util::rvcResult skip_not_screen = C(0xFBF9FFF5);
inline constexpr ns_util::rvcResult skip_not_ready = C(0xFC04FFF6);
inline constexpr ns_util::rvcResult skip_layer = C(0xFBFFFFBA);
inline constexpr ns_util::rvcResult refresh_not_ready = C(0xFC1BFFF6);
inline constexpr ns_util::rvcResult refresh_layer = C(0xFC14FFBA);
inline constexpr ns_util::rvcResult ctl_no_session = C(0xFDA1FFF8);
// Indices outside 0..4 and lists longer than five entries.
inline constexpr ns_util::rvcResult ctl_index = C(0xFD90FFBA);
// A codec type other than 0 (no coder for it).
inline constexpr ns_util::rvcResult codec_type = C(0xFF1DFFEE);
// Encode before valid settings.
inline constexpr ns_util::rvcResult no_settings = C(0xFF62FFF6);
}  // namespace ecode

// The commands the front door handles itself.
namespace ectl {
inline constexpr int32_t trace_video = 0x70000002, trace_override = 0x70000003, encoder_switch = 0x70000004,
                         load_config = 0x70000005, hw_status = 0x70000006, hw_probe = 0x70000007,
                         stored_value = 0x70000008, override_a = 0x70000009, override_b = 0x7000000A,
                         output_records = 0x7000000D, layer_value = 0x7000000E, direct_input = 0x70000010,
                         video_assist = 0x70000013, test_word = 0x70000015, roi_qp = 0x70000016;
}

class rvcCEncoderWrapper : public ns_util::rvcIEncoder {
public:
    static constexpr int32_t kLayers = 5;

    explicit rvcCEncoderWrapper(int32_t profile);
    ~rvcCEncoderWrapper() override;
    rvcCEncoderWrapper(const rvcCEncoderWrapper&) = delete;
    rvcCEncoderWrapper& operator=(const rvcCEncoderWrapper&) = delete;

    ns_util::rvcResult Init(const ns_util::rvcEncoderInitParam* params, int32_t mode, void* reserved) override;
    ns_util::rvcResult Uninit() override;
    ns_util::rvcResult Encode(const ns_util::rvcVppPicDesc* input, ns_util::rvcEncodeOutput* output) override;
    ns_util::rvcResult SetParam(int32_t id, void* data) override;
    ns_util::rvcResult GetParam(int32_t id, void* out) override;
    ns_util::rvcResult Control(int32_t command, void* in, void* out) override;

    // For tests.
    rvcCEncodeConfig* config() const { return config_.get(); }
    rvcCEncodeSession* session() const { return session_.get(); }
    rvcCEncTestControl* test_control() const { return test_control_.get(); }
    int32_t initialised() const { return initialised_; }
    // The platform the next Init's configuration reads (tests inject brands and core counts).
    void SetPlatformForTest(const rvcEncPlatform& p) {
        platform_ = p;
        platform_set_ = true;
    }
    // The hardware encoder manager Init mode 0 starts (the process-wide one unless set).
    void SetHwManagerForTest(rvcCHwEncManager* manager) { hw_manager_ = manager; }

private:
    ns_util::rvcResult Recovery(int32_t layer);
    // After a successful picture of a screen profile outside recording mode:
    // once every layer has been idle for a second (or, with fixed timing, a
    // second's worth of pictures), each layer's next picture is a key frame
    // unless an IDR or a recovery is already pending.
    ns_util::rvcResult RefreshIdleSlots();
    ns_util::rvcResult EncodeOnce(const ns_util::rvcVppPicDesc* input, ns_util::rvcEncodeOutput* output);

    int32_t instance_ = 0;
    std::unique_ptr<rvcCEncodeConfig> config_;
    std::unique_ptr<rvcCEncPreprocess> preprocess_;
    std::unique_ptr<rvcCEncodeSession> session_;
    int32_t session_multi_ = -1;
    ns_util::rvcIEventCallBack* events_ = nullptr;
    std::array<ns_util::rvcEncAccessUnit, kLayers> layer_records_{};
    int32_t profile_;
    int32_t initialised_ = 0;
    std::unique_ptr<rvcCEncTestControl> test_control_;
    rvcEncPlatform platform_;
    bool platform_set_ = false;
    rvcCHwEncManager* hw_manager_ = nullptr;
};

}  // namespace ns_codec
