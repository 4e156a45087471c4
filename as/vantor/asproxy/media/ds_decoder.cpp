/*
 * Drives the codec for both share decoders under one lock. Init acquires the runtime binding,
 * creates the codec decoder for the variant's profile and registers this object for its memory and
 * event callbacks. Decode filters frames while a key frame is awaited, runs the codec, then turns
 * the plane pointer it returns into a pool buffer wrapped in a frame container. Uninit takes
 * everything down in reverse order of dependence, and Init must succeed again before further
 * decoding.
 */
#include "as/vantor/asproxy/media/ds_decoder.h"

#include <cstring>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {

CShareStreamDecoder::CShareStreamDecoder(Variant variant) : variant_(variant) { lock_.Init(0); }

CShareStreamDecoder::~CShareStreamDecoder() { Uninit(); }

bool CShareStreamDecoder::Init(bool mobile, IDSDecoderSink* sink) {
    CAutoLock hold(lock_);
    if (binding_ == nullptr) binding_ = COrreryRuntime::Instance().AcquireRvcWrapper();
    if (binding_ == nullptr) return false;
    // After a failed or repeated Init the existing decoder is reused with the profile it was
    // created for; `mobile` counts only when a decoder is created here.
    if (decoder_ == nullptr) {
        const int32_t profile = variant_ == Variant::desktop
                                    ? (mobile ? sharedec::kProfileScreenMobile : sharedec::kProfileScreenDesktop)
                                    : (mobile ? sharedec::kProfileMovieMobile : sharedec::kProfileMovieDesktop);
        ns_util::rvcIDecoder* made = nullptr;
        if (ns_util::rvcCreateDecoderInterface(&made, profile) != 0 || made == nullptr) return false;
        decoder_ = made;
    }
    ns_util::rvcDecoderInitParam init;
    init.buffer_callback = this;
    init.event_callback = this;
    if (decoder_->Init(&init, sharedec::kWorkModeDecode, nullptr) != 0) return false;
    if (variant_ == Variant::desktop) {
        ns_util::rvcDecodeSettings settings;
        settings.connect_mode = 0x0400;
        settings.codec_mode = 2;  // hardware decoding wanted
        settings.hw_mode = 1;
        if (decoder_->SetParam(sharedec::kParamSettings, &settings) != 0) return false;
    }
    // Set after the codec's own Init, so on a fresh object OnEvent finds no sink and drops events
    // raised during that call.
    sink_ = sink;
    // The first frame after Init need not be a key frame; only a severe codec error starts the
    // wait.
    wait_for_key_ = 0;
    if (!memory_.Create(variant_ == Variant::desktop ? "CDSDecoder::m_pAllocator" : "CASVideoDecoder::m_pAllocator")) {
        return false;
    }
    decoding_ = 0;
    return true;
}

void CShareStreamDecoder::Uninit() {
    CAutoLock hold(lock_);
    UninitLocked();
}

void CShareStreamDecoder::UninitLocked() {
    wait_for_key_ = 0;
    // The decoder goes first: its Uninit may still raise events and hand back pictures, which need
    // sink_ and memory_, and the binding has to outlive it.
    if (decoder_ != nullptr) {
        decoder_->Uninit();
        delete decoder_;
        decoder_ = nullptr;
    }
    if (binding_ != nullptr) COrreryRuntime::Instance().ReleaseRvcWrapper(binding_);
    binding_ = nullptr;
    sink_ = nullptr;
    decoding_ = 0;
    memory_.Destroy();
    control_output_ = nullptr;
}

