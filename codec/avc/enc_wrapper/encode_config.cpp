/*
 * Turns the caller's encoder settings into per-layer state and then helps decide, picture by
 * picture, whether and how a layer is coded. New settings are validated in a candidate record,
 * committed to the current one, and compared with the applied record in ApplySettings, which
 * derives again on a difference. PrepareFrame has to run before ApplySettings, because source
 * size, rotation and range feed the derivation. Requests for IDR, key, skip or recovery pictures
 * are flags in the layer's state, read by the frame control and dropped by ClearLayerRequests.
 */
#include "codec/avc/enc_wrapper/encode_config.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "codec/avc/decoder/trc_hint_mapper.h"
#include "codec/avc/enc_wrapper/enc_preprocess_geometry.h"
#include "codec/enc_core/enc_cost_tables.h"
#include "codec/util/cpu_brand.h"
#include "codec/util/cpu_flags.h"
#include "compat/clock/clock.h"

namespace ns_codec {

using ns_util::rvcEncLayerSettings;
using ns_util::rvcEncSettings;
using ns_util::rvcResult;

namespace {

bool ScreenProfile(int32_t p) { return p >= 4; }

// Microseconds built from a millisecond clock, so differences come in steps of 1000. The clock is
// monotonic, which keeps pacing unaffected by changes to the wall time.
int64_t NowUs() { return static_cast<int64_t>(compat::monotonic_ms()) * 1000; }

// Temporal ids of the dyadic pattern for 1 to 4 temporal layers.
constexpr int32_t kPattern[4][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 1, 0, 1, 0, 1}, {0, 2, 1, 2, 0, 2, 1, 2}, {0, 3, 2, 3, 1, 3, 2, 3}};

}  // namespace

// The returned brand pointer refers to a static buffer, so it stays valid for the life of the
// process and is shared by all callers.
rvcEncPlatform rvcCurrentEncPlatform() {
    static char brand[64];
    // The initialiser of a function-local static runs once even with concurrent callers, so the
    // buffer is filled before any of them reads it.
    static const bool once = [] {
        ns_util::rvcGetCpuBrandString(brand, sizeof brand);
        return true;
    }();
    (void)once;
    rvcEncPlatform p;
    p.cores = ns_util::rvcGetCoreCount();
    p.brand = brand;
    p.cpu_word = ns_util::rvc_cpu_flags();
    return p;
}

// Why a configuration could not be made.
namespace create_error {
inline constexpr rvcResult kObjectAlloc = static_cast<rvcResult>(0xFEC8FFEEu);
// The transcoder helper refused without a code of its own.
inline constexpr rvcResult kTrcHelper = static_cast<rvcResult>(0xFFC0FFEFu);
}  // namespace create_error

// Builds in two stages, because the constructor has no way to report a failed helper. The caller
// owns the returned object; on failure it gets null and, if it passed a result pointer, the
// reason.
rvcCEncodeConfig* rvcCEncodeConfig::Create(int32_t profile, const ns_util::rvcEncoderInitParam*, int32_t mode,
                                           int32_t instance, rvcCEncTestControl* test_control, rvcResult* result,
                                           const rvcEncPlatform& platform) {
    auto* c = new (std::nothrow) rvcCEncodeConfig(profile, mode, instance, test_control, platform);
    if (c == nullptr) {
        if (result != nullptr) *result = create_error::kObjectAlloc;
        return nullptr;
    }
    // The transcoder helper's encoder side; without it there is no configuration.
    if (rvcResult helper = c->CreateTrcHelper(); helper != 0) {
        delete c;
        if (result != nullptr) *result = helper;
        return nullptr;
    }
    if (result != nullptr) *result = 0;
    return c;
}

rvcResult rvcCEncodeConfig::CreateTrcHelper() {
    rvcResult helper = 0;
    trc_helper_.reset(ns_avc::rvcCTrcVidHelper::Create(static_cast<uint32_t>(instance_),
                                                       ns_avc::rvcCTrcVidHelper::kEncoderSide, &helper));
    // A refusal without a code is replaced by a fixed one, since returning 0 here would make
    // Create hand out a configuration that has no helper.
    if (!trc_helper_) return helper != 0 ? helper : create_error::kTrcHelper;
    return 0;
}

// The active flag goes down together with the helper, so it cannot outlive the mapper it stands
// for. AttachTrcInput refuses until CreateTrcHelper has succeeded again.
void rvcCEncodeConfig::DestroyTrcHelper() {
    trc_active_ = 0;
    trc_helper_.reset();
}

rvcCEncodeConfig::rvcCEncodeConfig(int32_t profile, int32_t mode, int32_t instance, rvcCEncTestControl* test_control,
                                   const rvcEncPlatform& platform)
    : profile_(profile), mode_(mode), instance_(instance), test_control_(test_control) {
    cores_ = std::max(1, platform.cores);
    std::string brand = platform.brand != nullptr ? platform.brand : "";
    // The cast to unsigned char is required: tolower has undefined behaviour for negative char
    // values.
    for (char& ch : brand) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ns_util::rvcCpuBrandInfo info{};
    ns_util::rvcParseCpuBrand(platform.brand != nullptr ? platform.brand : "", &info);
    const bool low_power = info.atom || info.suffix_y || info.suffix_u;
    // Needs a matching brand name, at least three cores and no low-power marking; a two-core
    // desktop part therefore does not count as strong.
    strong_cpu_ = (brand.find("intel") != std::string::npos || brand.find("ryzen") != std::string::npos) &&
                          cores_ > 2 && !low_power
                      ? 1
                      : 0;
    // With at least one core the result runs from 2 to 8: one core gives 2, three give 6, and four
    // or more give 8.
    max_threads_ = std::clamp(2 * cores_, 1, 8);
    cpu_word_ = platform.cpu_word;
    for (auto& s : state_) s.layer_report_value = 1;
    // The first word says that the hardware is still initialising, the second that no usable core
    // is present, the third holds a result. RecordHwStatus replaces the triple.
    for (auto& t : hw_status_) t = {1, 0, 0};
}

// Works on the candidate record until validation has passed, so refused settings leave the ones in
// force untouched. Nothing is derived here; ApplySettings notices the difference later.
rvcResult rvcCEncodeConfig::SetSettings(const rvcEncSettings* settings) {
    if (settings == nullptr) return Fail(0x380, ckind::missing);
    rvcEncSettings& c = candidate_.get();
    if (rvcResult r = CopyEncoderParams(&c, settings)) {
        // The copy's own codes, as the configuration's kinds.
        if (r == pcode::bad_layer_count) return Fail(0x381, ckind::layer_count);
        if (r == pcode::bad_temporal_count) return Fail(0x382, ckind::temporal);
        return Fail(0x383, ckind::missing);
    }
    Validation v;
    // Validation sees the record with its packed fields still in place; they are split off only
    // after it passes.
    if (rvcResult r = ValidateSettings(c, &v)) return r;
    // Valid: split the record and commit it.
    connect_variant_ = (c.connect_mode >> 12) & 0xF;
    // The mode word carries two variants above its low byte: 0x4302 splits into connect variant 4,
    // link variant 3 and mode 2.
    link_variant_ = (c.connect_mode >> 8) & 0xF;
    c.connect_mode &= 0xFF;
    source_flags_ = c.source_level_word;
    c.source_level_word = 0;
    for (int32_t j = 0; j < c.spatial_layer_num; ++j) {
        // The codec type sits in the second byte: 0x0102 means type 1 with codec mode 2. The type
        // moves to codec_type_ and the record keeps only the mode.
        const int32_t type = (c.layers[j].codec_mode >> 8) & 0xFF;
        // The flag is raised but never lowered here, so two settings calls before one picture
        // cannot hide a change; CommitPicture lowers it.
        if (type != codec_type_[static_cast<size_t>(j)]) codec_types_changed_ = 1;
        codec_type_[static_cast<size_t>(j)] = type;
        c.layers[j].codec_mode &= 0xFF;
    }
    // The committed copy is the one with the packed bits removed, because code that reads the
    // current record compares plain modes.
    CopyEncoderParams(&current_.get(), &c);
    largest_ = v.largest;
    fastest_ = v.fastest;
    slowest_ = v.slowest;
    highest_codec_mode_ = v.highest_codec_mode;
    all_rate_controlled_ = v.all_rate_controlled;
    software_layer_present_ = v.software_present;
    max_dpb_ = v.max_dpb;
    settings_valid_ = true;
    return 0;
}

// The array holds the source rate, the minimum rate and then one rate per layer; further entries
// are ignored. All rates are checked before the first is stored, so a refusal changes nothing.
rvcResult rvcCEncodeConfig::SetFrameRates(const float* values, int32_t count) {
    if (!settings_valid_) return Fail(0x390, ckind::not_ready);
    if (values == nullptr) return Fail(0x391, ckind::missing);
    const int32_t n = layer_count();
    if (count < 2 + n) return Fail(0x392, ckind::missing);
    const float source = values[0], minimum = values[1];
    // Written as a negated comparison so that a NaN in either value is refused as well.
    if (!(minimum <= source)) return Fail(0x393, ckind::frame_rate);
    int32_t fastest = 0, slowest = 0;
    float best_fast = -1.0f, best_slow = 100.0f;
    for (int32_t j = 0; j < n; ++j) {
        const float r = values[2 + j];
        if (rvcResult bad = CheckLayerFrameRate(r, source)) return bad;
        NoteLayerRate(current_.get(), j, r, &fastest, &best_fast, &slowest, &best_slow);
    }
    // With a screen profile outside mode 0, the fastest layer must run at exactly the source rate.
    if (ScreenProfile(profile_) && connect_mode() != 0 && values[2 + fastest] != source)
        return Fail(0x395, ckind::frame_rate);
    rvcEncSettings& s = current_.get();
    s.frame_rate = source;
    s.min_frame_rate = minimum;
    for (int32_t j = 0; j < n; ++j) s.layers[j].frame_rate = values[2 + j];
    fastest_ = fastest;
    slowest_ = slowest;
    return 0;
}

