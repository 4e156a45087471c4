/*
 * Decodes one H.264 access unit per DecodeEx call. The unit is split into unescaped NAL units
 * inside one scratch buffer, described by reusable slots, run through a decoder core and, except
 * in work mode 2, post-processed into the caller's picture. Init builds the helpers but not the
 * core; the first DecodeEx creates it, and later ones replace it when the settings ask for that.
 * SetParam and Control therefore store their values in the settings, from which CreateCore replays
 * them. Once the core stands ready for a unit, failures of the software path leave through
 * FailureTail, which resets it. The functions at the end create decoders and install trace sinks.
 */
#include "codec/avc/wrapper/decoder_wrapper.h"

#include "codec/avc/transcoder/sc_transcoder_core.h"
#include "codec/avc/wrapper/hw_dec_pool.h"
#include "codec/avc/wrapper/nal_unescape.h"
#include "codec/util/aligned_memory.h"
#include "codec/util/cfg_sections.h"
#include "codec/util/cpu_flags.h"
#include "codec/util/trace.h"

#include <cstring>
#include <new>

namespace ns_codec {

using ns_util::rvcErrorClass;
using ns_util::rvcFailed;
using ns_util::rvcResult;
using ns_util::rvcVppPicDesc;

namespace {

// Keeps the bit pattern. The helpers below work on the negated value: 0xFE50FFBF negates to
// 0x01AF0041, and the modifiers 0x200 and 0x400 are bits of that number, not of the code as
// written.
constexpr rvcResult Code(uint32_t pattern) { return static_cast<rvcResult>(pattern); }
constexpr uint32_t kScratchSite = 0x3F7;

// A code with modifier 0x200 set or cleared (0 stays 0).
rvcResult WithModifier(rvcResult c, bool on) {
    if (!rvcFailed(c)) return c;
    // Unsigned arithmetic makes the negation well defined for every pattern. Setting 0x200 on
    // 0xFE50FFBF goes through 0x01AF0041 and 0x01AF0241 to 0xFE50FDBF.
    uint32_t v = 0u - static_cast<uint32_t>(c);
    v = on ? (v | 0x200u) : (v & ~0x200u);
    return static_cast<rvcResult>(0u - v);
}

bool HasModifier(rvcResult c, uint32_t bit) { return ((0u - static_cast<uint32_t>(c)) & bit) != 0; }

// The two modifiers are masked out first, so a code counts as this class whether or not
// WithModifier has touched it.
bool IsClass128(rvcResult c) {
    const uint32_t k = ns_util::rvcKindOf(c) & ~0x600u;
    return k >= 128 && k <= 255;
}

}  // namespace

// Gives null when memory runs out. Nothing else can fail here, because the profile is only stored;
// Init is what rejects a bad one.
rvcCDecoderWrapper* rvcCDecoderWrapper::Create(int32_t profile) {
    return new (std::nothrow) rvcCDecoderWrapper(profile);
}

rvcCDecoderWrapper::rvcCDecoderWrapper(int32_t profile) : profile_(profile) {}

// Uninit writes zeros into scratch_ but keeps the buffer, so it has to run before the free.
rvcCDecoderWrapper::~rvcCDecoderWrapper() {
    Uninit();
    rvcCHwDecManager::Instance().UnregisterWrapper(this);
    ns_util::rvcAlignedFree(scratch_);
    scratch_ = nullptr;
}

// May be called again on a live wrapper. The argument checks come before Uninit, so a rejected
// call leaves the running decoder as it was, while an accepted one tears it down and starts over.
rvcResult rvcCDecoderWrapper::Init(const ns_util::rvcDecoderInitParam* params, int32_t work_mode, void*) {
    // The unsigned cast turns negative values into huge ones, so one comparison rejects both -1
    // and 6.
    if (static_cast<uint32_t>(profile_) > 5) return wcode::bad_profile;
    if (static_cast<uint32_t>(work_mode) > 3) return wcode::bad_work_mode;
    if (work_mode == 3 && profile_ != 4 && profile_ != 5) return wcode::transcode_profile;
    work_mode_ = work_mode;
    screen_profile_ = profile_ == 4 || profile_ == 5 ? 1 : 0;
    Uninit();
    const ns_util::rvcDecoderInitParam record = params ? *params : ns_util::rvcDecoderInitParam{};
    rvcResult r = 0;
    // Undoes a half-finished Init. Steps that have no code of their own pass 0, which is turned
    // into init_failed so that a failure cannot come back as success.
    const auto fail = [&](rvcResult code) {
        Uninit();
        return rvcFailed(code) ? rvcErrorClass(code) : rvcErrorClass(wcode::init_failed);
    };
    threads_.Acquire(threads_.threads() > 0 ? threads_.threads() : 1, &r);
    if (rvcFailed(r)) return fail(r);
    test_control_.reset(new (std::nothrow) ns_base::rvcCDecTestControl(instance_, profile_));
    if (!test_control_) return fail(0);
    // The settings keep a raw pointer to test_control_, so it is created first here and dropped
    // after settings_ in Uninit.
    settings_.reset(new (std::nothrow) rvcCDecodeConfig(profile_, &record, work_mode, test_control_.get(), &r));
    if (!settings_) return fail(wcode::no_settings_object);
    if (rvcFailed(r)) return fail(r);
    allocator_.reset(ns_util::rvcCAllocator::Create(record.buffer_callback));
    if (!allocator_ || !allocator_->callback()) return fail(0);
    // The cast to the native callback is made only when the allocator owns its callback; one
    // supplied by the caller is not touched.
    if (allocator_->owns()) {
        static_cast<ns_util::rvcCNativeCallBack*>(allocator_->callback())->FreeAll();
        allocator_->SetBatch(1);
        allocator_->SetMaxBuffers(1);
    }
    errhelp_.reset(new (std::nothrow) ns_util::rvcCErrHelp(record.event_callback));
    dump_.reset(new (std::nothrow) ns_base::rvcCDecDump(instance_));
    if (!errhelp_ || !dump_) return fail(0);
    ns_vpp::rvcVppInitParam vpp_params;
    vpp_params.callback = record.event_callback;
    vpp_loader_.reset(ns_util::rvcCVppLoader::Create(&r, &vpp_params));
    if (!vpp_loader_) return fail(Code(0xFFB8FFBC));
    if (ns_vpp::rvcIVpp* vpp = vpp_loader_->vpp()) {
        vpp->Init(&vpp_params, nullptr);
        r = vpp->Control(0x70000001, &threads_, nullptr);
        if (rvcFailed(r)) return fail(r);
    }
    postprocess_.reset(rvcCDecPostprocess::Create(&r, vpp_loader_->vpp(), allocator_.get(), ns_util::rvc_cpu_flags()));
    if (!postprocess_) return fail(wcode::no_vpp_wrapper);
    if (work_mode == 0) {
        // The first decoder of a pool lifetime probes; on this system the
        // probe finds no hardware decoding and registration is refused.
        rvcCHwDecManager& pool = rvcCHwDecManager::Instance();
        pool.StartProbe();
        if (pool.probe_state() == 1) pool.RegisterWrapper(this);
    }
    lite_parse_.reset(new (std::nothrow) rvcCLiteParse(instance_));
    if (!lite_parse_) return fail(0);
    if (rvcFailed(r = lite_parse_->Init())) {
        lite_parse_.reset();
        return fail(r);
    }
    hw_tools_ = rvcPostToolBlock{};
    hw_tools_.tools[tool::kOutput].selected = 2;
    initialised_ = 1;
    return 0;
}

// Also serves as the clean-up after a failed Init, so it copes with members that were never
// created.
rvcResult rvcCDecoderWrapper::Uninit() {
    // The worker pool is let go of last: the core and the processing
    // wrapper share it until they are deleted.
    allocator_.reset();
    postprocess_.reset();
    vpp_loader_.reset();
    // The buffer and its capacity survive, so a following Init can reuse them without allocating.
    if (scratch_) std::memset(scratch_, 0, size_t(scratch_capacity_));
    settings_.reset();
    errhelp_.reset();
    dump_.reset();
    test_control_.reset();
    lite_parse_.reset();
    ReleaseSlots();
    core_.reset();
    core_settings_ = nullptr;
    threads_.Release();
    // Any value but 0 arms the dump and the error message in FailureTail, so the first failure
    // after Init can be reported.
    dump_request_ = -1;
    hw_bound_ = 0;
    initialised_ = 0;
    return 0;
}

// descs_ holds pointers into the slots, so the two lists are emptied together; clearing only the
// slots would leave the core with dangling headers and readers.
void rvcCDecoderWrapper::ReleaseSlots() {
    nal_slots_.clear();
    descs_.clear();
    nal_count_ = 0;
}

// Grows the slot list to at least k entries and never shrinks it: with 3 slots, k = 4 adds one and
// k = 2 does nothing. Each slot is a heap object of its own, so the addresses held in descs_ stay
// valid when nal_slots_ reallocates. A failure drops every slot, so callers must stop at once.
rvcResult rvcCDecoderWrapper::EnsureSlot(int32_t k) {
    if (int32_t(nal_slots_.size()) >= k) return 0;
    if (codec_type_ != 0) {
        ReleaseSlots();
        return wcode::slot_not_h264;
    }
    while (int32_t(nal_slots_.size()) < k) {
        auto* slot = new (std::nothrow) rvcNalSlot();
        if (slot == nullptr) {
            ReleaseSlots();
            return wcode::slot_alloc;
        }
        slot->header.instanceTag = 0;
        slot->header.SetSyntaxMode(1);
        nal_slots_.emplace_back(slot);
        descs_.push_back(ns_avc::rvcNalDesc{&slot->header, &slot->reader, nullptr});
    }
    return 0;
}

// Hands out a buffer of at least `bytes`, all zero, whether new or reused. Earlier contents are
// lost and a growing buffer moves, so it is called once per unit, before any reader is attached.
// The limit matches the 32-bit offsets the splitters use.
rvcResult rvcCDecoderWrapper::EnsureScratch(int64_t bytes) {
    if (bytes > INT32_MAX) return wcode::scratch_alloc;
    if (scratch_capacity_ < bytes) {
        ns_util::rvcAlignedFree(scratch_);
        scratch_ = static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(size_t(bytes), ns_util::rvcTag(kScratchSite, 0)));
        // A failed allocation records capacity 0, so the next call allocates again instead of
        // clearing a null buffer. Both splitters ask for at least 8 bytes, which always exceeds 0.
        scratch_capacity_ = scratch_ ? bytes : 0;
        if (!scratch_) return wcode::scratch_alloc;
    } else {
        std::memset(scratch_, 0, size_t(scratch_capacity_));
    }
    return 0;
}