bool CShareStreamDecoder::Decode(const ShareFrameRecord& frame, IContainer** out, bool* key_frame_needed,
                                 int32_t* width, int32_t* height) {
    CAutoLock hold(lock_);
    if (key_frame_needed != nullptr) *key_frame_needed = false;
    if (out == nullptr || decoder_ == nullptr) return false;
    // During the wait a non-key frame never reaches the codec and leaves the decode state
    // untouched. A key frame ends the wait before it is decoded; another severe error starts it
    // again.
    if (wait_for_key_ != 0) {
        if (frame.key == 0) {
            if (key_frame_needed != nullptr) *key_frame_needed = true;
            return false;
        }
        wait_for_key_ = 0;
    }
    // Recorded before the codec runs, because OnEvent puts last_number_ into the event name.
    // GetDecodeState therefore tells the last frame tried, not the last one that gave a picture.
    decoding_ = 1;
    last_layer_ = frame.layer;
    last_number_ = frame.frame_number;

    ShareDecodeInput input;
    input.Fill(frame, 0);
    ns_util::rvcVppPicDesc picture;
    ns_util::rvcDecodedSideInfo side;
    PrepareShareOutput(&picture, &side);
    if (variant_ == Variant::video) decoder_->Control(sharedec::kControlUnitBits, &input.input, &control_output_);

    const ns_util::rvcResult result = decoder_->DecodeEx(&input.input, &picture);
    if (result != 0) {
        // Only results at or below the severe limit force a key frame; a result above it costs
        // just this frame.
        if (result <= sharedec::kSevereDecodeError) {
            wait_for_key_ = 1;
            if (key_frame_needed != nullptr) *key_frame_needed = true;
        }
        return false;
    }
    // The codec can succeed without a picture to show. That answers false too, but asks for no key
    // frame.
    if (picture.plane[0] == nullptr) return false;
    com_ptr<IMemoryBuffer> buffer;
    if (!memory_.TakeOutput(picture.plane[0], buffer.put())) return false;
    const int32_t key_flag = SideKeyFlag(side);
    if (key_flag < 0) return false;

    uint64_t codec_picture = 0;
    decoder_->GetParam(sharedec::kParamCodecPicture, &codec_picture);
    // Counted before the container is built, so a failed build leaves a gap in the output numbers.
    ++output_counter_;
    if (!BuildShareFrame(picture, side, buffer.get(), static_cast<int32_t>(output_counter_), key_flag, codec_picture,
                         out)) {
        return false;
    }
    if (width != nullptr) *width = picture.cropWidth;
    if (height != nullptr) *height = picture.cropHeight;
    return true;
}

bool CShareStreamDecoder::CheckReference(const ShareFrameRecord& frame) {
    CAutoLock hold(lock_);
    return references_.Check(frame);
}

bool CShareStreamDecoder::GetReferenceState(uint16_t* last_good) {
    CAutoLock hold(lock_);
    return references_.HasGoodFrame(last_good);
}

bool CShareStreamDecoder::GetDecodeState(uint8_t* layer, uint16_t* number) {
    CAutoLock hold(lock_);
    if (layer != nullptr) *layer = last_layer_;
    if (number != nullptr) *number = last_number_;
    return decoding_ != 0;
}

ns_util::rvcResult CShareStreamDecoder::Alloc(void** data, int32_t* flag, int32_t size, int32_t /*alignment*/) {
    return memory_.Alloc(data, flag, size);
}

ns_util::rvcResult CShareStreamDecoder::AddRef(void* data) { return memory_.AddRef(data); }

ns_util::rvcResult CShareStreamDecoder::Release(void* data) { return memory_.Release(data); }

// The codec reports events synchronously, inside a call this object makes
// with its lock held (Init, Decode, Control, Uninit), so the lock is held
// here; the analysis cannot see through the codec and skips this body.
int32_t CShareStreamDecoder::OnEvent(int32_t type, void* data) VANTOR_NO_THREAD_SAFETY_ANALYSIS {
    if (sink_ == nullptr) return 0;
    char name[1024];
    // A length of 0 means there is nothing to report. The text lives on this stack frame, so the
    // sink has to use or copy it before returning.
    const uint32_t length = FormatDecoderEventName(type, data, last_number_, name);
    if (length != 0) sink_->OnDecoderEvent(name, length);
    return 0;
}

bool CASVideoDecoder::IsNewFrame(const ShareFrameRecord& frame) {
    CAutoLock hold(lock_);
    return references_.IsNew(frame);
}

bool CASVideoDecoder::GetPictureMemory(int32_t* value) {
    CAutoLock hold(lock_);
    if (decoder_ == nullptr || value == nullptr) return false;
    int32_t figures[2] = {0, 0};
    if (decoder_->GetParam(sharedec::kParamPictureMemory, figures) != 0) return false;
    *value = figures[0];
    return true;
}

ns_util::rvcResult CASVideoDecoder::ControlUnit(const uint8_t* data, uint32_t length) {
    CAutoLock hold(lock_);
    if (decoder_ == nullptr) return -static_cast<ns_util::rvcResult>(ns_util::kind::wrong_state);
    // Only data and length are filled in; the other fields keep their defaults. The answer lasts
    // until the next ControlUnit, Decode or Uninit replaces or clears it.
    ShareFrameRecord unit;
    unit.data = data;
    unit.length = length;
    ShareDecodeInput input;
    input.Fill(unit, 0);
    return decoder_->Control(sharedec::kControlUnitBits, &input.input, &control_output_);
}

ns_util::rvcResult CASVideoDecoder::SetDecoderName(const char* text) {
    CAutoLock hold(lock_);
    if (decoder_ == nullptr) return -static_cast<ns_util::rvcResult>(ns_util::kind::wrong_state);
    // SetParam takes a non-const pointer for every parameter, hence the cast.
    return decoder_->SetParam(sharedec::kParamName, const_cast<char*>(text));
}

}  // namespace Orrery