// Changes the size and reference count of a running configuration, allowed only for a single layer
// in mode 1. The rest of the layer's settings stay as they are, and the next ApplySettings derives
// from the new values.
rvcResult rvcCEncodeConfig::SetLayerGeometry(const ns_util::rvcEncLayerGeometry* g) {
    if (!settings_valid_) return Fail(0x396, ckind::not_ready);
    if (g == nullptr) return Fail(0x397, ckind::missing);
    const int32_t mode = connect_mode();
    if (mode != 1 || layer_count() != 1) return Fail(0x398, ckind::not_allowed);
    // The field is stored in eight bits, so a larger count would wrap: 256 would become 0.
    if (g->ref_frame_num < 0 || g->ref_frame_num > 255) return Fail(0x399, ckind::ref_count);
    // The layer with the new geometry through the size, DPB and reference
    // rules; stored only when it passes them.
    rvcEncLayerSettings l = current_.layer(0);
    l.target_width = g->width;
    l.target_height = g->height;
    l.ref_frame_num = static_cast<uint8_t>(g->ref_frame_num);
    if (rvcResult r = CheckLayerSize(l, mode)) return r;
    const int32_t dpb = ComputeMaxDpbFrames(l);
    if (rvcResult r = CheckReferenceCount(l, dpb, mode)) return r;
    // A transcoded picture keeps the decoded picture's QP: no bit rate.
    if (trc_active_ && l.bitrate > 0) return Fail(0x39a, ckind::rate);
    rvcEncLayerSettings& target = current_.layer(0);
    target.target_width = l.target_width;
    target.target_height = l.target_height;
    target.ref_frame_num = l.ref_frame_num;
    // Must change together with the size, because DeriveReferenceCounts caps the reference count
    // with it.
    max_dpb_[0] = dpb;
    return 0;
}

// Uses two error sites, the one given and the next, so a caller's own refusals have to start at
// site + 2. The limit is the profile's layer count, not the configured one, so a request may name
// a layer that is not in use yet.
rvcResult rvcCEncodeConfig::LayerCheck(int32_t layer, uint32_t site) const {
    if (!settings_valid_) return Fail(site, ckind::not_ready);
    if (layer < 0 || layer >= MaxLayersOfProfile()) return Fail(site + 1, ckind::out_of_range);
    return 0;
}

rvcResult rvcCEncodeConfig::RequestIdr(int32_t layer, int32_t strength) {
    if (rvcResult r = LayerCheck(layer, 0x3a0)) return r;
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    st.idr_requested = 1;
    // A negative strength asks for none.
    st.tools.idr_strength = connect_mode() == 0 && connect_variant_ == 4 ? 2 * std::clamp(strength, 0, 3) : 0;
    // A transcoded IDR also has to be tied to the source picture it is made from, so the mapper is
    // told that picture's id.
    if (ns_avc::rvcTrcHintMapper* m = transcoder_input(); m != nullptr && m->source != nullptr)
        m->idrSourceId = m->source->pictureId;
    return 0;
}

// Stores the pointer without copying the picture, so the caller must keep it alive until
// ClearFrameInput or a detach. The change of the active flag also makes ApplySettings derive
// again.
rvcResult rvcCEncodeConfig::AttachTrcInput(const ns_avc::rvcTrcPicInfo* picture) {
    if (!trc_helper_) return Fail(0x3e1, ckind::not_ready);
    if (connect_mode() != 1 || profile_ > 1) return Fail(0x3e2, ckind::not_allowed);
    ns_avc::rvcTrcHintMapper* m = trc_helper_->mapper();
    // A null picture detaches the source and the override, yet is still answered with an error;
    // the caller must not read that error as "nothing changed".
    if (picture == nullptr) {
        trc_active_ = 0;
        m->source = nullptr;
        m->overrideRecord = nullptr;
        return Fail(0x3e3, ckind::not_allowed);
    }
    m->source = picture;
    trc_active_ = 1;
    return 0;
}

// An override needs a source picture attached first. A null record, or one whose flag is 0,
// removes the override that was set. As with the source, only the pointer is kept.
rvcResult rvcCEncodeConfig::AttachTrcSecondary(const ns_avc::rvcTrcOverride* record) {
    if (!trc_helper_) return Fail(0x3e4, ckind::not_ready);
    if (connect_mode() != 1 || profile_ > 1) return Fail(0x3e5, ckind::not_allowed);
    ns_avc::rvcTrcHintMapper* m = transcoder_input();
    if (m == nullptr || m->source == nullptr) return Fail(0x3e6, ckind::not_allowed);
    m->overrideRecord = record != nullptr && record->flag != 0 ? record : nullptr;
    return 0;
}

// Reads the size that DeriveLayer stored for layer 0, so it has to follow the derivation.
rvcResult rvcCEncodeConfig::UpdateTrcPlacement() {
    ns_avc::rvcTrcHintMapper* m = transcoder_input();
    if (m == nullptr) return 0;
    const rvcEncLayerState& l0 = state_[0];
    const int32_t wmb = l0.width / 16, hmb = l0.height / 16;
    // The hint storage is sized anew only when the macroblock dimensions change or no storage
    // exists yet. A coded size of 1920x1088 gives 120 by 68, that is 8160 macroblocks.
    if (wmb != m->widthMbs || hmb != m->heightMbs || m->ownHints == nullptr) {
        m->widthMbs = static_cast<uint16_t>(wmb);
        m->heightMbs = static_cast<uint16_t>(hmb);
        if (rvcResult r = trc_helper_->SetMbCount(static_cast<uint32_t>(wmb * hmb)); ns_util::rvcFailed(r)) return r;
    }
    m->cropX = m->cropY = 0;
    m->cropWidth = l0.visible_width;
    m->cropHeight = l0.visible_height;
    m->ChooseTargetClass();
    m->ClearOverrideReference();
    m->ComputeScale();
    return 0;
}

// Follows the source picture's id while transcoding. With an active override, or without a source,
// the last number taken is returned unchanged.
uint16_t rvcCEncodeConfig::PictureNumber() {
    const ns_avc::rvcTrcHintMapper* m = transcoder_input();
    if (m != nullptr && m->source != nullptr && (m->overrideRecord == nullptr || m->overrideRecord->flag == 0))
        picture_counter_ = m->source->pictureId;
    return picture_counter_;
}

rvcResult rvcCEncodeConfig::RequestKeyFrame(int32_t layer) {
    if (rvcResult r = LayerCheck(layer, 0x3a2)) return r;
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    // An IDR or a recovery that is already pending outranks a key frame, so the request is dropped
    // and still answered with success.
    if (!st.idr_requested && !st.recovery_pending) st.keyframe_requested = 1;
    return 0;
}

// The skip lasts for one picture: SkipLayerFrame clears the flag whatever it decides.
rvcResult rvcCEncodeConfig::RequestSkipFrame(int32_t layer) {
    if (rvcResult r = LayerCheck(layer, 0x3a4)) return r;
    if (!ScreenProfile(profile_) || layer != 0) return Fail(0x3a6, ckind::not_allowed);
    state_[static_cast<size_t>(layer)].skip_requested = 1;
    return 0;
}

// Places a 16-bit picture number relative to the last one coded, so that numbers compare correctly
// across the wrap. With a last id of 5, the number 3 stays 3 while 65530 is taken from the
// previous cycle and becomes -6. Compare two results only against the same layer state.
int32_t rvcCEncodeConfig::Wrapped(const rvcEncLayerState& st, int32_t n) const {
    n &= 0xFFFF;
    return n > (st.last_picture_id & 0xFFFF) ? n - 65536 : n;
}

// Common end of the three recovery requests: with a reference the layer is coded from that
// picture, without one the request turns into an IDR. The reference is kept by picture id, not by
// pointer, so the list may change before the picture is coded.
void rvcCEncodeConfig::ArmRecovery(rvcEncLayerState& st, int32_t type, int32_t bound, int32_t frame,
                                   const rvcEncRefInfo* ref) {
    if (ref == nullptr) {
        st.idr_requested = 1;
        return;
    }
    st.recovery_pending = 1;
    st.recovery_type = type;
    st.recovery_bound = bound;
    // A by-frame request keeps its frame number in a field of its own, and RequestRecoveryByFrame
    // compares against it to tell repeated reports apart.
    if (type == recovery::by_frame) st.recovery_frame3 = frame;
    else st.recovery_frame = frame;
    st.recovery_reference = ref->picture_id;
}