// Takes the half-open range [start, end) of scratch_ as the next NAL unit; the slot at index *n
// must already exist. A range holding 65 88 00 00 is attached with length 2.
void rvcCDecoderWrapper::CloseNal(int32_t start, int32_t end, int32_t* n) {
    // Trailing zero bytes (trailing_zero_8bits) are never part of a NAL unit.
    while (end > start && scratch_[end - 1] == 0) --end;
    rvcNalSlot* slot = nal_slots_[size_t(*n)].get();
    slot->reader.Attach(scratch_ + start, end - start);
    ++*n;
}

// Finds start codes and removes emulation prevention bytes in one pass. For 00 00 01 67 00 00 03
// 01 00 00 01 68 the first start code is skipped, the 03 is dropped and the second start code
// closes the range [0, 4), holding 67 00 00 01. The final 68 becomes [4, 5), so *n is 2. Output
// never outgrows input, so the 8 extra scratch bytes stay zero.
rvcResult rvcCDecoderWrapper::SplitByteStream(const ns_util::rvcAccessUnit& unit, int32_t* n) {
    *n = 0;
    if (unit.side) CoreControl(0x800001, unit.side, nullptr);
    const uint8_t* data = unit.single.data;
    // A length that reads as negative in 32 bits is treated like 0.
    const int64_t length = int32_t(unit.single.length);
    rvcResult r = EnsureScratch((length > 0 ? length : 0) + 8);
    if (rvcFailed(r)) return r;
    // One slot is made even for an empty unit, so descs_ has an entry when DecodeEx takes its
    // address.
    if (rvcFailed(r = EnsureSlot(1))) return r;
    // An empty unit is not an error: *n stays 0 and DecodeEx still calls the core, with no NAL
    // units.
    if (data == nullptr || length <= 0) return 0;
    int32_t w = 0, nal_start = 0, z = 0;
    bool segment_start = true;  // the segment's leading start code may still be skipped
    for (int64_t i = 0; i < length; ++i) {
        if (z == 0 && data[i] != 0) {
            // A run without zero bytes holds no start code and no
            // emulation byte: it is copied as it stands, up to the next zero.
            const void* zero = std::memchr(data + i, 0, size_t(length - i));
            const int64_t stop = zero ? static_cast<const uint8_t*>(zero) - data : length;
            std::memcpy(scratch_ + w, data + i, size_t(stop - i));
            w += int32_t(stop - i);
            segment_start = false;
            // The loop's own ++i then lands on the zero byte, or on length, which ends the loop. z
            // is still 0, as the run held no zeros.
            i = stop - 1;
            continue;
        }
        const uint8_t b = data[i];
        // The byte after the 03 is copied unexamined; otherwise 00 00 03 01 would go on to be read
        // as a start code. If that byte is zero it counts towards the next run: in 00 00 03 00 00
        // 03, z restarts at 1, reaches 2, and the second 03 is dropped as well. An 03 that ends
        // the data just disappears.
        if (b == 0x03 && z == 2) {
            z = 0;
            if (i + 1 < length) {
                const uint8_t next = data[++i];
                scratch_[w++] = next;
                z = next == 0 ? 1 : 0;
            }
            segment_start = false;
            continue;
        }
        // Accepts two or more zeros, so 00 00 01 and 00 00 00 01 both match. The zeros have
        // already been copied, and w steps back over them: with w = 7 and z = 3 the NAL unit ends
        // at 4.
        if (b == 0x01 && z >= 2) {
            w -= z;
            z = 0;
            // A start code with nothing before it opens the segment instead of closing one.
            // Without this test, a unit beginning with a start code would yield an empty first NAL
            // unit.
            if (segment_start && w == nal_start) {
                segment_start = false;
                continue;
            }
            // CloseNal indexes slot *n, so that slot must exist before the call.
            if (rvcFailed(r = EnsureSlot(*n + 1))) return r;
            CloseNal(nal_start, w, n);
            nal_start = w;
            segment_start = true;
            continue;
        }
        scratch_[w++] = b;
        // Zeros leave the flag alone, since they may turn out to be part of the leading start
        // code.
        if (b != 0) segment_start = false;
        z = b == 0 ? z + 1 : 0;
    }
    // The last NAL unit (a segment of nothing but zero bytes is none).
    int32_t end = w;
    while (end > nal_start && scratch_[end - 1] == 0) --end;
    if (end > nal_start) {
        if (rvcFailed(r = EnsureSlot(*n + 1))) return r;
        CloseNal(nal_start, w, n);
    }
    if (settings_->block.decode_input_mode == 1 && *n > 1) return wcode::nal_mode_split;
    return 0;
}

