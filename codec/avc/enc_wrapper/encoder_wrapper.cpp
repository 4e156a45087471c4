/*
 * Runs one encoder instance from set-up to tear-down and routes parameters and commands to the
 * objects it owns. Init builds the test control, the configuration and the pre-processing; the
 * session comes only with the first picture, once the configuration has settings. Each picture
 * passes through the configuration, then the session, and is committed only after coding succeeds.
 * SetParam and most of Control act on the configuration, while unknown commands go to the session.
 * Uninit takes everything down again, and Init can then be called anew.
 */
#include "codec/avc/enc_wrapper/encoder_wrapper.h"

#include <cstring>
#include <new>

#include "codec/util/cfg_sections.h"

namespace ns_codec {

using ns_util::rvcErrorClass;
using ns_util::rvcFailed;
using ns_util::rvcResult;

namespace {

// Lets result codes be written as unsigned hexadecimal words.
constexpr rvcResult C(uint32_t p) { return static_cast<rvcResult>(p); }

// The record of Control 0x70000010.
struct DirectInputArg {
    // Control accepts 0 up to kLayers - 1.
    int32_t slot;
    const ns_util::rvcAccessUnit** unit;
};

// The record of Control 0x70000016.
struct RoiQpArg {
    // At most five entries are accepted; entries must not be null even when the count is 0.
    uint8_t count;
    const rvcCEncodeConfig::RoiQp* entries;
};

}  // namespace

// Only stores the profile; its range is checked in Init, which can report an error.
rvcCEncoderWrapper::rvcCEncoderWrapper(int32_t profile) : profile_(profile) {}

rvcCEncoderWrapper::~rvcCEncoderWrapper() { rvcCEncoderWrapper::Uninit(); }

// A bad profile or mode is refused before anything is torn down, so an encoder already running
// survives such a call. Any later failure leaves the object uninitialised.
rvcResult rvcCEncoderWrapper::Init(const ns_util::rvcEncoderInitParam* params, int32_t mode, void*) {
    // The cast turns negative numbers into large ones, so a single comparison covers both ends of
    // the range.
    if (static_cast<uint32_t>(profile_) > 5) return ecode::bad_profile;
    if (static_cast<uint32_t>(mode) >= 2) return ecode::bad_mode;
    Uninit();
    // Has to follow Uninit, which clears the callback.
    events_ = params != nullptr ? params->event_callback : nullptr;
    // Mode 0 starts the hardware encoder manager. Production's finds no Media
    // Foundation (the start fails and every layer is coded in software).
    if (mode == 0) (hw_manager_ != nullptr ? hw_manager_ : &rvcCHwEncManager::Instance())->Start();
    // Comes first because the configuration and the pre-processing are both handed a plain pointer
    // to it.
    test_control_.reset(rvcCreateEncTestControl(instance_, profile_));
    if (!test_control_) {
        Uninit();
        return rvcErrorClass(ecode::init_failed);
    }
    rvcResult r = 0;
    config_.reset(rvcCreateEncodeConfig(profile_, params, mode, instance_, test_control_.get(), &r,
                                           platform_set_ ? platform_ : rvcCurrentEncPlatform()));
    // Creation may fail by returning null or by setting r. A failing r is passed on; a null object
    // without one gets the general code.
    if (!config_ || rvcFailed(r)) {
        Uninit();
        return rvcErrorClass(rvcFailed(r) ? r : ecode::init_failed);
    }
    if (mode == 0) config_->SetHwManager(hw_manager_ != nullptr ? hw_manager_ : &rvcCHwEncManager::Instance());
    r = 0;
    preprocess_.reset(rvcCreateEncPreprocess(instance_, &r, params, test_control_.get()));
    if (!preprocess_ || rvcFailed(r)) {
        Uninit();
        return rvcErrorClass(rvcFailed(r) ? r : ecode::no_preprocess);
    }
    // Set last, so Encode, SetParam and GetParam refuse to work on a half-built object.
    initialised_ = 1;
    return 0;
}

// The session goes first, since it was given pointers to the other three, and the test control
// last, since the configuration and the pre-processing were given it. Calling this twice, or
// before Init, does no harm: resetting an empty pointer does nothing.
rvcResult rvcCEncoderWrapper::Uninit() {
    session_.reset();
    // -1 matches neither session kind, 0 or 1.
    session_multi_ = -1;
    config_.reset();
    preprocess_.reset();
    test_control_.reset();
    events_ = nullptr;
    initialised_ = 0;
    return 0;
}

// Needs an initialised object and a cleared output; Encode sees to both. Any non-zero result from
// preparing the frame or applying the settings ends the picture, while the session's own steps end
// it only on a failing code.
rvcResult rvcCEncoderWrapper::EncodeOnce(const ns_util::rvcVppPicDesc* input, ns_util::rvcEncodeOutput* output) {
    if (!config_->ready()) return ecode::no_settings;
    if (rvcResult r = config_->PrepareFrame(input)) return r;
    if (rvcResult r = config_->ApplySettings()) return r;
    // Read after ApplySettings, so the kind follows the settings now in force. Connect mode 3
    // takes the multi-spatial session, the lower modes the single one.
    const int32_t multi = config_->connect_mode() > 2 ? 1 : 0;
    // A session is kept from picture to picture and replaced only when its kind changes or the
    // configuration asks for a rebuild.
    if (!session_ || session_multi_ != multi || config_->rebuild_pending()) {
        if (session_ && !config_->rebuild_pending()) {
            // The session changes kind: every slot starts afresh.
        }
        // A new session starts from a single session's chain (a multi-spatial
        // one makes its pre-processing serve the shared picture again).
        session_.reset();
        preprocess_->set_mode(pmode::single);
        session_.reset(rvcCreateEncodeSession(multi, test_control_.get(), config_.get(), preprocess_.get(), events_));
        if (!session_) return ecode::no_session;
        session_multi_ = multi;
        if (rvcResult r = session_->Init(); rvcFailed(r)) return r;
    }
    // The caller receives a pointer into this object. The records are overwritten by the next
    // Encode, so they must be used or copied before then.
    output->units = layer_records_.data();
    // A single-layer session is given the records' capacity and writes 1;
    // a multi-spatial one fills the record of each layer it codes (indexed
    // by layer) and grows the count by the layers coded.
    output->count = multi ? 0 : kLayers;
    output->produced = 0;
    if (rvcResult r = session_->Encode(input, output); rvcFailed(r)) return r;
    // Reached only when the session has coded the picture; a failed one is never committed.
    config_->CommitPicture();
    return RefreshIdleSlots();
}

// Acts for screen profiles outside connect mode 1, and only when all layers are idle: it then
// requests a key frame for each configured layer. An error here fails the whole Encode call,
// although the picture has already been committed.
rvcResult rvcCEncoderWrapper::RefreshIdleSlots() {
    if (profile_ < 4 || config_->connect_mode() == 1 || !config_->AllLayersIdle()) return 0;
    for (int32_t i = 0; i < config_->layer_count(); ++i) {
        if (!config_->ready()) return ecode::refresh_not_ready;
        if (i >= config_->MaxLayersOfProfile()) return ecode::refresh_layer;
        if (rvcResult r = config_->RequestKeyFrame(i); rvcFailed(r)) return r;
    }
    return 0;
}

// Output and records are cleared before any work, so a failed call cannot leave the previous
// picture's results behind.
rvcResult rvcCEncoderWrapper::Encode(const ns_util::rvcVppPicDesc* input, ns_util::rvcEncodeOutput* output) {
    if (!initialised_) return ecode::not_initialised;
    if (output == nullptr) return rvcErrorClass(ecode::set_null);
    output->units = nullptr;
    output->count = 0;
    output->produced = 0;
    layer_records_.fill(ns_util::rvcEncAccessUnit{});
    test_control_->ClearPictureBlock();
    rvcResult r;
    try {
        r = EncodeOnce(input, output);
    } catch (const std::bad_alloc&) {
        // Pictures too large for this machine's memory.
        r = C(0xFF5CFFF0);
    }
    // Runs on success and failure alike, and after the exception handler, so that one picture's
    // input does not carry over to the next.
    config_->ClearFrameInput();
    if (rvcFailed(r)) {
        output->count = 0;
        output->produced = 0;
        return rvcErrorClass(r);
    }
    return 0;
}

// The layer is checked against the profile's maximum, not against the number of layers configured.
rvcResult rvcCEncoderWrapper::Recovery(int32_t d) {
    if (!config_->ready()) return ecode::recovery_not_ready;
    if (config_->connect_mode() == 1) return ecode::recovery_recording;
    if (d < 0 || d >= config_->MaxLayersOfProfile()) return ecode::recovery_layer;
    return config_->RequestRecoveryFromBase(d);
}

// The id decides how data is read, and nothing here can check its size, so the caller must pass
// the layout that belongs to the id.
rvcResult rvcCEncoderWrapper::SetParam(int32_t id, void* data) {
    if (data == nullptr) return ecode::set_null;
    if (!initialised_) return ecode::set_not_init;
    const auto* words = static_cast<const int32_t*>(data);
    rvcResult r;
    switch (id) {
        case 1:
            r = config_->SetSettings(static_cast<const ns_util::rvcEncSettings*>(data));
            break;
        case 2: {
            // Receiver feedback: layer, temporal id, the last picture received (16 bits).
            uint16_t frame = 0;
            // The 16-bit picture number follows two 32-bit words, hence offset 8. For id 3 only
            // one word comes before it, hence offset 4.
            std::memcpy(&frame, static_cast<const uint8_t*>(data) + 8, sizeof frame);
            r = config_->connect_mode() == 1 ? C(0xFC8AFFF5)
                                             : config_->RequestRecoveryByLayer(words[0], words[1], frame);
            break;
        }
        case 3: {
            // Reference feedback: layer, the picture the receiver holds (16 bits).
            uint16_t frame = 0;
            std::memcpy(&frame, static_cast<const uint8_t*>(data) + 4, sizeof frame);
            r = config_->connect_mode() == 1 ? C(0xFC8AFFF5) : config_->RequestRecoveryByFrame(words[0], frame);
            break;
        }
        case 4:
            r = config_->RequestIdr(words[0], words[1]);
            break;
        case 5:
            r = config_->RequestKeyFrame(words[0]);
            break;
        case 6:
            // The array must hold two floats and one more per configured layer, so three layers
            // need five.
            r = config_->SetFrameRates(static_cast<const float*>(data), 2 + config_->layer_count());
            break;
        case 11:
            r = config_->SetLayerGeometry(static_cast<const ns_util::rvcEncLayerGeometry*>(data));
            break;
        case 20:
            r = Recovery(words[0]);
            break;
        case 24: {
            const int32_t d = words[0];
            // The order decides the code returned: settings first, then the layer range, then the
            // limit to layer 0 of a screen profile.
            if (!config_->ready()) r = ecode::skip_not_ready;
            else if (d < 0 || d >= config_->MaxLayersOfProfile()) r = ecode::skip_layer;
            else if (profile_ < 4 || d != 0) r = ecode::skip_not_screen;
            else r = config_->RequestSkipFrame(d);
            break;
        }
        default:
            r = ecode::set_unknown;
            break;
    }
    return rvcErrorClass(r);
}

// Id 22 succeeds without writing to out; id 23 writes a 16-bit 1 and leaves the bytes after it
// alone.
rvcResult rvcCEncoderWrapper::GetParam(int32_t id, void* out) {
    if (out == nullptr) return ecode::get_null;
    if (!initialised_) return ecode::get_not_init;
    if (id == 22) return 0;
    if (id == 23) {
        const uint16_t one = 1;
        std::memcpy(out, &one, sizeof one);
        return 0;
    }
    return rvcErrorClass(ecode::get_unknown);
}

// There is no common check for initialisation, because some commands work without it. Each case
// tests the objects it needs and has its own codes for a null argument, a missing configuration
// and missing settings.
rvcResult rvcCEncoderWrapper::Control(int32_t command, void* in, void* out) {
    rvcCEncodeConfig* cfg = config_.get();
    switch (command) {
        case ectl::trace_video:
        case ectl::trace_override: {
            const bool video = command == ectl::trace_video;
            if (in == nullptr) return rvcErrorClass(video ? C(0xFE89FFC0) : C(0xFE7EFFC0));
            if (!cfg) return rvcErrorClass(video ? C(0xFE85FFF8) : C(0xFE7AFFF8));
            if (!cfg->ready()) return rvcErrorClass(video ? C(0xFB8CFFF6) : C(0xFB73FFF6));
            // Both commands need connect mode 1 and profile 0 or 1.
            if (cfg->connect_mode() != 1 || profile_ > 1) return rvcErrorClass(video ? C(0xFB88FFF5) : C(0xFB6FFFF5));
            // The decoded picture to re-encode, or the override rectangles of an update picture.
            const rvcResult r = video ? cfg->AttachTrcInput(static_cast<const ns_avc::rvcTrcPicInfo*>(in))
                                      : cfg->AttachTrcSecondary(static_cast<const ns_avc::rvcTrcOverride*>(in));
            // The configuration's own code is replaced by one fixed code per command.
            if (ns_util::rvcFailed(r)) return rvcErrorClass(video ? C(0xFB80FFF5) : C(0xFB6CFFF5));
            return 0;
        }
        case ectl::encoder_switch: {
            if (in == nullptr) return rvcErrorClass(C(0xFE73FFC0));
            if (!cfg) return rvcErrorClass(C(0xFE6BFFF8));
            int32_t v = *static_cast<const int32_t*>(in);
            cfg->SetEncoderSwitch(v);
            cfg->SetFixedTiming(v);
            // The value reaches the pre-processing only when it has a vpp.
            if (preprocess_ && preprocess_->vpp()) preprocess_->SetVppValue(v);
            // Needs no null test: the configuration exists only while the test control does, as
            // Init creates it later and Uninit drops it earlier.
            test_control_->SetSwitch(v);
            return 0;
        }
        case ectl::load_config: {
            // Works before Init too, since it uses only the arguments. out points to a pointer to
            // the caller's settings record; if any of the three pointers is null nothing is read,
            // and 0 is returned all the same.
            if (in != nullptr && out != nullptr) {
                auto** record = static_cast<ns_util::rvcEncSettings**>(out);
                if (*record != nullptr) {
                    ns_util::rvcCEncParseConfig reader;
                    reader.LoadSettings(*record, static_cast<const char*>(in));
                }
            }
            return 0;
        }
        case ectl::hw_status: {
            if (in == nullptr) return rvcErrorClass(C(0xFE2FFFC0));
            if (!cfg) return rvcErrorClass(C(0xFE2BFFF8));
            if (!cfg->ready()) return rvcErrorClass(C(0xEA81FFF6));
            // Here in is the destination: the status is written to the caller's memory.
            cfg->GetHwStatus(static_cast<int32_t*>(in));
            return 0;
        }
        case ectl::hw_probe: {
            if (!cfg) return rvcErrorClass(C(0xFE3AFFF8));
            if (!cfg->ready()) return rvcErrorClass(C(0xEA6FFFF6));
            // Initialises the manager's cores and waits until that is over.
            return rvcErrorClass(
                cfg->WaitHwProbe(hw_manager_ != nullptr ? hw_manager_ : &rvcCHwEncManager::Instance()));
        }
        // Needs the test control only; the configuration is told to derive again if it exists.
        // Unlike the other cases, the error codes go back without rvcErrorClass.
        case ectl::stored_value:
            if (in == nullptr) return C(0xFE5EFFC0);
            if (!test_control_) return C(0xFE5AFFF8);
            test_control_->SetStoredValue(*static_cast<const int32_t*>(in));
            if (cfg) cfg->RequestDerive();
            return 0;
        case ectl::override_a:
        case ectl::override_b: {
            const bool a = command == ectl::override_a;
            if (in == nullptr || out == nullptr) return rvcErrorClass(a ? C(0xFE53FFC0) : C(0xFE48FFC0));
            if (!test_control_) return rvcErrorClass(a ? C(0xFE4FFFF8) : C(0xFE44FFF8));
            // Both arguments are inputs: in points to the index and out to the value. A refused
            // index is reported as ctl_index.
            if (!test_control_->SetOverride(a ? 0 : 1, *static_cast<const int32_t*>(in),
                                            *static_cast<const int32_t*>(out)))
                return rvcErrorClass(ecode::ctl_index);
            if (cfg) cfg->RequestDerive();
            return 0;
        }
        case ectl::output_records:
            if (in == nullptr) return rvcErrorClass(C(0xFDEBFFC0));
            if (!cfg) return rvcErrorClass(C(0xFDE7FFF8));
            if (!cfg->ready()) return rvcErrorClass(C(0xFB0DFFF6));
            cfg->SetLayerOutputRecords(static_cast<ns_util::rvcEncAccessUnit*>(in));
            return 0;
        case ectl::layer_value:
            if (in == nullptr) return rvcErrorClass(C(0xFDE0FFC0));
            if (!cfg) return rvcErrorClass(C(0xFDDDFFF8));
            *static_cast<int32_t*>(in) = cfg->GetLayerValue();
            return 0;
        // Accepted without any effect, whatever the arguments.
        case 0x7000000F:
        case 0x70000011:
        case 0x70000012:
        case 0x70000014:
            return 0;
        case ectl::direct_input: {
            if (in == nullptr) return rvcErrorClass(C(0xFDF6FFC0));
            if (!cfg) return rvcErrorClass(C(0xFDF2FFF8));
            if (!cfg->ready()) return rvcErrorClass(C(0xFB60FFF6));
            const auto& arg = *static_cast<const DirectInputArg*>(in);
            if (arg.slot < 0 || arg.slot >= kLayers) return rvcErrorClass(ecode::ctl_index);
            // A null unit pointer is allowed and passes a null access unit on to the
            // configuration.
            return rvcErrorClass(cfg->AttachDirectBitstream(arg.slot, arg.unit != nullptr ? *arg.unit : nullptr));
        }
        case ectl::video_assist:
            if (in == nullptr) return rvcErrorClass(C(0xFDD7FFC0));
            if (!cfg) return rvcErrorClass(C(0xFDD3FFF8));
            if (!cfg->ready()) return rvcErrorClass(C(0xFB33FFF6));
            return rvcErrorClass(cfg->SetBitstreamInfo(in));
        case ectl::test_word:
            if (in == nullptr) return rvcErrorClass(C(0xFDDAFFC0));
            if (!test_control_) return rvcErrorClass(C(0xFDD9FFF8));
            test_control_->SetTestWord(*static_cast<const int32_t*>(in));
            return 0;
        case ectl::roi_qp: {
            if (in == nullptr) return rvcErrorClass(C(0xFDCCFFC0));
            if (!cfg) return rvcErrorClass(C(0xFDC8FFF8));
            if (!cfg->ready()) return rvcErrorClass(C(0xFB24FFF6));
            const auto& arg = *static_cast<const RoiQpArg*>(in);
            if (arg.entries == nullptr) return rvcErrorClass(C(0xFB21FFBF));
            if (arg.count > 5) return rvcErrorClass(ecode::ctl_index);
            for (int32_t i = 0; i < arg.count; ++i) {
                const auto& e = arg.entries[i];
                // Requires 0 <= min_qp <= max_qp <= 51. The whole list is checked before it is
                // handed over, so one bad entry leaves the current list unchanged.
                if (e.min_qp < 0 || e.max_qp < e.min_qp || e.max_qp > 51) return rvcErrorClass(C(0xFB1BFFBD));
            }
            return rvcErrorClass(cfg->SetRoiQpList(arg.count, arg.entries));
        }
        default:
            // The session exists only once a picture has been submitted, so these commands fail
            // between Init and the first Encode.
            if (!session_) return rvcErrorClass(ecode::ctl_no_session);
            return rvcErrorClass(session_->Control(static_cast<uint32_t>(command), in, out));
    }
}

}  // namespace ns_codec

namespace ns_util {

// Ownership passes to the caller, and *out is written only on success. An invalid profile is not
// noticed here but by Init.
rvcResult rvcCreateEncoderInterface(rvcIEncoder** out, int32_t profile) {
    if (out == nullptr) return ns_codec::ecode::null_out;
    auto* w = new (std::nothrow) ns_codec::rvcCEncoderWrapper(profile);
    if (w == nullptr) return rvcErrorClass(ns_codec::ecode::init_failed);
    *out = w;
    return 0;
}

}  // namespace ns_util