rvcResult rvcCEncodeConfig::RequestRecoveryByFrame(int32_t layer, int32_t frame) {
    if (rvcResult r = LayerCheck(layer, 0x3c4)) return r;
    if (connect_mode() == 1) return Fail(0x3c6, ckind::not_allowed);
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    // The pending IDR already restarts prediction, so a recovery would add nothing.
    if (st.idr_requested) return 0;
    frame &= 0xFFFF;
    // An earlier request for the same or an older picture covers this one. With 10 pending, a
    // report of 12 changes nothing, while a report of 8 replaces it.
    if (st.recovery_pending && st.recovery_type == recovery::by_frame && Wrapped(st, frame) >= Wrapped(st, st.recovery_frame3))
        return 0;
    const rvcEncRefInfo* found = nullptr;
    // Only screen profiles look for a reference. For the others found stays null and ArmRecovery
    // asks for an IDR.
    if (ScreenProfile(profile_)) {
        const int32_t f = Wrapped(st, frame);
        // Takes the first long-term reference in list order that is newer than the reported
        // picture. If there is none, the next loop accepts a base-layer picture with exactly the
        // reported number.
        for (const rvcEncRefInfo& e : st.references)
            if (e.long_term && Wrapped(st, e.picture_id) > f) {
                found = &e;
                break;
            }
        if (found == nullptr)
            for (const rvcEncRefInfo& e : st.references)
                if (e.temporal_id == 0 && Wrapped(st, e.picture_id) == f) {
                    found = &e;
                    break;
                }
    }
    ArmRecovery(st, recovery::by_frame, 1, frame, found);
    return 0;
}

rvcResult rvcCEncodeConfig::RequestRecoveryByLayer(int32_t layer, int32_t t, int32_t frame) {
    if (rvcResult r = LayerCheck(layer, 0x3c7)) return r;
    if (connect_mode() == 1) return Fail(0x3c9, ckind::not_allowed);
    // The profile's temporal layers: 3 for every profile.
    if (t < 0 || t >= kMaxTemporalLayers) return Fail(0x3ca, ckind::out_of_range);
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    if (st.idr_requested) return 0;
    // A by-frame recovery that is pending takes precedence over this kind and is not overwritten.
    if (st.recovery_pending && st.recovery_type == recovery::by_frame) return 0;
    frame &= 0xFFFF;
    const rvcEncRefInfo* best = nullptr;
    // Without long-term references enabled no candidate is considered, so the request ends as an
    // IDR.
    if (current_.layer(layer).long_term_ref_enabled == 1) {
        const int32_t f = Wrapped(st, frame);
        for (const rvcEncRefInfo& e : st.references) {
            if (e.temporal_id > t) continue;
            const int32_t n = Wrapped(st, e.picture_id);
            // A picture of layer t itself must not be newer than the reported frame unless it is
            // long-term; lower layers are not limited. With t 1, frame 20 and short-term
            // references 24 in layer 0, 22 in layer 1 and 18 in layer 1, picture 22 is passed over
            // and 24 wins as the newest.
            if (!(e.long_term || e.temporal_id < t || f >= n)) continue;
            if (best == nullptr || n > Wrapped(st, best->picture_id)) best = &e;
        }
    }
    ArmRecovery(st, recovery::by_layer, t + 1, frame, best);
    return 0;
}

rvcResult rvcCEncodeConfig::RequestRecoveryFromBase(int32_t layer) {
    if (rvcResult r = LayerCheck(layer, 0x3a8)) return r;
    if (connect_mode() == 1) return Fail(0x3aa, ckind::not_allowed);
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    if (st.idr_requested) return 0;
    if (st.recovery_pending && st.recovery_type == recovery::by_frame) return 0;
    const rvcEncRefInfo* best = nullptr;
    // A pending recovery keeps its own frame as the limit, so a repeated request does not move on
    // to pictures coded since. With frame 30 pending and 34 coded last, a short-term base picture
    // 32 is not chosen.
    const int32_t reported = st.recovery_pending ? st.recovery_frame : st.last_picture_id;
    if (current_.layer(layer).long_term_ref_enabled == 1) {
        const int32_t r = Wrapped(st, reported);
        for (const rvcEncRefInfo& e : st.references) {
            if (e.temporal_id != 0) continue;
            const int32_t n = Wrapped(st, e.picture_id);
            if (!(e.long_term || n <= r)) continue;
            if (best == nullptr || n > Wrapped(st, best->picture_id)) best = &e;
        }
    }
    ArmRecovery(st, recovery::from_base, 1, reported & 0xFFFF, best);
    return 0;
}

// All entries are checked before any is stored, so a bad entry leaves the old list in force. A
// count of 0 empties the list, but the pointer must still be non-null.
rvcResult rvcCEncodeConfig::SetRoiQpList(int32_t count, const RoiQp* entries) {
    if (entries == nullptr) return Fail(0x3b0, ckind::missing);
    if (count < 0 || count > static_cast<int32_t>(roi_qp_.size())) return Fail(0x3b1, ckind::out_of_range);
    for (int32_t i = 0; i < count; ++i) {
        const RoiQp& e = entries[i];
        // H.264 quantiser parameters for 8-bit video run from 0 to 51, and the minimum may equal
        // the maximum.
        if (e.min_qp < 0 || e.max_qp < e.min_qp || e.max_qp > 51) return Fail(0x3b2, ckind::geometry);
    }
    for (int32_t i = 0; i < count; ++i) roi_qp_[static_cast<size_t>(i)] = entries[i];
    roi_qp_count_ = count;
    // The list is not part of the settings record that ApplySettings compares, so the change has
    // to be announced by this flag.
    derive_pending_ = 1;
    return 0;
}

rvcResult rvcCEncodeConfig::SetBitstreamInfo(const void* record) {
    if (record == nullptr) return Fail(0x3b4, ckind::missing);
    // Copies as many bytes as the member holds, so the caller's record must be at least that long.
    // The caller may release it afterwards.
    std::memcpy(video_assist_.data(), record, video_assist_.size());
    // From now on every software layer carries bits-information records.
    if (!bits_info_on_) derive_pending_ = 1;
    bits_info_on_ = 1;
    return 0;
}

// Refusals of a direct unit (control 0x70000010), as the front door answers them.
namespace direct_unit_error {
inline constexpr rvcResult kNoUnit = static_cast<rvcResult>(0xFB5DFFBFu);
inline constexpr rvcResult kNotDirectLayer = static_cast<rvcResult>(0xFB5AFFF5u);
inline constexpr rvcResult kEmptySingle = static_cast<rvcResult>(0xFB4EFFBFu);
inline constexpr rvcResult kEmptyList = static_cast<rvcResult>(0xFB49FFBFu);
inline constexpr rvcResult kEmptyListEntry = static_cast<rvcResult>(0xFB43FFBFu);
}  // namespace direct_unit_error

// Checks the unit and then keeps just the pointer, so the unit and its data must stay alive until
// ClearFrameInput. The layer must be configured with codec mode 3.
rvcResult rvcCEncodeConfig::AttachDirectBitstream(int32_t layer, const ns_util::rvcAccessUnit* unit) {
    namespace e = direct_unit_error;
    if (unit == nullptr) return e::kNoUnit;
    if (layer < 0 || layer >= layer_count() || (layer_settings(layer).codec_mode & 0xFF) != 3)
        return e::kNotDirectLayer;
    if (unit->kind == 0 || unit->kind == 1) {
        if (unit->single.data == nullptr || unit->single.length == 0) return e::kEmptySingle;
    } else if (unit->kind == 2) {
        if (unit->list.entries == nullptr || unit->list.count2 == 0) return e::kEmptyList;
        // One empty entry refuses the whole list, before anything is attached.
        for (uint32_t i = 0; i < unit->list.count2; ++i)
            if (unit->list.entries[i].data == nullptr || unit->list.entries[i].length == 0) return e::kEmptyListEntry;
    }
    SetDirectInput(layer, unit);
    return 0;
}

// Layer and pointer change together: without a unit the layer is -1, which matches no layer in
// SkipLayerFrame.
void rvcCEncodeConfig::SetDirectInput(int32_t layer, const ns_util::rvcAccessUnit* unit) {
    direct_layer_ = unit != nullptr ? layer : -1;
    direct_input_ = unit;
}