// Handles NAL units that arrive already separated. Each is unescaped right behind the one before
// it, so units of 10 and 20 bytes need 38 bytes of scratch, and if the first shrinks to 9 the
// second starts at offset 9. Only the first count2 entries are read.
rvcResult rvcCDecoderWrapper::SplitNalArray(const ns_util::rvcAccessUnit& unit, int32_t* n) {
    *n = 0;
    if (dump_) dump_->SetEnabled(0);
    const int32_t count = int32_t(unit.list.count2);
    const ns_util::rvcNalEntry* entries = unit.list.entries;
    if (count > 0 && entries == nullptr) return wcode::null_nal;
    if (count > 0 && entries[0].side) CoreControl(0x800001, entries[0].side, nullptr);
    int64_t total = 0;
    // Summed in 64 bits, so many large entries cannot wrap before EnsureScratch compares the total
    // with its limit. Negative lengths add nothing here and are refused in the loop below.
    for (int32_t i = 0; i < count; ++i) total += int32_t(entries[i].length) > 0 ? int32_t(entries[i].length) : 0;
    rvcResult r = EnsureScratch(total + 8);
    if (rvcFailed(r)) return r;
    int32_t w = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (rvcFailed(r = EnsureSlot(i + 1))) return r;
        const ns_util::rvcNalEntry& e = entries[i];
        if (scratch_ == nullptr || e.data == nullptr) return wcode::null_nal;
        const int32_t len = int32_t(e.length);
        // An empty entry is an error, unlike an empty byte stream.
        if (len <= 0) return wcode::empty_nal;
        int32_t out = 0;
        if (rvcFailed(r = ns_base::UnescapeNal(scratch_ + w, e.data, &out, len, 2))) return r;
        rvcNalSlot* slot = nal_slots_[size_t(i)].get();
        slot->reader.Attach(scratch_ + w, out);
        w += out;
        ++*n;
    }
    if (settings_->block.decode_input_mode == 1 && *n > 1) return wcode::nal_mode_split;
    return 0;
}