// Takes over what the picture brings: crop, format, rotation, regions and time. A null input that
// passes validation returns early and leaves the values of the previous picture in place.
rvcResult rvcCEncodeConfig::PrepareFrame(const ns_util::rvcVppPicDesc* input) {
    if (!settings_valid_) return Fail(0x3c0, ckind::not_ready);
    if (rvcResult r = ValidateFrameInput(input)) return r;
    if (input == nullptr) return 0;
    const auto& side = *static_cast<const ns_util::rvcEncFrameSide*>(input->ext);
    crop_x_ = input->cropX;
    crop_y_ = input->cropY;
    source_w_ = Even(input->cropWidth);
    source_h_ = Even(input->cropHeight);
    input_format_ = input->format;
    yuv_with_range_ = (input_format_ & 0xF00) != 0 && side.colour_range != 0 ? 1 : 0;
    rotation_ = side.rotation;
    region_mode_ = side.region_mode;
    overlay_ = side.overlay;
    // One time stamp serves the whole picture, so that pacing and timers of all layers work from
    // the same moment.
    frame_time_us_ = NowUs();
    // The pre-processing turns the picture by the rotation code: the source's
    // regions and boxes turn with it, within the source (its unturned size),
    // before they are scaled to the layers, whose sizes are the turned picture's.
    const int32_t turn = rotation_ >= 1 && rotation_ <= 3 ? rotation_ : 0;
    // Quarter turns 1 and 3 swap the sides: a 1280x720 source becomes 720x1280, and the rectangles
    // below are scaled from that size.
    const int32_t turned_w = turn == 2 || turn == 0 ? source_w_ : source_h_;
    const int32_t turned_h = turn == 2 || turn == 0 ? source_h_ : source_w_;
    // The picture's regions of interest become the header's side record.
    if (side.roi != nullptr && side.roi->count >= 0) {
        // The boxes are copied first and then turned in place in the copy, so the caller's regions
        // keep their own orientation.
        sequence_.side_record.boxes = *side.roi;
        rvcPreprocRegionList boxes;
        boxes.boxes = &sequence_.side_record.boxes;
        rvcRotateRegions(turn, source_w_, source_h_, &boxes);
        sequence_.side_record.valid = 1;
        sequence_.side_record_set = 1;
    }
    // Changed rectangles mark every layer until its next coded picture.
    if (side.region_count > 0 && side.regions != nullptr) {
        int64_t area = 0;
        for (int32_t i = 0; i < side.region_count; ++i)
            area += int64_t(std::max(0, side.regions[i].width)) * std::max(0, side.regions[i].height);
        // The area is a plain sum, so overlapping rectangles count twice. For 1280x720 the limit
        // is 460800 samples, and exactly half does not count as significant.
        const bool half = area * 2 > int64_t(source_w_) * source_h_;
        for (size_t k = 0; k < state_.size(); ++k) {
            rvcEncLayerState& st = state_[k];
            // The marks only accumulate here, so a layer that skips pictures still knows about the
            // changes it missed; ClearLayerRequests resets them. The rectangle list, in contrast,
            // is replaced with each picture that reports some.
            st.regions_significant = st.regions_significant || side.region_mode == 0 || half ? 1 : 0;
            st.regions_seen = 1;
            st.regions.resize(static_cast<size_t>(side.region_count));
            // Each layer's list is in its own picture's samples (scaled in 64 bits).
            const int32_t lw = static_cast<int32_t>(k) < layer_count() ? Even(current_.layer(int32_t(k)).target_width) : 0;
            const int32_t lh = static_cast<int32_t>(k) < layer_count() ? Even(current_.layer(int32_t(k)).target_height) : 0;
            // Layers beyond the configured count have size 0 and keep the rectangles in source
            // samples, since there is nothing to scale them to.
            const bool scale = lw > 0 && lh > 0 && turned_w > 0 && turned_h > 0 && (lw != turned_w || lh != turned_h);
            // Coordinates and sizes are truncated: from a width of 1280 to 640, position 101
            // becomes 50 and a width of 3 becomes 1.
            auto sx = [&](int32_t v) { return static_cast<int32_t>(int64_t(v) * lw / turned_w); };
            auto sy = [&](int32_t v) { return static_cast<int32_t>(int64_t(v) * lh / turned_h); };
            for (int32_t i = 0; i < side.region_count; ++i) {
                ns_util::rvcEncRect g = rvcRotateRect(turn, source_w_, source_h_, side.regions[i]);
                if (scale) g = ns_util::rvcEncRect{sx(g.x), sy(g.y), sx(g.width), sy(g.height)};
                st.regions[static_cast<size_t>(i)] = rvcEncLayerRegion{g, 0};
            }
        }
    }
    return 0;
}

// Decides which slot serves which layer and records what happened to it: 0 unused, 1 unchanged, 2
// newly taken, 3 released, 4 to 7 kept but with a changed layer. It compares the current settings
// with the applied ones, so it must run before ApplySettings copies one over the other.
void rvcCEncodeConfig::AssignLayerSlots() {
    static constexpr int32_t kSlotW[5] = {256, 320, 640, 1280, 3840};
    static constexpr int32_t kSlotH[5] = {192, 240, 480, 720, 2160};
    const rvcEncSettings& s = current_.get();
    const int32_t mode = connect_mode();
    const bool rebuild = rebuild_pending_ != 0 || mode != prev_connect_mode_;
    std::array<int32_t, kSlots> old_layer = slot_layer_;
    // The tests run in order and the first difference decides, so a codec type change hides a size
    // change made at the same time.
    auto changed = [&](int32_t j, int32_t old) {
        const rvcEncLayerSettings& now = s.layers[j];
        const rvcEncLayerSettings& was = applied_.layer(old);
        if (codec_types_changed_ && codec_type_[static_cast<size_t>(j)] != prev_codec_type_[static_cast<size_t>(old)])
            return 4;
        // Compares 16-aligned sizes, so going from 1080 to 1088 lines does not count as a change
        // of size.
        if (Align16(now.target_width) != Align16(was.target_width) ||
            Align16(now.target_height) != Align16(was.target_height))
            return 5;
        if (now.profile_idx != was.profile_idx || now.tools_control_flag != was.tools_control_flag) return 6;
        if (now.ref_frame_num != was.ref_frame_num || now.long_term_ref_enabled != was.long_term_ref_enabled) return 7;
        // Settings the core is configured from also reopen it.
        if (now.entropy_coding_mode != was.entropy_coding_mode || now.slice_num != was.slice_num ||
            now.slice_bytes != was.slice_bytes || now.temporal_layer_num != was.temporal_layer_num ||
            now.fixqp != was.fixqp || now.single_ref_used != was.single_ref_used || now.level_idx != was.level_idx)
            return 7;
        return 1;
    };
    if (rebuild) {
        slot_change_.fill(0);
        slot_used_.fill(0);
        slot_layer_.fill(-1);
        // Modes up to 2 use slot 0 for layer 0 whatever its size; the size table matters for the
        // higher modes.
        if (mode <= 2) {
            slot_change_[0] = 2;
            slot_used_[0] = 1;
            slot_layer_[0] = 0;
            // A stored rate of 0 lies outside the 5 % window of any real rate, so
            // UpdateLayerFrameTiming restarts the layer's clock pacing.
            state_[0].frame_rate = 0;
        } else {
            // The slot index moves on after each placement and never goes back, so two layers
            // cannot share a slot. This relies on layers ordered from small to large; layers that
            // no remaining slot can hold are left without one.
            int32_t k = 0;
            for (int32_t j = 0; j < s.spatial_layer_num && k < kSlots; ++j) {
                const rvcEncLayerSettings& l = s.layers[j];
                while (k < kSlots && CompareAlignedSizes(kSlotW[k], kSlotH[k], l.target_width, l.target_height) < 0)
                    ++k;
                if (k >= kSlots) break;
                slot_change_[static_cast<size_t>(k)] = 2;
                slot_used_[static_cast<size_t>(k)] = 1;
                slot_layer_[static_cast<size_t>(k)] = j;
                state_[static_cast<size_t>(j)].frame_rate = 0;
                ++k;
            }
        }
    } else if (mode <= 2) {
        slot_change_[0] = static_cast<int32_t>(changed(0, 0));
    } else {
        int32_t k = 0;
        for (int32_t j = 0; j < s.spatial_layer_num && k < kSlots; ++j) {
            const rvcEncLayerSettings& l = s.layers[j];
            while (k < kSlots && CompareAlignedSizes(kSlotW[k], kSlotH[k], l.target_width, l.target_height) < 0) {
                // A slot that is passed over reports a release only if it was in use.
                slot_change_[static_cast<size_t>(k)] = slot_used_[static_cast<size_t>(k)] ? 3 : 0;
                slot_used_[static_cast<size_t>(k)] = 0;
                slot_layer_[static_cast<size_t>(k)] = -1;
                ++k;
            }
            if (k >= kSlots) break;
            const auto ks = static_cast<size_t>(k);
            if (slot_used_[ks] && old_layer[ks] >= 0) {
                // The slot may have served another layer index before, so the new layer is
                // compared with the applied settings of that former occupant.
                slot_change_[ks] = changed(j, old_layer[ks]);
            } else {
                slot_change_[ks] = 2;
                state_[static_cast<size_t>(j)].frame_rate = 0;
            }
            slot_used_[ks] = 1;
            slot_layer_[ks] = j;
            ++k;
        }
        // Slots above the last placed layer are given up in the same way.
        for (; k < kSlots; ++k) {
            slot_change_[static_cast<size_t>(k)] = slot_used_[static_cast<size_t>(k)] ? 3 : 0;
            slot_used_[static_cast<size_t>(k)] = 0;
            slot_layer_[static_cast<size_t>(k)] = -1;
        }
    }
    prev_connect_mode_ = mode;
}

void rvcCEncodeConfig::UpdateLayerFrameTiming(int32_t i) {
    const rvcEncLayerSettings& l = current_.layer(i);
    rvcEncLayerState& st = state_[static_cast<size_t>(i)];
    // Compares against the applied record, so this has to run before ApplySettings replaces it.
    if (fixed_timing_) {
        // Counted pacing compares picture indices of the source and the
        // layer: any change of either rate starts both counts again.
        if (current_.get().frame_rate != applied_.get().frame_rate || l.frame_rate != applied_.layer(i).frame_rate) {
            st.source_counter = 0;
            st.pace_count = 0;
        }
    } else if (!(l.frame_rate >= st.frame_rate * 0.95f && l.frame_rate <= st.frame_rate * 1.05f)) {
        // A rate change of more than 5 % restarts the layer's pacing.
        st.pace_start_us = 0;
        // With a stored rate of 30 the window runs from 28.5 to 31.5: a new rate of 31 keeps the
        // running pace, while 25 starts it afresh.
        st.pace_started = 0;
        st.pace_count = 0;
    }
    st.frame_rate = l.frame_rate;
}

void rvcCEncodeConfig::UpdateTemporalRates(int32_t i) {
    const rvcEncLayerSettings& l = current_.layer(i);
    rvcEncLayerState& st = state_[static_cast<size_t>(i)];
    // Has to be taken before temporal_count is overwritten further down, or a new structure would
    // never be noticed.
    const bool structure_changed = l.temporal_layer_num != st.temporal_count;
    if (structure_changed) st.temporal_changed = 1;
    // Explicit pacing depends on the first temporal rate being positive; this is also what allows
    // later code to divide by it.
    st.explicit_temporal = l.temporal_values != nullptr && l.temporal_values[0] > 0.0f ? 1 : 0;
    if (st.explicit_temporal) {
        // A new structure paces every temporal layer afresh; otherwise only
        // the temporal layers whose rate changed (the top one is not paced).
        for (int32_t k = 0; k < 5; ++k) {
            const auto ks = static_cast<size_t>(k);
            const bool rate_changed = k + 1 < l.temporal_layer_num && k < ns_util::rvcMaxTemporalLayers &&
                                      l.temporal_values[k] != st.temporal_rate[ks];
            if (structure_changed || rate_changed) {
                st.temporal_counter[ks] = 0;
                st.temporal_stamp_us[ks] = 0;
                st.temporal_stamped[ks] = 0;
            }
        }
    }
    st.temporal_count = l.temporal_layer_num;
    for (int32_t k = 0; k < 5; ++k)
        st.temporal_rate[static_cast<size_t>(k)] =
            st.explicit_temporal && k < ns_util::rvcMaxTemporalLayers ? l.temporal_values[k] : 0.0f;
    rvcEncLayerDerived& d = st.tools.derived;
    d.not_screen = ScreenProfile(profile_) ? 0 : 1;
    // Rates are handed over in units of 1/1024 picture per second, so 7.5 becomes 7680. Layers
    // without an explicit rate get 0.
    for (int32_t k = 0; k < 3; ++k)
        d.temporal_frame_rates[k] = st.explicit_temporal && k < st.temporal_count
                                        ? static_cast<int32_t>(st.temporal_rate[static_cast<size_t>(k)] * 1024.0f)
                                        : 0;
    // Truncated but at least 1, so a rate of 0.5 does not turn into 0.
    d.frame_rate_int = std::max(1, static_cast<int32_t>(l.frame_rate));
}

// Needs explicit_temporal from UpdateTemporalRates and the buffer limit stored with the settings.
// The result feeds the long-term slots and the level choice, so it must come before both.
void rvcCEncodeConfig::DeriveReferenceCounts(int32_t i) {
    const rvcEncLayerSettings& l = current_.layer(i);
    rvcEncLayerState& st = state_[static_cast<size_t>(i)];
    const int32_t mode = connect_mode();
    const bool has_rates = st.explicit_temporal != 0;
    int32_t g = std::min<int32_t>(max_dpb_[static_cast<size_t>(i)], l.ref_frame_num);
    // Mode 1 keeps the full count. Elsewhere, screen profiles stop at 10 and the others, when no
    // temporal rates are given, at 5 in modes 0 and 2 or at 2 in higher modes: a limit of 16 with
    // 8 requested gives 2 in mode 3.
    if (mode != 1) {
        if (ScreenProfile(profile_)) g = std::min(g, 10);
        else if (!has_rates) g = std::min(g, 2 + ((mode == 0 || mode == 2) ? 3 : 0));
    }
    st.ref_count = std::max(1, g);
    rvcEncLayerDerived& d = st.tools.derived;
    d.ref_option = mode == 0   ? (connect_variant_ == 4 ? 1 : 0)
                   : mode == 1 ? (current_.layer(0).profile_idx != 0 ? 1 : 0)
                               : 1;
    d.active_refs = l.single_ref_used != 0 ? 1 : st.ref_count;
    d.ref_multi = mode >= 2 ? 1 : 0;
    d.multi_ref_lists = l.single_ref_used == 0 ? 1 : 0;
}

void rvcCEncodeConfig::DeriveLtrSettings(int32_t i) {
    const rvcEncLayerSettings& l = current_.layer(i);
    rvcEncLayerState& st = state_[static_cast<size_t>(i)];
    rvcEncLayerDerived& d = st.tools.derived;
    const int32_t mode = connect_mode();
    d.ltr_enabled = l.long_term_ref_enabled != 0 ? 1 : 0;
    // These are the values of a layer without long-term references; -1 stands for no slot.
    d.ltr_slot = -1;
    d.ltr_interval = 0;
    if (!d.ltr_enabled) return;
    if (ScreenProfile(profile_)) {
        // The slots left beside one short-term slot per temporal layer (and
        // one more in recording mode), a new one every 8 reference pictures.
        d.ltr_slot = st.ref_count - (mode == 1 ? 1 : 0) - st.temporal_count - 1;
        d.ltr_interval = 8;
    } else if (st.explicit_temporal) {
        d.ltr_slot = mode <= 2 ? 2 : -1;
        const double r0 = st.temporal_rate[0];
        // The interval covers roughly 0.75 seconds of base-layer pictures, counted in pictures of
        // the full rate. With a base rate of 7.5 and a layer rate of 30 it is floor(6.125 * 4) =
        // 24. The division relies on a positive base rate.
        const auto interval = static_cast<int32_t>(std::floor((0.75 * r0 + 0.5) * (double(st.frame_rate) / r0)));
        d.ltr_interval = interval < 9 ? 8 : interval;
    } else {
        // m is the period of the dyadic pattern: three temporal layers give 4. With five
        // references in mode 0, o is 5 - 2 = 3 and the slot is 2.
        const int32_t m = 1 << std::clamp(st.temporal_count - 1, 0, 4);
        const int32_t t = mode == 1 ? 4 : 3;
        const int32_t o = st.ref_count - (m < 4 ? 1 : m / 2);
        d.ltr_slot = std::min(t, o) - 1;
        // Rounded to a multiple of the pattern period, so that the interval ends on a base-layer
        // picture. At 30 pictures per second and m 4, 5.625 rounds to 6 and the interval is 24;
        // results below 9 become 8.
        const auto interval = m * static_cast<int32_t>(std::floor(double(st.frame_rate) * 750.0 / m / 1000.0 + 0.5));
        d.ltr_interval = interval < 9 ? 8 : interval;
    }
}

// Uses the coded size and ref_count, so both must be derived first. An explicit level is taken as
// given; otherwise the rows are tried from the first and the first that passes all limits is used.
rvcResult rvcCEncodeConfig::SelectLevel(int32_t i) {
    const rvcEncLayerSettings& l = current_.layer(i);
    rvcEncLayerState& st = state_[static_cast<size_t>(i)];
    // Level: explicit row, or the first row that holds the layer.
    static constexpr int32_t kProfileIdc[3] = {66, 77, 100};
    st.profile_idc = kProfileIdc[std::min<int32_t>(l.profile_idx, 2)];
    const int64_t w = st.width / 16, h = st.height / 16;
    int32_t row = -1;
    if (l.level_idx >= 0) {
        row = l.level_idx;
    } else {
        // Bit 0 of the tools flag opens three more rows at the end of the table.
        const int32_t rows = (l.tools_control_flag & 1) ? 20 : 17;
        for (int32_t r = 0; r < rows; ++r) {
            const rvcLevelRow& t = rvcLevelTableRow(r);
            // Macroblocks per second: 1920x1088 at 30 pictures needs 8160 * 30 = 244800.
            if (double(w * h) * l.frame_rate > double(t.max_mbps)) continue;
            // Besides the frame size, H.264 limits each side to the square root of eight times
            // that size, which rules out very long, narrow pictures. Squares are compared in 64
            // bits to avoid both roots and overflow.
            if (int64_t(t.max_fs) < w * h || int64_t(t.max_fs) * 8 < w * w || int64_t(t.max_fs) * 8 < h * h) continue;
            if (int64_t(t.max_dpb_mbs) < w * h * st.ref_count) continue;
            // The table's rate is multiplied by 1200 to give bits per second, so an entry of 10000
            // admits 12000000. The test applies to the two lower profiles.
            if (l.profile_idx <= 1 && int64_t(t.max_br) * 1200 < l.bitrate) continue;
            row = r;
            break;
        }
        if (row < 0) {
            // Modes 0 and 1 refuse a layer that fits no row; the others go on with the last row
            // tried, even though the layer exceeds it.
            if (connect_mode() <= 1) return Fail(0x3d0, ckind::geometry);
            row = rows - 1;
        }
    }
    st.level_row = row;
    st.level_idc = rvcLevelTableRow(row).level_idc;
    // The level's vertical vector range, limited by profile.
    st.mv_limit = std::min<int32_t>(rvcLevelTableRow(row).mv_range, ScreenProfile(profile_) ? 1024 : 64);
    return 0;
}