rvcResult rvcCDecoderWrapper::Split(const ns_util::rvcAccessUnit& unit, int32_t* n) {
    switch (unit.kind) {
        case 0:
        case 1:
            return SplitByteStream(unit, n);
        case 2:
            return SplitNalArray(unit, n);
        default:
            *n = 0;
            return wcode::bad_unit_type;
    }
}

// Reports success when there is no core, which lets parameters be set before the first unit.
// Callers for which a missing core is an error must test core_ themselves, as Control does.
rvcResult rvcCDecoderWrapper::CoreControl(int32_t id, void* in, void* out) {
    return core_ ? core_->Control(id, in, out) : 0;
}

// Builds the core and replays what was stored while none existed or an earlier one was in use.
// Needs the objects made by Init. Either every step succeeds or the new core is deleted.
rvcResult rvcCDecoderWrapper::CreateCore() {
    if (codec_type_ != 0) return wcode::core_not_h264;
    const int32_t codec_id = work_mode_ * 16 + screen_profile_;
    rvcResult failing = 0;
    // Work mode 3 on a screen profile transcodes: the screen-content decoder
    // core that also re-encodes its pictures (codec id 49).
    const bool transcode = work_mode_ == 3 && screen_profile_;
    core_.reset(transcode ? ns_avc::rvcCreateTranscoderCore(codec_id, ns_util::rvc_cpu_flags())
                          : ns_avc::rvcCreateDecoderCore(codec_id, ns_util::rvc_cpu_flags()));
    if (!core_) return wcode::core_failed;
    rvcCDecodeConfig& s = *settings_;
    // After the first failure the remaining steps are skipped, so the code returned is that of the
    // step that failed first.
    const auto step = [&](int32_t id, void* in, void* out) {
        if (rvcFailed(failing)) return;
        const rvcResult r = core_->Control(id, in, out);
        if (rvcFailed(r)) failing = r;
    };
    step(0x70000001, &threads_, nullptr);
    step(ns_avc::decctl::wait_for_idr, &s.wait_for_idr, nullptr);
    step(0x800008, test_control_->core_block, nullptr);
    step(0x800004, &s.c4_value, nullptr);
    // The sink goes in the third argument, as in Control. DecodeEx uses the same id with a record
    // in the second argument to fetch last_unit_, so the two must not be swapped.
    if (s.transcoder_sink) step(0x810001, nullptr, s.transcoder_sink);
    // The setting goes in the low byte and the option in the high byte: setting 2 with option 1
    // gives 0x0102. Control takes the word apart the same way.
    uint16_t parse = static_cast<uint16_t>(s.parse_setting | uint16_t(s.parse_option) << 8);
    if (work_mode_ == 2) step(0x800003, &parse, nullptr);
    step(0x800005, s.p11, nullptr);
    if (transcode) {
        // The transcoder's one-shot records, as SetParam 12 to 14 stored them.
        if (s.p12_set) step(0x800006, s.p12, nullptr);
        if (s.p13_set) step(0x800007, s.p13, nullptr);
        if (s.p14_set) step(0x810008, s.p14, nullptr);
    }
    if (rvcFailed(failing)) {
        core_.reset();
        return failing;
    }
    return 0;
}