// Depends on DeriveSequenceTools for the colour words and on the applied record for detecting a
// change, so it must run between the two.
void rvcCEncodeConfig::DeriveLayerFlags(int32_t i) {
    const rvcEncLayerSettings& l = current_.layer(i);
    rvcEncLayerState& st = state_[static_cast<size_t>(i)];
    rvcEncLayerDerived& d = st.tools.derived;
    const int32_t mode = connect_mode();
    const bool conference = mode == 2 || mode == 3;
    d.enabled = 1;
    d.multi_conn = conference && !fixed_timing_ ? 1 : 0;
    d.device_mode = mode == 0 ? 1 : 0;
    d.conference_or_variant4 = conference || (mode == 0 && connect_variant_ == 4) ? 1 : 0;
    d.multi_mode = conference ? 1 : 0;
    d.tool_bit1 = (l.tools_control_flag >> 1) & 1;
    d.conf_tools = conference && (d.tool_bit1 != 0 || profile_ >= 2) && !fixed_timing_ ? 1 : 0;
    // A screen layer's changed tool bit 2 (screen-content level) needs an IDR.
    if (ScreenProfile(profile_) && conference &&
        ((l.tools_control_flag ^ applied_.layer(i).tools_control_flag) & 4) != 0)
        st.tool_bit2_changed = 1;
    // The range of the coded samples: the adaptation's, else the header's
    // range word (RGB input), or with YUV input only when its range byte says so.
    const bool rgb = (input_format_ & 0xFF) != 0;
    if (sequence_.color_adapt)
        d.full_range = sequence_.color_range2;
    else
        d.full_range = sequence_.color_range == 1 && (rgb || yuv_with_range_) ? 1 : 0;
}

// The steps are ordered by what they read: sizes and rates first, then reference counts, long-term
// slots and level, and the tools last. A failure part way leaves this layer half derived, which is
// harmless only because ApplySettings then does not mark the settings as applied.
rvcResult rvcCEncodeConfig::DeriveLayer(int32_t i) {
    const rvcEncLayerSettings& l = current_.layer(i);
    rvcEncLayerState& st = state_[static_cast<size_t>(i)];
    st.visible_width = Even(l.target_width);
    st.visible_height = Even(l.target_height);
    st.width = Align16(st.visible_width);
    st.height = Align16(st.visible_height);
    rvcEncLayerDerived& d = st.tools.derived;
    d.source_width = source_w_;
    d.source_height = source_h_;
    d.width = st.visible_width;
    d.height = st.visible_height;
    d.width_aligned = st.width;
    d.height_aligned = st.height;
    d.scale_to_top = ScaleFactor16(sequence_.top_width, sequence_.top_height, d.width, d.height);
    UpdateLayerFrameTiming(i);
    UpdateTemporalRates(i);
    st.custom_max_mbps = l.custom_max_mbps;
    st.max_static_mbps = l.max_static_mbps;
    st.ra_enabled = l.ra_period != 0 ? 1 : 0;
    st.ra_period = l.ra_period;
    DeriveReferenceCounts(i);
    DeriveLtrSettings(i);
    if (rvcResult r = SelectLevel(i)) return r;
    DeriveLayerFlags(i);
    st.intra_period = 0;
    // Tools, rate control, slices and threads.
    ResetTools(i);
    SelectTools(i);
    // Keeps the block as it was selected; the entropy mode and whatever the later steps write are
    // not in this copy.
    st.saved_tools = st.tools;
    DeriveRateControl(i);
    CapToolLevels(i);
    st.tools.entropy = l.entropy_coding_mode;
    DeriveThreadsAndSlices(i);
    // Copied only now, because DeriveThreadsAndSlices settles both counts.
    st.slice_count = st.tools.slice_count;
    st.thread_count = st.tools.thread_count;
    ApplyToolsToCore(i);
    return 0;
}

rvcResult rvcCEncodeConfig::DeriveLayerSettings() {
    for (int32_t i = 0; i < layer_count(); ++i)
        if (rvcResult r = DeriveLayer(i)) return r;
    return 0;
}

rvcCEncodeConfig::~rvcCEncodeConfig() {
    // The manager was registered with this object's address, so it must forget it before the
    // object goes away.
    if (hw_manager_ != nullptr && hw_registered_) hw_manager_->UnregisterConfig(this);
    ns_avc::rvc_free_encoder_cost_tables(&cost_tables_);
}

// Runs on every ApplySettings, even with unchanged settings, so cores are picked up as soon as the
// manager becomes ready and given back after a failure.
void rvcCEncodeConfig::AssignHardwareCores() {
    if (hw_manager_ == nullptr) return;
    bool failed = false;
    // The exchange reads and clears a flag in one step, so a failure recorded by another thread is
    // not lost. The compound assignment does not short-circuit, so all the flags are cleared.
    for (auto& f : hw_failed_) failed |= f.exchange(0) != 0;
    // A failed core, or no layer left in hardware mode: every core goes back.
    if (failed || highest_codec_mode_ != 2) ReleaseHwCores();
    AcquireHwCores();
}

// Returning without a core is not an error; the next ApplySettings tries again. Registration
// happens once and is kept when cores are released.
void rvcCEncodeConfig::AcquireHwCores() {
    if (hw_manager_ == nullptr || highest_codec_mode_ != 2 || !hw_manager_->IsReady()) return;
    if (!hw_registered_) {
        if (ns_util::rvcFailed(hw_manager_->RegisterConfig(this, 0))) return;
        hw_registered_ = 1;
    }
    int32_t modes[kMaxLayers] = {};
    for (int32_t i = 0; i < layer_count() && i < kMaxLayers; ++i) modes[i] = current_.layer(i).codec_mode & 0xFF;
    // A failed assignment empties all slots, so no layer goes on with a stale core pointer.
    if (ns_util::rvcFailed(hw_manager_->AssignCores(&hw_slots_, this, modes))) hw_slots_.fill(nullptr);
}

void rvcCEncodeConfig::ReleaseHwCores() {
    bool held = false;
    for (rvcIHwEncCore* core : hw_slots_) held |= core != nullptr;
    if (!held) return;
    if (hw_manager_ != nullptr && hw_registered_) hw_manager_->RemoveSession(this);
    hw_slots_.fill(nullptr);
}

// Blocks the caller until the initialisation has ended. A manager passed in takes precedence over
// the configuration's own, so the probe also works before one is attached.
rvcResult rvcCEncodeConfig::WaitHwProbe(rvcCHwEncManager* manager) {
    rvcCHwEncManager* m = manager != nullptr ? manager : hw_manager_;
    if (m == nullptr) return Fail(0x3f0, ckind::missing);
    if (rvcResult r = m->StartCoreInit(); ns_util::rvcFailed(r)) return r;
    m->WaitWhileInitialising();
    return 0;
}

// Reports the last configured layer, or layer 0 when none is configured. The caller provides room
// for three words.
void rvcCEncodeConfig::GetHwStatus(int32_t triple[3]) const {
    const auto& t = hw_status_[static_cast<size_t>(std::clamp(layer_count() - 1, 0, kMaxLayers - 1))];
    triple[0] = t[0];
    triple[1] = t[1];
    triple[2] = t[2];
}

// Gives a core only when it can be used right now. hardware_switch below asks merely whether one
// is assigned, so it can be true while this still returns null.
rvcCHwEncoderCore* rvcCEncodeConfig::hardware_core(int32_t layer) const {
    if (layer < 0 || layer >= kMaxLayers || hw_failed_[static_cast<size_t>(layer)].load() != 0) return nullptr;
    rvcIHwEncCore* core = hw_slots_[static_cast<size_t>(layer)];
    if (core == nullptr || !core->available() || !core->initialised()) return nullptr;
    return core->EncoderCore();
}

bool rvcCEncodeConfig::hardware_switch(int32_t layer) const {
    if (layer < 0 || layer >= kMaxLayers || hw_failed_[static_cast<size_t>(layer)].load() != 0) return false;
    return hw_slots_[static_cast<size_t>(layer)] != nullptr;
}

void rvcCEncodeConfig::RecordHwStatus(int32_t layer, rvcResult result) {
    if (!ValidLayer(layer)) return;
    auto& t = hw_status_[static_cast<size_t>(layer)];
    t[0] = hw_manager_ != nullptr && hw_manager_->state() == rvcCHwEncManager::initialising ? 1 : 0;
    // A failure sets an atomic flag instead of touching the slots: hardware_core stops returning
    // the core for this layer immediately, and AssignHardwareCores does the actual release later.
    if (ns_util::rvcFailed(result)) {
        // The cores go back at the next ApplySettings (other layers may be
        // coding on theirs now); this layer leaves its core at once.
        hw_failed_[static_cast<size_t>(layer)].store(1);
        t[1] = 1;
        t[2] = 0;
        return;
    }
    rvcIHwEncCore* core = hw_slots_[static_cast<size_t>(layer)];
    t[1] = core != nullptr && core->available() && core->initialised() ? 0 : 1;
    t[2] = static_cast<int32_t>(result);
}

// Called for each picture after PrepareFrame; it derives the layers again only when something they
// depend on differs from the last successful derivation.
rvcResult rvcCEncodeConfig::ApplySettings() {
    if (!settings_valid_) return Fail(0x3d8, ckind::not_ready);
    AssignHardwareCores();
    // The connect variants and the source flags live outside the settings
    // record once split, so they are compared on their own.
    const int32_t connect_high = link_variant_ | connect_variant_ << 4;
    // Variants 4 and 3 combine to 0x43 here. A pending rebuild or codec type change stays set
    // until CommitPicture, so calls before that derive again.
    const bool unchanged = !rebuild_pending_ && !codec_types_changed_ && !derive_pending_ &&
                           !EncoderParamsDiffer(current_.get(), applied_.get()) && connect_high == prev_connect_high_ &&
                           source_flags_ == prev_source_flags_ && source_w_ == prev_source_w_ &&
                           source_h_ == prev_source_h_ && region_mode_ == prev_region_mode_ &&
                           rotation_ == prev_rotation_ && !OverlayChanged() && trc_active_ == derived_trc_active_;
    if (!unchanged) {
        // The tables are built once, when the first software layer appears, and live until the
        // destructor. A failed build is freed so that the next call starts from nothing.
        if (software_layer_present_ && cost_tables_ == nullptr) {
            if (rvcResult r = ns_avc::rvc_create_encoder_cost_tables(&cost_tables_, instance_)) {
                ns_avc::rvc_free_encoder_cost_tables(&cost_tables_);
                return r;
            }
        }
        AssignLayerSlots();
        // The sequence tools come first because the layers take their scale factor and colour
        // range from them.
        DeriveSequenceTools();
        if (rvcResult r = DeriveLayerSettings()) return r;
        FinishTools();
        derive_pending_ = 0;
        derived_trc_active_ = trc_active_;
        // Everything from here to the end of the block is recorded only after success. After an
        // early return the differences remain, so the next call derives again instead of coding
        // with half-derived layers.
        CopyEncoderParams(&applied_.get(), &current_.get());
        prev_connect_high_ = connect_high;
        prev_source_flags_ = source_flags_;
        prev_source_w_ = source_w_;
        prev_source_h_ = source_h_;
        prev_region_mode_ = region_mode_;
        prev_rotation_ = rotation_;
        prev_overlay_type_ = OverlayType();
    }
    // The words the pre-processing fills during the picture start empty.
    sequence_.preproc_tools = 0;
    for (auto& st : state_) st.preproc_tools = 0;
    // Overlay regions are worked out on every call, also when nothing else had to be derived.
    return DeriveOverlayRegions();
}

// ApplySettings zeroes both words and the pre-processing fills them, so this copy has to come
// after the pre-processing and before the layer is coded.
void rvcCEncodeConfig::CopyFrameWordsToLayer(int32_t layer) {
    if (!ValidLayer(layer)) return;
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    st.tools.frame_tools_shared = sequence_.preproc_tools;
    st.tools.frame_tools_layer = st.preproc_tools;
}

// Accepts the changes that led to this picture. Until it runs, slot changes and codec type changes
// stay visible, so a picture that fails does not lose them.
void rvcCEncodeConfig::CommitPicture() {
    rebuild_pending_ = 0;
    sequence_.layout_changed = 0;
    codec_types_changed_ = 0;
    prev_codec_type_ = codec_type_;
    for (int32_t k = 0; k < kSlots; ++k)
        slot_change_[static_cast<size_t>(k)] = slot_used_[static_cast<size_t>(k)] ? 1 : 0;
}

// The base points to an array with one record per possible layer, not per configured one; null
// detaches them all.
void rvcCEncodeConfig::SetLayerOutputRecords(ns_util::rvcEncAccessUnit* base) {
    for (int32_t k = 0; k < kMaxLayers; ++k)
        output_records_[static_cast<size_t>(k)] = base != nullptr ? base + k : nullptr;
}

// Drops the borrowed pointers of the picture, after which the caller may free what they referred
// to. The rectangles go as well, but regions_seen stays, so a layer that was skipped still counts
// as changed.
void rvcCEncodeConfig::ClearFrameInput() {
    output_records_.fill(nullptr);
    direct_input_ = nullptr;
    direct_layer_ = -1;
    sequence_.frame_word = 0;
    sequence_.side_record_set = 0;
    sequence_.side_record.valid = 0;
    trc_active_ = 0;
    overlay_ = nullptr;
    overlay_of_.fill(nullptr);
    if (trc_helper_) {
        trc_helper_->mapper()->source = nullptr;
        trc_helper_->mapper()->overrideRecord = nullptr;
    }
    for (auto& s : state_) {
        s.frame_dropped = 0;
        s.regions.clear();
    }
}

// --- frame control ----------------------------------------------------------------

int32_t rvcCEncodeConfig::PaceLayer(int32_t layer) {
    // Answers 0 when the picture is due for the layer and 1 when it should be left out. A due
    // picture advances the count at once, so calling this twice for one picture would distort the
    // pace.
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    st.pace_reset = 0;
    const float source = current_.get().frame_rate;
    const float r = st.frame_rate;
    if (fixed_timing_) {
        // Source picture i is due for the layer when i / S >= k / r.
        const int32_t i = st.source_counter;
        // With a source of 30 and a layer rate of 10, pictures 0, 3, 6 and so on are due. The
        // small tolerance keeps a rounding error from delaying a picture by one.
        const bool due = double(i) / source >= double(st.pace_count) / r - 1e-9;
        if (due) ++st.pace_count;
        st.source_counter = i + 1;
        // Both counts restart after one second's worth of source pictures, so no error builds up
        // over a long session.
        if (st.source_counter >= static_cast<int32_t>(source)) {
            st.source_counter = 0;
            st.pace_count = 0;
        }
        return due ? 0 : 1;
    }
    const int64_t now = frame_time_us_;
    bool due;
    if (st.pace_started && now >= st.pace_start_us) {
        const double elapsed = double(now - st.pace_start_us) / 1e6;
        const int32_t n = st.pace_count;
        // When the layer's rate is within 1 % of the source rate, this variant codes every picture
        // and ignores clock jitter.
        if (connect_mode() == 0 && connect_variant_ == 3 && std::fabs(r - source) <= 0.01f * source) {
            due = true;
        } else if (r > 15.0f) {
            const int32_t l = std::clamp(static_cast<int32_t>(source - r), 1, 30);
            // m is the length of a start phase in which up to 1.5 times the nominal count is
            // allowed; afterwards the limit is the rate plus 3. Source 30 and rate 20 give m 3:
            // after 0.1 s a count of 2 is still due (2 <= 3.0), a count of 3 is not (3 > 2.3).
            const int32_t m = std::clamp(static_cast<int32_t>(std::floor(source / l + 0.5)), 3, 5);
            const double g = elapsed * r;
            due = (n >= m && n <= (r + 3.0) * elapsed) || (n < m && n <= 1.5 * g);
        } else {
            // Slow layers follow the clock strictly: at rate 10 with one picture coded, the next
            // is due after 0.1 s.
            due = elapsed * r >= n;
        }
        if (due) ++st.pace_count;
    } else {
        st.pace_start_us = now;
        // The first picture after a restart is due by definition and counts as number one.
        st.pace_started = 1;
        st.pace_count = 1;
        due = true;
    }
    // Starting over after 60 pictures stops old deviations from influencing the pace; the next
    // picture is then due without a test.
    if (st.pace_count > 60) {
        st.pace_start_us = 0;
        st.pace_started = 0;
        st.pace_count = 0;
    }
    return due ? 0 : 1;
}

// Answers 1 when the layer leaves this picture out. A skip is decided at once, a budget step
// follows the source, and a pacing step also asks the clock and, where a static limit is set, the
// device timing.
int32_t rvcCEncodeConfig::SkipLayerFrame(int32_t layer, int32_t* budget) {
    // A unit supplied for this layer must be passed on, so neither pacing nor budget applies to
    // it.
    if (direct_layer_ == layer) return 0;
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    const int32_t mode = connect_mode();
    const float source = current_.get().frame_rate;
    const bool pending = st.idr_requested || st.keyframe_requested || st.recovery_pending;
    enum { skip, budget_step, pacing_step } step;
    if (ScreenProfile(profile_)) {
        if (st.frame_dropped || st.skip_requested || (!pending && !st.regions_seen)) {
            // A static screen: nothing to code. A slower layer's pacing restarts once it fell behind.
            if (st.frame_rate < source && !st.regions_seen && !st.pace_reset && st.pace_started &&
                double(frame_time_us_ - st.pace_start_us) * st.frame_rate / 1e6 > st.pace_count) {
                st.pace_start_us = 0;
                st.pace_started = 0;
                st.pace_count = 0;
                st.source_counter = 0;
                // Restarts the pace once per idle spell; PaceLayer lowers the flag when pacing
                // resumes.
                st.pace_reset = 1;
            }
            step = skip;
        } else if (layer == fastest_ &&
                   ((mode == 1 && connect_variant_ != 2) || mode == 3 || st.frame_rate >= source)) {
            // The fastest layer takes the source's pictures as they come, so only the budget can
            // hold it back.
            step = budget_step;
        } else {
            step = pacing_step;
        }
    } else if (st.frame_dropped || st.skip_requested) {
        step = skip;
    } else if (layer == fastest_ && (mode == 3 || (mode == 1 && connect_variant_ != 2))) {
        step = budget_step;
    } else {
        step = pacing_step;
    }
    int32_t answer = step == skip ? 1 : 0;
    // A picture refused by pacing leaves the budget alone. One that would be coded uses up a unit
    // of a positive budget and is skipped, although PaceLayer has already counted it.
    if (step == pacing_step && (PaceLayer(layer) == 1 || (st.max_static_mbps != 0 && DeviceTooSoon(layer) == 1)))
        answer = 1;
    else if (step != skip && budget != nullptr && *budget > 0) {
        --*budget;
        answer = 1;
    }
    // The request is used up by this decision, while IDR, key frame and recovery requests remain
    // for the next picture that is coded.
    st.skip_requested = 0;
    if (answer) st.frame_skipped = 1;
    return answer;
}