// Checks the input, brings the settings up to date, rebuilds the core if asked, splits the unit,
// decodes and post-processes. Failures before the split return only an error class and leave the
// core alone. A success without a picture leaves *output untouched.
rvcResult rvcCDecoderWrapper::DecodeEx(const ns_util::rvcDecodeInput* input, rvcVppPicDesc* output) {
    if (!initialised_) return wcode::not_initialised;
    if (input == nullptr || output == nullptr || input->au == nullptr) return rvcErrorClass(Code(0xFE50FFBF));
    if (input->au_count != 1) return wcode::bad_au_count;
    rvcCDecodeConfig& s = *settings_;
    remembered_class_ = s.connect_class;
    last_unit_ = ns_avc::rvcLastNalInfo{};
    core_picture_ = rvcVppPicDesc{};
    props_ = ns_avc::rvcPictureProps{};
    // Cleared for every unit, so GetParam(picture_memory) gives zeros after one that produced no
    // picture.
    pic_memory_[0] = pic_memory_[1] = 0;
    test_control_->ClearUnitBlock();
    rvcResult r = s.ApplyIfChanged();
    if (rvcFailed(r)) return rvcErrorClass(r);
    const ns_util::rvcAccessUnit& unit = *input->au;
    unit_bytes_ = nullptr;
    unit_size_ = 0;
    if (unit.kind == 0 || unit.kind == 1) {
        unit_bytes_ = unit.single.data;
        unit_size_ = int32_t(unit.single.length) > 0 ? unit.single.length : 0;
    }
    if (input->au_kind != 1) return rvcErrorClass(wcode::bad_au_kind);
    if (unit.kind == 1 && unit.single.length2 != unit.single.length) return rvcErrorClass(wcode::filled_mismatch);
    // count2 may be smaller than count, even 0: count 4 with count2 3 is accepted and the last
    // entry is ignored.
    if (unit.kind == 2 && (int32_t(unit.list.count) <= 0 || int32_t(unit.list.count2) < 0 ||
                           int32_t(unit.list.count2) > int32_t(unit.list.count)))
        return rvcErrorClass(wcode::bad_nal_count);
    if (s.block.decode_input_mode == 1 && unit.kind != 2) return rvcErrorClass(wcode::nal_mode_needs_array);
    if (s.block.decode_input_mode == 1 && int32_t(unit.list.count2) > 1)
        return rvcErrorClass(wcode::nal_mode_one_unit);
    s.CheckInput();
    if (rvcFailed(r = s.CheckOutput(output->format))) return rvcErrorClass(r);
    // The flag starts at 1, which is what creates the core on the first unit. It is cleared only
    // after CreateCore succeeds, so a failed creation is tried again on the next unit. Past this
    // block core_ is set.
    if (s.rebuild) {
        ReleaseSlots();
        core_.reset();
        codec_type_ = s.sc_codec;
        dump_->SetCodecType(codec_type_);
        if (rvcFailed(r = CreateCore())) return rvcErrorClass(r);
        s.rebuild = 0;
    }
    core_settings_ = &s.block;
    int32_t n = 0;
    if (codec_type_ == 0 && rvcFailed(r = Split(unit, &n))) return FailureTail(r);
    nal_count_ = n;
    // A stream bound to hardware cannot simply go on in software. This unit fails and the core is
    // told to wait for an IDR picture; FailureTail then clears hw_bound_, so the next unit no
    // longer stops here.
    if ((s.codec_mode_byte == 0 || s.codec_mode_byte == 1) && hw_bound_) {
        int32_t one = 1;
        core_->Control(ns_avc::decctl::wait_for_idr, &one, nullptr);
        return FailureTail(wcode::left_hardware);
    }
    rvcCHwDecManager& pool = rvcCHwDecManager::Instance();
    if (errhelp_) pool.LogProbeResult(errhelp_.get());
    // Codec mode 2 asks for hardware decoding; without a usable pool the
    // unit is decoded in software.
    if (s.codec_mode_byte == 2 && (unit.kind == 0 || unit.kind == 1) && pool.IsHwDecodeUsable()) {
        // A state still at 1 after the call means the unit was not handled, and control falls
        // through to software. Any other value makes the result final.
        int32_t state = 1;
        r = DecodeHardware(input, n, output, &state);
        if (errhelp_) pool.LogApiCheck(errhelp_.get());
        if (state != 1) {
            const uint32_t k = ns_util::rvcKindOf(r);
            const uint32_t plain = k & ~0x600u;
            // Kinds 52 and 53 keep their own code, losing only modifier 0x400: k = 0x634 returns
            // the negative of 0x234. Other results are reduced to their class.
            if (plain == 52 || plain == 53) return static_cast<rvcResult>(0u - (k & ~0x400u));
            return rvcErrorClass(r);
        }
        // A bound stream does not fall back to software for a single unit; it fails here and is
        // unbound by FailureTail.
        if (hw_bound_) return FailureTail(wcode::hardware_declined);
    }
    // Software decode.
    core_->SetOutputInfo(&core_settings_->core);
    // Taken only after the split, because growing descs_ may move its storage.
    ns_avc::rvcNalDesc* first = descs_.data();
    r = core_->Decode(&first, n, &core_picture_);
    if (rvcFailed(r)) return FailureTail(r);
    core_->Control(0x810001, &last_unit_, nullptr);
    dump_->Append(unit_bytes_, unit_size_, 0, last_unit_.isSps, last_unit_.isParameterSet, last_unit_.isIdr,
                  last_unit_.isReference, &dump_request_);
    // The core may take a unit without giving out a picture. That is a success, so the one-shot
    // values are cleared, but there is nothing to release.
    if (core_picture_.plane[0] == nullptr) {
        s.ClearOneShots();
        return r;
    }
    if (rvcFailed(r = core_->Control(0x810002, pic_memory_, nullptr))) return FailureTail(r);
    // Only the picture's geometry is handed out in this mode; no planes are set and
    // post-processing is skipped.
    if (work_mode_ == 2) {
        output->cropX = core_picture_.cropX;
        output->cropY = core_picture_.cropY;
        output->cropWidth = core_picture_.cropWidth;
        output->cropHeight = core_picture_.cropHeight;
        output->width = core_picture_.width;
        output->height = core_picture_.height;
    } else {
        ns_util::rvcDecodedSideInfo* side = nullptr;
        uint64_t no_post = 0;
        // The extension is used only if its size matches exactly. Otherwise it is ignored without
        // an error and no_post stays 0.
        if (output->ext != nullptr && output->extSize == int32_t(sizeof(ns_util::rvcDecodedSideInfo))) {
            side = static_cast<ns_util::rvcDecodedSideInfo*>(output->ext);
            if (rvcFailed(r = core_->Control(0x810006, side, nullptr))) return FailureTail(r);
            no_post = side->no_postprocess;
        }
        if (rvcFailed(r = core_->Control(0x810003, &props_, nullptr))) return FailureTail(r);
        int32_t rx = core_picture_.cropX, ry = core_picture_.cropY;
        int32_t rw = core_picture_.cropWidth, rh = core_picture_.cropHeight;
        if (side && side->rect_width >= 0 && side->rect_height >= 0) {
            rx = side->rect_x;
            ry = side->rect_y;
            rw = side->rect_width;
            rh = side->rect_height;
        }
        // A rectangle outside the picture is not used.
        if (rx < 0 || ry < 0 || rw <= 0 || rh <= 0 || int64_t(rx) + rw > core_picture_.width ||
            int64_t(ry) + rh > core_picture_.height) {
            rx = core_picture_.cropX;
            ry = core_picture_.cropY;
            rw = core_picture_.cropWidth;
            rh = core_picture_.cropHeight;
        }
        s.DecidePicture(rw, rh, props_.assist[0] | props_.assist[1], props_.pictureKind, int32_t(props_.averageQp),
                        no_post, pic_memory_[1]);
        // Written back into the core's picture because that is the source description Process
        // receives.
        core_picture_.cropX = rx;
        core_picture_.cropY = ry;
        core_picture_.cropWidth = rw;
        core_picture_.cropHeight = rh;
        postprocess_->SetTools(&s.tools);
        facts_ = rvcPostPictureFacts{props_.pictureKind, uint8_t(props_.averageQp & 0xFF), props_.mbKinds,
                                     props_.qps};
        postprocess_->SetFacts(codec_type_ == 0 ? &facts_ : nullptr);
        qp_info_ = rvcMbQpInfo{props_.pictureKind, uint8_t(props_.averageQp & 0xFF), props_.mbKinds, props_.qps};
        postprocess_->SetDeringParams(codec_type_ == 0 && props_.mbKinds && props_.qps ? &qp_info_ : nullptr);
        // Keeps plane pointers left in the caller's descriptor from reaching Process.
        output->plane[0] = output->plane[1] = output->plane[2] = nullptr;
        r = postprocess_->Process(output, &core_picture_);
        if (rvcFailed(r)) return FailureTail(r);
    }
    // Has to follow Process, which reads the core's picture. On the failing paths above,
    // FailureTail resets the core instead.
    if (rvcFailed(r = core_->ReleasePicture())) return FailureTail(r);
    s.ClearOneShots();
    return r;
}

// Common end of a failed unit: resets the core, writes the dump and message if armed, decides
// whether decoding must restart at an IDR picture, and returns the error class. The message prints
// the code before its modifiers are changed.
rvcResult rvcCDecoderWrapper::FailureTail(rvcResult c) {
    if (core_) core_->Reset();
    // A code with modifier 0x400 is neither dumped nor printed, and it leaves the request armed
    // for a later failure.
    const int32_t d = dump_request_ != 0 && !HasModifier(c, 0x400) ? 1 : 0;
    last_unit_ = ns_avc::rvcLastNalInfo{};
    CoreControl(0x810001, &last_unit_, nullptr);
    if (dump_)
        dump_->Append(unit_bytes_, unit_size_, d, last_unit_.isSps, last_unit_.isParameterSet, last_unit_.isIdr,
                      last_unit_.isReference, &dump_request_);
    if (d == 1) {
        if (dump_ && dump_->enabled()) {
            ns_avc::rvcCYuvPicture* ref = nullptr;
            ns_util::rvcVppPicDesc frame;
            if (work_mode_ != 2 && !rvcFailed(CoreControl(0x810004, nullptr, &ref)) && ref) {
                frame = ref->Frame();
                dump_->SetReference(&frame);
            }
            dump_->WriteFiles();
            // The dump was given the address of the local `frame`, so it must be taken back before
            // this block ends.
            dump_->SetReference(nullptr);
        }
        // Until dump_request_ is set again, further failures stay silent, so a broken stream does
        // not report every unit.
        dump_request_ = 0;
        CoreControl(0x810003, &props_, nullptr);
        if (!(remembered_class_ == 3 && IsClass128(c)) && errhelp_) {
            // Width sits in the low half and height in the high half: 0x04380780 is 1920x1080.
            const int32_t width = int32_t(props_.coded_size & 0xFFFF);
            const int32_t height = int32_t(props_.coded_size >> 16);
            errhelp_->Print(1, work_mode_ == 2 ? "[C]=%d,%d,%d,%dx%d" : "[D]=%d,%d,%d,%dx%d", c,
                            int32_t(int8_t(last_unit_.type)), int32_t(last_unit_.isReference), width, height);
        }
    }
    // For profiles 0 to 3 the modifier follows the last NAL unit. Losing a reference picture
    // damages the pictures predicted from it, so 0x200 is set and the core waits for an IDR below.
    // Losing a non-reference picture harms no other, and decoding can go on.
    if (profile_ <= 3) c = WithModifier(c, last_unit_.isReference != 0);
    if (hw_bound_) {
        c = WithModifier(c, true);
        hw_bound_ = 0;
    }
    // Screen profiles wait for an IDR after every failure, whatever the last unit was.
    if (screen_profile_ || HasModifier(c, 0x200)) {
        int32_t one = 1;
        CoreControl(ns_avc::decctl::wait_for_idr, &one, nullptr);
    }
    return rvcErrorClass(c);
}