int32_t rvcCEncodeConfig::NextTemporalId(int32_t layer, int32_t frame_index) {
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    const int32_t count = std::clamp(st.temporal_count, 1, 4);
    if (!st.explicit_temporal) {
        // The double remainder keeps the table index in range even for a negative frame index.
        // With three layers, index 5 falls on position 1 and gets id 2, and index 6 gets id 1.
        const int32_t period = 1 << (count - 1);
        return kPattern[count - 1][((frame_index % period) + period) % period];
    }
    // Layers are asked from the bottom up and the lowest that is due takes the picture; whatever
    // is left goes to the top layer, which has no pace of its own.
    for (int32_t k = 0; k + 1 < count; ++k) {
        const float rate = st.temporal_rate[static_cast<size_t>(k)];
        if (!(rate > 0.0f)) continue;
        if (fixed_timing_) {
            // At rate 30 a temporal layer of 7.5 gets step 4, so indices 0, 4 and 8 belong to it.
            // The minimum of 1 prevents a remainder by zero.
            const int32_t step = std::max(1, static_cast<int32_t>(std::lround(st.frame_rate / rate)));
            if (((frame_index % 256 + 256) % 256) % step == 0) return k;
        } else if (TemporalPacingDue(layer, k) == 0) {
            return k;
        }
    }
    return count - 1;
}

// The answer is inverted: 0 means that a random-access point is due.
int32_t rvcCEncodeConfig::RandomAccessNotDue(int32_t layer) const {
    const rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    if (!st.ra_enabled) return 1;
    bool due;
    if (fixed_timing_ || (connect_mode() == 1 && connect_variant_ != 2)) {
        // The period is in seconds: 2 at 30 pictures per second means 60 pictures. A counter of 0
        // means that no point has been coded yet, so nothing is due.
        due = st.ra_counter != 0 && st.ra_counter >= double(st.ra_period) * st.frame_rate;
    } else {
        due = st.ra_stamped && double(frame_time_us_ - st.ra_stamp_us) / 1e6 >= st.ra_period;
    }
    return due ? 0 : 1;
}

// Sets ra_state to 0 for none, 1 for an IDR point or 2 for the other kind. DeferKeyFrame and
// DecideFrameType read it, so this must run before them.
void rvcCEncodeConfig::CheckRandomAccess(int32_t layer) {
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    st.ra_state = 0;
    if (RandomAccessNotDue(layer)) return;
    st.ra_state = current_.layer(layer).ra_type == 0 ? 1 : 2;
    // The transcoder refreshes the source picture of an IDR point.
    if (st.ra_state == 1)
        if (ns_avc::rvcTrcHintMapper* m = transcoder_input(); m != nullptr && m->source != nullptr)
            m->idrSourceId = m->source->pictureId;
}

// An IDR coded for any other reason counts as a random-access point too, even when the timer had
// not asked for one.
void rvcCEncodeConfig::NoteRandomAccessPoint(int32_t layer, int32_t type) {
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    if (type == 2) st.ra_state = 1;
    st.tools.ra_copy = st.ra_state;
}

void rvcCEncodeConfig::UpdateRandomAccessTimer(int32_t layer, int32_t type) {
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    if (type == 2) st.ra_state = 1;
    if (!st.ra_enabled) return;
    // The timer restarts with a random-access point, else counts the picture.
    if (st.ra_state != 0) {
        // The point itself is picture number one, so a period of 60 pictures places the next point
        // exactly 60 pictures later.
        st.ra_counter = 1;
        st.ra_stamp_us = frame_time_us_;
        st.ra_stamped = 1;
    } else {
        ++st.ra_counter;
    }
}

// Answers a key frame request with a repeated picture where the temporal position permits;
// DecideFrameType turns the stored flag into type 4. With three temporal layers, a profile below 4
// defers only at t 2, the top layer.
int32_t rvcCEncodeConfig::DeferKeyFrame(int32_t layer, int32_t flag, int32_t t) {
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    // Anything that forces a stronger picture, such as an IDR, a recovery or a random-access
    // point, takes precedence over the deferral.
    bool defer = flag != 0 && st.keyframe_requested && !st.idr_requested && !st.recovery_pending && st.ra_state == 0;
    if (defer) {
        // A repeated picture would drop the changes of a picture that
        // reported changed rectangles (screen and movie profiles).
        if (ScreenProfile(profile_))
            defer = !st.regions_seen && t >= st.last_temporal_id;
        else if (profile_ == 2 || profile_ == 3)
            defer = !st.regions_seen && st.temporal_count == t + 1;
        else
            defer = st.temporal_count == t + 1;
    }
    st.keyframe_deferred = defer ? 1 : 0;
    return st.keyframe_deferred;
}

// The reasons are tried in order of strength: type 2 for forced or scene-change pictures, then the
// deferred type 4, then the transcoder's class, and 0 when none applies. A scene change counts
// only once the minimum gap since the last IDR has passed.
int32_t rvcCEncodeConfig::DecideFrameType(int32_t layer, int32_t flag, int32_t since_idr) {
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    ns_avc::rvcTrcHintMapper* trc = transcoder_input();
    int32_t type = 0;
    if (flag == 0 || st.ra_state == 1 || st.idr_requested)
        type = 2;
    else if (ScreenProfile(profile_) ? st.tool_bit2_changed != 0
                                     : st.tools.scene_change != 0 && since_idr > st.tools.scene_idr_min_gap)
        type = 2;
    else if (st.keyframe_deferred)
        type = 4;
    else if (trc != nullptr)
        type = trc->targetClass;
    // The final type is written back, so the mapper does not go on with a class that was overruled
    // here.
    if (trc != nullptr) trc->targetClass = static_cast<uint8_t>(type);
    st.tools.frame_word = sequence_.frame_word;
    st.tools.scene_or_first = flag == 0 || st.tools.scene_change != 0 ? 1 : 0;
    return type;
}

// Updates the timers and counters after a picture of the layer was coded; a skipped picture must
// not come here, or pacing would count it.
void rvcCEncodeConfig::OnLayerEncoded(int32_t layer, int32_t frame_num, int32_t t, int32_t type, int32_t v, int32_t s) {
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    // A report of 0 keeps the previous value, which starts at 1.
    if (v != 0) st.layer_report_value = v;
    if (st.max_static_mbps != 0) {
        st.device_last_us = frame_time_us_;
        st.device_stamped = 1;
        st.device_static_mbs = s;
    }
    if (ScreenProfile(profile_) && connect_mode() != 1) {
        if (fixed_timing_) {
            st.screen_counter = t == 0 ? 1 : st.screen_counter + 1;
        } else if (t == 0) {
            st.screen_stamp_us = frame_time_us_;
            st.screen_stamped = 1;
        }
    }
    if (st.explicit_temporal) {
        const int32_t count = std::clamp(st.temporal_count, 1, 5);
        // A picture counts for its own temporal layer and the paced ones above it: with three
        // layers, t 0 raises counters 0 and 1, t 1 raises counter 1, and t 2 raises none.
        for (int32_t k = std::max(t, 0); k + 1 < count; ++k) ++st.temporal_counter[static_cast<size_t>(k)];
        // After 60 pictures the picture's own temporal layer loses its stamp and starts a new
        // pacing window.
        if (t >= 0 && t + 1 < count && st.temporal_counter[static_cast<size_t>(t)] > 60) {
            st.temporal_counter[static_cast<size_t>(t)] = 0;
            st.temporal_stamped[static_cast<size_t>(t)] = 0;
        }
    }
    UpdateRandomAccessTimer(layer, type);
    if (st.tools.refresh_timer) UpdateRefreshTimer(layer, type);
    st.frame_num = frame_num & 0xFFFF;
    // DeferKeyFrame compares the next picture's temporal id with this one for screen profiles.
    st.last_temporal_id = t;
}

// Belongs after a coded picture. Calling it for a skipped one would lose requests and
// changed-region marks that still wait for their picture.
void rvcCEncodeConfig::ClearLayerRequests(int32_t layer) {
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    st.idr_requested = 0;
    st.keyframe_requested = 0;
    st.keyframe_deferred = 0;
    st.skip_requested = 0;
    st.frame_skipped = 0;
    st.ra_state = 0;
    st.regions_seen = 0;
    st.regions_significant = 0;
    st.refresh_due = 0;
    st.recovery_pending = st.recovery_type = st.recovery_bound = 0;
    st.recovery_frame = st.recovery_frame3 = 0;
    // Set to -1 because 0 is a valid picture id.
    st.recovery_reference = -1;
    st.temporal_changed = 0;
    st.tool_bit2_changed = 0;
    st.p2p_pending = st.p2p_size_match = 0;
    st.scroll_pending = st.scroll_size_match = 0;
    st.tools.scene_check = st.tools.analysis_level = st.tools.scene_change = 0;
    st.tools.q_matrix_frame = 0;
    st.tools.ra_copy = st.tools.frame_word = st.tools.scene_or_first = 0;
}

// Forgets the clock stamps and counts but leaves requests and configured rates alone. The next
// picture is then due by itself, and the random-access timer waits until a new point has been
// coded.
void rvcCEncodeConfig::ResetLayerPacing(int32_t layer) {
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    st.pace_start_us = 0;
    st.pace_started = 0;
    st.pace_count = 0;
    st.source_counter = 0;
    st.ra_stamp_us = 0;
    st.ra_stamped = 0;
    st.ra_counter = 0;
    st.temporal_counter.fill(0);
    st.temporal_stamped.fill(0);
    st.device_stamped = 0;
    st.refresh_counter = 0;
    st.refresh_stamped = 0;
    st.screen_counter = 0;
    st.screen_stamped = 0;
}

}  // namespace ns_codec