// Stores a value and passes it to a core that already exists. No size comes with `data`, so the
// caller must supply as many bytes as the id reads: 32 for 11, 16 for each of 12 to 14.
rvcResult rvcCDecoderWrapper::SetParam(int32_t id, void* data) {
    if (data == nullptr) return Code(0xFD67FFC0);
    if (!settings_) return Code(0xFD64FFF8);
    rvcCDecodeConfig& s = *settings_;
    switch (id) {
        case ns_util::decparam::settings: {
            ns_util::rvcDecodeSettings record;
            std::memcpy(&record, data, sizeof(record));
            s.Store(record);
            // A failing code does not undo the store. The new values take effect in the next
            // DecodeEx, through ApplyIfChanged.
            return rvcErrorClass(s.Validate());
        }
        case ns_util::decparam::hardware_decode: {
            const int32_t v = *static_cast<const int32_t*>(data);
            rvcCHwDecManager& pool = rvcCHwDecManager::Instance();
            if (pool.probe_state() == 1 && pool.api_check_state() == 1) pool.SetRecycle(this, v);
            // This is one of the values ApplyIfChanged compares, so a change leads to new derived
            // settings at the next unit.
            s.postproc_flag = v;
            return 0;
        }
        case ns_util::decparam::wait_for_idr:
            s.wait_for_idr = *static_cast<const int32_t*>(data);
            return rvcErrorClass(CoreControl(ns_avc::decctl::wait_for_idr, &s.wait_for_idr, nullptr));
        case 11:
            std::memcpy(s.p11, data, sizeof(s.p11));
            return rvcErrorClass(CoreControl(0x800005, s.p11, nullptr));
        case 12:
            std::memcpy(s.p12, data, sizeof(s.p12));
            // Marks the record for replay, so that CreateCore gives it to a transcoding core made
            // later.
            s.p12_set = 1;
            return rvcErrorClass(CoreControl(0x800006, s.p12, nullptr));
        case 13:
            std::memcpy(s.p13, data, sizeof(s.p13));
            s.p13_set = 1;
            return rvcErrorClass(CoreControl(0x800007, s.p13, nullptr));
        case 14:
            std::memcpy(s.p14, data, sizeof(s.p14));
            s.p14_set = 1;
            // The core's code is returned as it is here, not reduced to its class as for 11 to 13.
            return core_ ? core_->Control(0x810008, s.p14, nullptr) : 0;
        case 19:
            std::memcpy(&adapter_luid_, data, sizeof(adapter_luid_));
            return 0;
        default:
            return 0;  // 15 (a name) and the others: nothing
    }
}

// `out` must have room for whatever the id writes. Unknown ids return 0 and write nothing, so
// success does not prove that a value was delivered.
rvcResult rvcCDecoderWrapper::GetParam(int32_t id, void* out) {
    if (out == nullptr) return Code(0xFCF3FFC0);
    switch (id) {
        case ns_util::decparam::picture_memory: {
            std::memcpy(out, pic_memory_, sizeof(pic_memory_));
            return 0;
        }
        case 16: {
            void* pointer = nullptr;
            rvcResult r = 0;
            if (core_) r = core_->Control(0x810009, nullptr, &pointer);
            // Always 8 bytes, whatever the pointer size, and 0 when there is no core.
            const uint64_t value = reinterpret_cast<uintptr_t>(pointer);
            std::memcpy(out, &value, sizeof(value));
            return rvcErrorClass(r);
        }
        case 18: {
            int32_t level = 0;
            perf_monitor_.GetLevel(&level, profile_);
            std::memcpy(out, &level, sizeof(level));
            return 0;
        }
        case 23: {
            const uint16_t one = 1;
            std::memcpy(out, &one, sizeof(one));
            return 0;
        }
        default:
            return 0;
    }
}

// Codes not listed go straight to the core and fail if there is none. The listed ones mostly
// update the settings or the test control, and can be used between Init and the first unit.
rvcResult rvcCDecoderWrapper::Control(int32_t code, void* in, void* out) {
    switch (code) {
        case wctl::parse_setting: {
            if (in == nullptr) return Code(0xFC3BFFC0);
            if (!settings_) return Code(0xFC35FFF8);
            uint16_t v;
            std::memcpy(&v, in, sizeof(v));
            settings_->parse_setting = v & 0xFF;
            settings_->parse_option = static_cast<uint8_t>(v >> 8);
            return core_ ? core_->Control(0x800003, in, out) : 0;
        }
        case wctl::core_value4:
            if (in == nullptr) return Code(0xFC2AFFC0);
            if (!settings_) return Code(0xFC24FFF8);
            // Only stored: a core that already exists is not told, and the value reaches the next
            // one through CreateCore.
            settings_->c4_value = *static_cast<const int32_t*>(in);
            return 0;
        case wctl::trace_video:
            if (!core_) return Code(0xFCA1FFF8);
            return core_->Control(0x810007, in, out);
        case wctl::screen_content:
            if (in == nullptr) return Code(0xFC9AFFC0);
            if (!settings_) return Code(0xFC91FFF8);
            settings_->sc_allowed = *static_cast<const int32_t*>(in);
            // Testing settings_ covers this pointer too, since Init makes test_control_ first and
            // Uninit drops both.
            test_control_->enable = settings_->sc_allowed;
            return 0;
        case wctl::load_config:
            if (in != nullptr && out != nullptr) {
                // `out` is the address of a pointer to the caller's record. The values are loaded
                // there and not into this wrapper, so the caller still has to pass the record to
                // SetParam. Null arguments are accepted and do nothing.
                auto* target = *static_cast<ns_util::rvcDecodeSettings**>(out);
                if (target != nullptr) {
                    ns_util::rvcCDecParseConfig reader;
                    reader.LoadSettings(target, static_cast<const char*>(in));
                }
            }
            return 0;
        case wctl::postproc_override:
            if (in == nullptr) return Code(0xFC7BFFC0);
            if (!test_control_) return Code(0xFC75FFF8);
            test_control_->postproc_override = *static_cast<const int32_t*>(in);
            return 0;
        case wctl::decode_override:
            if (in == nullptr) return Code(0xFC89FFC0);
            if (!test_control_) return Code(0xFC83FFF8);
            test_control_->decode_override = *static_cast<const int32_t*>(in);
            return 0;
        case wctl::release_hw_picture:
            return ReleaseHardwarePicture();
        case wctl::transcoder_sink:
            if (in == nullptr) return Code(0xFCBAFFC0);
            if (core_) {
                // The core is asked first, so a sink it refuses is not stored and CreateCore will
                // not replay it. Only the address is kept, so the sink must live as long as it is
                // in use.
                const rvcResult r = core_->Control(0x810001, nullptr, in);
                if (rvcFailed(r)) return r;
            }
            if (!settings_) return Code(0xFCAEFFF8);
            settings_->transcoder_sink = in;
            return 0;
        case wctl::nop14:
            return 0;
        case wctl::test_switch:
            if (in == nullptr) return Code(0xFC6DFFC0);
            if (!test_control_) return Code(0xFC67FFF8);
            test_control_->mode_word = *static_cast<const int32_t*>(in);
            return 0;
        default:
            if (!core_) return Code(0xFC1AFFF8);
            return core_->Control(code, in, out);
    }
}

}  // namespace ns_codec

namespace ns_util {

// An installed creator takes precedence over the built-in wrapper. *out is written only on
// success, and the caller then owns the object. The built-in path does not check the profile, so
// profile 99 gets a wrapper whose Init returns bad_profile.
rvcResult rvcCreateDecoderInterface(rvcIDecoder** out, int32_t profile) {
    if (out == nullptr) return ns_codec::wcode::null_out;
    if (const rvcDecoderCreator creator = rvcInstalledDecoderCreator()) {
        rvcIDecoder* made = nullptr;
        const rvcResult r = creator(&made, profile);
        if (r != 0 || made == nullptr) {
            // A creator may return an error together with an object, which is deleted here;
            // deleting null does nothing.
            delete made;
            return r != 0 ? r : rvcErrorClass(ns_codec::wcode::no_memory);
        }
        *out = made;
        return 0;
    }
    ns_codec::rvcCDecoderWrapper* made = ns_codec::rvcCDecoderWrapper::Create(profile);
    if (made == nullptr) return rvcErrorClass(ns_codec::wcode::no_memory);
    *out = made;
    return 0;
}

// The first argument is ignored: the sink is installed under -1 whatever it is.
rvcResult rvcRegisterTrace(int32_t, rvcITraceCallBack* sink) {
    rvcSetTraceSink(-1, sink);
    return 0;
}

// Kind 1 does the same as rvcRegisterTrace. Other kinds return 0 and install nothing.
rvcResult rvcRegisterTraceForKind(int32_t kind, rvcITraceCallBack* sink) {
    if (kind == 1) rvcSetTraceSink(-1, sink);
    return 0;
}

}  // namespace ns_util
