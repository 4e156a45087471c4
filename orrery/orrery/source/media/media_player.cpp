/*
 * Wraps a player of the media module as an element with a video and an audio output pin. The
 * static callbacks of CLumMediaPlayer receive the module's records, check them and pass them to a
 * sink; CLumMediaPlayer_LUM is that sink, puts pictures and samples into frames of its own, stamps
 * them with the runtime clock and delivers them to the pins. Settings travel the other way as
 * numbered parameters, except the audio format, which is stored and handed over when the module
 * asks. StartUp must succeed before the player can be used; the audio, data and format callbacks
 * are registered later by the setters that need them.
 */
#include "orrery/orrery/source/media/media_player.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/media/player_texture_reader.h"

namespace Orrery {

namespace {

// Parameter numbers for the module's SetParam and GetParam. 0x70001 and 0x70004 are used in both
// directions; 0x7000B to 0x7000F and 0x70010 are only read here.
constexpr uint32_t kParamText = 0x70005, kParam70004 = 0x70004, kParam70001 = 0x70001, kParam70003 = 0x70003,
                   kParamAudioOff = 0x70002, kParamOutputMode = 0x70007, kParam70006 = 0x70006,
                   kParam70008 = 0x70008, kParam70009 = 0x70009, kParam70013 = 0x70013, kParam7000A = 0x7000A,
                   kParam7000B = 0x7000B, kParam7000C = 0x7000C, kParam7000D = 0x7000D, kParam7000E = 0x7000E,
                   kParam7000F = 0x7000F, kParam70010 = 0x70010;

// The audio_sample_format value chosen by flag 1 in SetAudioFormat; OnModuleAudio turns it back
// into flag 1 for the sink.
constexpr int32_t kOtherSampleFormat = 3;

// Null or too short data reads as 0, so OnEvent can hand over a payload without checking it first.
// The copy also spares the payload any alignment requirement.
int32_t First32(const void* data, uint32_t size) {
    int32_t v = 0;
    if (data != nullptr && size >= sizeof(v)) std::memcpy(&v, data, sizeof(v));
    return v;
}
int64_t First64(const void* data, uint32_t size) {
    int64_t v = 0;
    if (data != nullptr && size >= sizeof(v)) std::memcpy(&v, data, sizeof(v));
    return v;
}

// Fills the part of a w x h I420 picture outside the copied pw x ph corner black.
void PadBlack(uint8_t* y, uint8_t* u, uint8_t* v, uint32_t w, uint32_t h, uint32_t pw, uint32_t ph) {
    // With a 30 x 20 picture in a 32 x 32 buffer, rows 0 to 19 get 2 bytes from column 30 on and
    // rows 20 to 31 are filled whole. Luma 16 is black in limited range.
    for (uint32_t row = 0; row < h; ++row) {
        const uint32_t from = row < ph ? pw : 0;
        if (from < w) std::memset(y + static_cast<uint64_t>(row) * w + from, 16, w - from);
    }
    // The chroma planes have half the size both ways: in the same example rows 0 to 9 get one byte
    // at column 15 and rows 10 to 15 all 16 bytes. 128 is neutral chroma.
    for (uint32_t row = 0; row < h / 2; ++row) {
        const uint32_t from = row < ph / 2 ? pw / 2 : 0;
        if (from < w / 2) {
            std::memset(u + static_cast<uint64_t>(row) * (w / 2) + from, 128, w / 2 - from);
            std::memset(v + static_cast<uint64_t>(row) * (w / 2) + from, 128, w / 2 - from);
        }
    }
}

// IMediaPlayer and IAudioOutput share Disconnect: each side gets its own name.
class MediaPlayerSide : public IMediaPlayer {
public:
    // A single Disconnect in the derived class would override both interfaces at once and could
    // not tell which pin is meant. Being final, this one keeps the derived class to
    // DisconnectVideo.
    ErrorCode Disconnect() final { return DisconnectVideo(); }
    virtual ErrorCode DisconnectVideo() = 0;

protected:
    ~MediaPlayerSide() = default;
};
class AudioSide : public IAudioOutput {
public:
    ErrorCode Disconnect() final { return DisconnectAudio(); }
    virtual ErrorCode DisconnectAudio() = 0;

protected:
    ~AudioSide() = default;
};

// The reference count lives in CKplUnknown and the module's player in CLumMediaPlayer, which calls
// back into this object through a plain sink pointer that holds no reference.
class CLumMediaPlayer_LUM final : public CKplUnknown,
                                  public MediaPlayerSide,
                                  public AudioSide,
                                  public CLumMediaPlayer,
                                  public CLumMediaPlayer::ILumMediaPlayerCallback,
                                  public CVideoProcess {
public:
    CLumMediaPlayer_LUM() { allocator_lock_.Init(0); }
    ~CLumMediaPlayer_LUM() override {
        // The player goes first: its callbacks use the clock, the allocators and the pins given up
        // below, and they arrive in virtual handlers that are still callable only while this
        // destructor body runs.
        ReleasePlayer();
        if (clock_ != nullptr) clock_->Release();
        clock_ = nullptr;
        if (video_allocator_ != nullptr) video_allocator_->Release();
        if (audio_allocator_ != nullptr) audio_allocator_->Release();
        callback_ = nullptr;
        ReleaseAlgorithm();
        video_.Disconnect();
        audio_.Disconnect();
    }

    // Needs a callback and the runtime's clock. A failure part way leaves what was already
    // acquired in place for the destructor, so the object must then be released and not started
    // again.
    ErrorCode StartUp(IMediaPlayerCallback* callback) {
        if (callback == nullptr) return err::failed;
        InterfaceBox<IClock>* box = COrreryRuntime::Instance().Clock();
        if (box == nullptr || !box->pointer) return err::failed;
        clock_ = box->pointer.get();
        clock_->AddRef();
        callback_ = callback;
        // The clock and the callback are set before this line because the event and video handlers
        // use them. Only these two callbacks are registered here; the audio, data and format ones
        // follow on demand.
        if (!BindPlayer(this) || !Register(lumcb::events) || !Register(lumcb::video)) return err::failed;
        return err::ok;
    }

    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        // Several bases lead to IKplUnknown, so a direct cast would be ambiguous. Taking the same
        // path through CKplUnknown each time gives one identity pointer for the object.
        if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(this)), out);
        if (iid == IID_IMediaPlayer || iid == IID_IVideoOutput) return Answer(static_cast<IMediaPlayer*>(this), out);
        if (iid == IID_IAudioOutput) return Answer(static_cast<IAudioOutput*>(this), out);
        *out = nullptr;
        return err::no_interface;
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // Pins.
    ErrorCode Connect(IVideoInput* input) override { return video_.Connect(input); }
    ErrorCode DisconnectVideo() override { return video_.Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return video_.GetConnectedInput(out); }
    ErrorCode Connect(IAudioInput* input) override { return audio_.Connect(input); }
    ErrorCode DisconnectAudio() override { return audio_.Disconnect(); }
    ErrorCode GetConnectedInput(IAudioInput** out) override { return audio_.GetConnectedInput(out); }

    // IMediaPlayer.
    ErrorCode SetParam70005(const char* text) override {
        if (text == nullptr || text[0] == '\0') return err::failed;
        // The size passed on counts the terminating zero.
        return Set(kParamText, text, static_cast<uint32_t>(std::strlen(text) + 1));
    }
    ErrorCode Open(const void* source, int32_t* error, bool flag) override {
        if (Player() == nullptr) return err::failed;
        const int32_t r = Player()->Open(source, flag);
        if (LumSucceeded(r)) return err::ok;
        // Only the low 16 bits of the module's result select the code: 3 gives 1, 30 gives 2, 31
        // gives 3, anything else 4. Nothing is written on success or when there is no player, so
        // the caller must not read the value then.
        if (error != nullptr) {
            const int32_t code = r & 0xFFFF;
            *error = code == 3 ? 1 : code == 30 ? 2 : code == 31 ? 3 : 4;
        }
        return err::failed;
    }
    ErrorCode SetParam70004(bool on) override {
        const int32_t values[2] = {on ? 2 : 0, on ? 1 : 0};
        return Set(kParam70004, values, sizeof(values));
    }
    ErrorCode SetParam70001(bool on) override { return SetInt(kParam70001, on ? 1 : 0); }
    ErrorCode SetParam70003(bool on) override { return SetInt(kParam70003, on ? 1 : 0); }
    ErrorCode SetAudioDisabled(bool off) override {
        // The audio callback is first installed by a call with off == false; before that no
        // samples reach the audio pin. Switching audio off sets the parameter but leaves the
        // callback registered.
        if (Failed(SetInt(kParamAudioOff, off ? 1 : 0))) return err::failed;
        if (!off && !Register(lumcb::audio)) return err::failed;
        return err::ok;
    }
    ErrorCode SetOutputMode(int32_t mode) override {
        // Modes 1 and 2 both send 1, mode 3 sends 2 and any other mode 0. Mode 1 differs from mode
        // 2 by also setting 0x70006 and registering the data callback. The format callback is
        // registered in every mode, and without it the values of SetAudioFormat are not handed to
        // the module. Steps done before a failure are not undone.
        const int32_t value = (mode == 1 || mode == 2) ? 1 : mode == 3 ? 2 : 0;
        if (Failed(SetInt(kParamOutputMode, value))) return err::failed;
        if (mode == 1 && (Failed(SetInt(kParam70006, 1)) || !Register(lumcb::data))) return err::failed;
        return Register(lumcb::format) ? err::ok : err::failed;
    }
    ErrorCode SetParam70008(int32_t a, int32_t b) override { return SetPair(kParam70008, a, b); }
    ErrorCode SetParam70009(int32_t a, int32_t b) override { return SetPair(kParam70009, a, b); }
    ErrorCode SetParam70013(double value) override { return Set(kParam70013, &value, sizeof(value)); }
    ErrorCode Invoke5(uint8_t flag, int64_t a, int64_t b) override {
        return Player() != nullptr ? Result(Player()->Operation5(flag, a, b)) : err::failed;
    }
    ErrorCode Invoke7(const void* p, int64_t a, int64_t b) override {
        return Player() != nullptr ? Result(Player()->Operation7(p, a, b)) : err::failed;
    }
    ErrorCode Invoke8(const void* p, int64_t a, int64_t b) override {
        return Player() != nullptr ? Result(Player()->Operation8(p, a, b)) : err::failed;
    }
    ErrorCode Invoke6(const void* p, int64_t a) override {
        return Player() != nullptr ? Result(Player()->Operation6(p, 1, a)) : err::failed;
    }
    ErrorCode Invoke9(const void* p, int64_t a, int64_t b) override {
        return Player() != nullptr ? Result(Player()->Operation9(p, a, b)) : err::failed;
    }
    ErrorCode SetAudioFormat(int32_t rate, int32_t channels, int32_t block_ms, int32_t bits_per_sample,
                             int32_t flag) override {
        // Nothing is sent to the module here: OnModuleFormat hands these values over when asked,
        // and OnModuleAudio compares incoming blocks with the sample format. More than two
        // channels are cut to 2, and 0 means the source's own count, again at most 2. Rate,
        // channels and block length are stored even when the bit depth is refused.
        audio_rate = rate;
        audio_channels = std::min(channels, 2);
        audio_block_ms = block_ms;
        if (bits_per_sample != 16) return err::failed;
        audio_sample_format = flag == 1 ? kOtherSampleFormat : 2;
        return err::ok;
    }
    ErrorCode SetParam7000A(const void* p) override {
        struct {
            const void* pointer;
            int64_t value;
        } block{p, 1000};
        return Set(kParam7000A, &block, sizeof(block));
    }
    ErrorCode Reserved(int32_t* out) override {
        if (out != nullptr) *out = 0;
        return err::ok;
    }
    // The module is told that p has room for 8 bytes, so the caller must supply at least that
    // much; the same holds for GetParam7000B.
    ErrorCode GetParam7000C(void* p) override { return Get(kParam7000C, p, 8); }
    ErrorCode GetParam7000B(void* p) override { return Get(kParam7000B, p, 8); }
    ErrorCode GetParam7000F(bool* out) override { return GetFlag(kParam7000F, out); }
    ErrorCode GetParam7000D(bool* out) override { return GetFlag(kParam7000D, out); }
    ErrorCode GetParam7000E(bool* out) override { return GetFlag(kParam7000E, out); }
    ErrorCode GetParam70010(bool* out) override { return GetFlag(kParam70010, out); }
    ErrorCode GetParam70001(bool* out) override { return GetFlag(kParam70001, out); }
    ErrorCode GetParam70004(bool* out) override { return GetFlag(kParam70004, out); }

    // What the module binding reports.
    void OnEvent(int32_t code, const void* data, uint32_t size) override {
        IMediaPlayerCallback* cb = callback_;
        if (cb == nullptr) return;
        // These codes are the sink's own numbering, assigned in OnModuleEvent, and not the
        // module's event types.
        switch (code) {
            case 0:
                // The record built by OnModuleEvent has the rotation at byte 8, hence the 12 bytes
                // needed; a shorter one counts as not turned. The angle is stored before the
                // callback runs, so pictures converted from then on already carry it.
                rotation_.store(First32(static_cast<const uint8_t*>(data) + 8, size >= 12 ? 4 : 0));
                cb->OnEvent0(First64(data, size), data, size);
                break;
            case 1:
                cb->OnEvent1(First64(data, size), data, size);
                break;
            case 2:
                cb->OnEvent2(0, data, size);
                break;
            case 3:
                cb->OnEvent3(First32(data, size), data, size);
                break;
            case 4:
                cb->OnEvent4(First32(data, size), data, size);
                break;
            case 5:
                cb->OnEvent5(First32(data, size), data, size);
                break;
            case 6:
                cb->OnEvent6(0, data, size);
                break;
            case 7:
                cb->OnEvent7(1, data, size);
                break;
            default:
                break;
        }
    }
    int32_t OnVideoI420(const LumVideoPicture& p, int32_t range) override {
        // The module gets 0 even when the picture was dropped, for example for want of memory;
        // refusals are decided earlier, in OnModuleVideo.
        DeliverPicture(p, range, false);
        return 0;
    }
    int32_t OnVideoNV12(const LumVideoPicture& p, int32_t range) override {
        DeliverPicture(p, range, true);
        return 0;
    }
    // A picture in a shared NV12 texture: a hardware frame for a consumer
    // drawing on the module's adapter, else the planes read back into a
    // memory frame. Pictures that cannot be opened, read or held are dropped.
    int32_t OnVideoTexture(void* handle, uint32_t index, uint64_t adapter, int32_t width, int32_t height,
                           int32_t range) override {
        // NV12 halves the chroma in both directions, so both sizes must be even. Or-ing them tests
        // the two at once: 640 x 361 leaves bit 0 set and is dropped.
        if (width <= 0 || height <= 0 || ((width | height) & 1) != 0) return 0;
        if (!textures_.UseAdapter(AdapterFromModuleWord(adapter))) return 0;
        // The consumer is asked again for each picture, since another input may have been
        // connected meanwhile. The preset values stand if QueryAccel writes nothing.
        int32_t kind = accel::not_accepted;
        uint64_t param = 0;
        video_.QueryAccel(&kind, &param);
        com_ptr<IContainer> frame;
        if (textures_.ConsumerTakesFrames(kind, param)) {
            com_ptr<IVideoAccelFrame> picture = textures_.CopyToHardwareFrame(handle, index, width, height);
            if (!picture) return 0;
            frame = NewFrame();
            if (!frame || !SetFrameAccelFrame(frame.get(), picture.get())) return 0;
        } else {
            // NV12 takes one and a half bytes per pixel, so 1280 x 720 needs 1382400. The product
            // is formed in 64 bits so that the comparison sees the true size before it is cut to
            // 32 bits for Alloc.
            const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3 / 2;
            if (bytes > UINT32_MAX) return 0;
            IMemoryBufferAllocator* allocator = Allocator(&video_allocator_, "CLumMediaPlayer_LUM::m_pVAllocator");
            com_ptr<IMemoryBuffer> buffer;
            uint8_t* data = nullptr;
            if (allocator == nullptr || Failed(allocator->Alloc(static_cast<uint32_t>(bytes), buffer.put())) ||
                !buffer || Failed(buffer->GetData(&data)) || data == nullptr) {
                return 0;
            }
            if (!textures_.ReadNV12(handle, index, width, height, data)) return 0;
            buffer->SetLength(static_cast<uint32_t>(bytes));
            frame = NewFrame();
            if (!frame || !SetFrameBuffer(frame.get(), buffer.get())) return 0;
        }
        const OrrerySize size{width, height};
        SetFrameFormat(frame.get(), kFormatNV12);
        SetFrameInt_27A82BF8(frame.get(), range);
        SetFrameSize(frame.get(), &size);
        // The clock's time at this moment, not a time from the module. It is cut to 32 bits, so
        // consumers must expect it to wrap.
        frame->SetInt32(key::video_timestamp, static_cast<int32_t>(clock_->GetTime()));
        frame->LockStore();
        video_.Deliver(frame.get());
        return 0;
    }
    void OnAudio(const uint8_t* samples, uint32_t length, int32_t rate, int32_t channels, int32_t flag,
                 int64_t time) override {
        IMemoryBufferAllocator* allocator = Allocator(&audio_allocator_, "CLumMediaPlayer_LUM::m_pAAllocator");
        com_ptr<IMemoryBuffer> buffer;
        uint8_t* data = nullptr;
        if (allocator == nullptr || Failed(allocator->Alloc(length, buffer.put())) || !buffer ||
            Failed(buffer->GetData(&data)) || data == nullptr) {
            return;
        }
        // The samples are the module's memory, while the frame is reference counted and may be
        // kept beyond this call, hence the copy. OnModuleAudio has checked the pointer and
        // computed the length.
        std::memcpy(data, samples, length);
        buffer->SetLength(length);
        com_ptr<IContainer> frame = NewFrame();
        if (!frame) return;
        SetAttributeBuffer(frame.get(), key::audio_buffer, buffer.get());
        frame->SetInt32(key::audio_channels, channels);
        frame->SetInt32(key::audio_rate, rate);
        // Fixed, because SetAudioFormat accepts 16 bits only and OnModuleAudio counts two bytes
        // per sample.
        frame->SetInt32(key::audio_bits, 16);
        frame->SetInt32(key::audio_layout, flag);
        // Two times go along: the clock's reading on arrival, cut to 32 bits, and the block's own
        // media time, which is 0 when the block has no time scale.
        frame->SetInt32(key::audio_timestamp, static_cast<int32_t>(clock_->GetTime()));
        frame->SetUInt64(key::audio_media_time, static_cast<uint64_t>(time));
        frame->LockStore();
        audio_.Deliver(frame.get());
    }
    void OnData(const void* record, uint32_t size) override {
        IMediaPlayerCallback* cb = callback_;
        if (cb != nullptr) cb->OnData(record, size);
    }

private:
    // Adds delivery to a pin class. Receive runs with the pin's lock held, so anything else that
    // takes this lock waits until the consumer returns. Without a connected input the frame is
    // dropped.
    template <class Base>
    class Output : public Base {
    public:
        void Deliver(IContainer* frame) {
            CAutoLock hold(this->lock_);
            if (this->input_ != nullptr) this->input_->Receive(frame);
        }
    };

    // The module's codes shrink to ok or failed here; Open is the one call that tells its caller
    // more.
    ErrorCode Result(int32_t module_result) const { return LumSucceeded(module_result) ? err::ok : err::failed; }
    ErrorCode Set(uint32_t id, const void* data, uint32_t size) {
        return Player() != nullptr ? Result(Player()->SetParam(id, data, size)) : err::failed;
    }
    ErrorCode SetInt(uint32_t id, int32_t value) { return Set(id, &value, sizeof(value)); }
    ErrorCode SetPair(uint32_t id, int32_t a, int32_t b) {
        const int32_t values[2] = {a, b};
        return Set(id, values, sizeof(values));
    }
    ErrorCode Get(uint32_t id, void* data, uint32_t size) {
        return Player() != nullptr ? Result(Player()->GetParam(id, data, size)) : err::failed;
    }
    ErrorCode GetFlag(uint32_t id, bool* out) {
        // Any nonzero value reads as true. On failure *out keeps its old value, and a null out
        // still runs the query and returns its result.
        int32_t value = 0;
        const ErrorCode r = Get(id, &value, sizeof(value));
        if (r == err::ok && out != nullptr) *out = value != 0;
        return r;
    }

    // The allocator is made on first use, under the lock so that two callbacks cannot both create
    // one. The returned pointer is borrowed: the slot keeps the reference until the destructor,
    // and callers must not release it.
    IMemoryBufferAllocator* Allocator(IMemoryBufferAllocator** slot, const char* tag) {
        CAutoLock hold(allocator_lock_);
        if (*slot == nullptr) CRecyclableMemoryBufferAllocator::Create(tag, 64, slot);
        return *slot;
    }

    com_ptr<IContainer> NewFrame() {
        auto* container = new (std::nothrow) CContainer();
        return container != nullptr ? com_ptr<IContainer>(container) : com_ptr<IContainer>();
    }

    // A picture of the module into an I420 buffer; the size rounded up to
    // multiples of 16 when the picture is turned. Only the module's own
    // width x height is read; the rest of a larger buffer is black.
    void DeliverPicture(const LumVideoPicture& p, int32_t range, bool nv12) {
        // Read once, so that the buffer size and the attached angle agree even if an event changes
        // the rotation while this picture is being copied.
        const int32_t rotation = rotation_.load();
        auto w = static_cast<uint32_t>(p.width);
        auto h = static_cast<uint32_t>(p.height);
        // Adding 15 and clearing the low four bits rounds up: a turned 1918 x 1080 picture gets a
        // 1920 x 1088 buffer, while an unturned one keeps its size.
        const uint32_t bw = rotation != 0 ? (w + 15) & ~15u : w;
        const uint32_t bh = rotation != 0 ? (h + 15) & ~15u : h;
        const uint64_t bytes = static_cast<uint64_t>(bw) * bh * 3 / 2;
        if (bytes == 0 || bytes > UINT32_MAX) return;
        IMemoryBufferAllocator* allocator = Allocator(&video_allocator_, "CLumMediaPlayer_LUM::m_pVAllocator");
        com_ptr<IMemoryBuffer> buffer;
        uint8_t* data = nullptr;
        if (allocator == nullptr || Failed(allocator->Alloc(static_cast<uint32_t>(bytes), buffer.put())) ||
            !buffer || Failed(buffer->GetData(&data)) || data == nullptr) {
            return;
        }
        buffer->SetLength(static_cast<uint32_t>(bytes));
        uint8_t* y = data;
        // The planes lie back to back without row padding. For 1920 x 1088, u starts at 2088960
        // and v at 2611200, and the buffer ends at 3133440, the size allocated above.
        uint8_t* u = data + static_cast<uint64_t>(bw) * bh;
        uint8_t* v = u + static_cast<uint64_t>(bw) * bh / 4;
        const auto stride = static_cast<int32_t>(bw);
        // One source stride serves both NV12 planes, which holds because OnModuleVideo refuses
        // pictures whose two strides differ. A failed conversion drops the picture.
        if (nv12) {
            if (!ConvertColor_500_800(p.plane[0], p.plane[1], p.stride[0], y, u, v, stride, stride / 2, w, h)) return;
        } else {
            CopyI420(p.plane[0], p.plane[1], p.plane[2], p.stride[0], p.stride[1], p.stride[2], y, u, v, stride,
                     stride / 2, stride / 2, w, h);
        }
        // Recycled memory may still hold an earlier picture, so the margin added by rounding must
        // be overwritten.
        if (bw != w || bh != h) PadBlack(y, u, v, bw, bh, w, h);
        com_ptr<IContainer> frame = NewFrame();
        if (!frame) return;
        const OrrerySize size{static_cast<int32_t>(bw), static_cast<int32_t>(bh)};
        // The visible size is rounded up to even and is at least 2: 853 becomes 854, 0 becomes 2.
        // OnModuleVideo has ensured an even picture size not below the visible one, so the rounded
        // size cannot exceed the picture's.
        const OrreryRect rect{p.visible.x, p.visible.y, std::max((p.visible.width + 1) & ~1, 2),
                              std::max((p.visible.height + 1) & ~1, 2)};
        SetFrameBuffer(frame.get(), buffer.get());
        SetFrameFormat(frame.get(), kFormatI420);
        SetFrameInt_27A82BF8(frame.get(), range);
        SetFrameSize(frame.get(), &size);
        SetFrameRect(frame.get(), &rect);
        frame->SetInt32(key::video_timestamp, static_cast<int32_t>(clock_->GetTime()));
        // The pixels are not turned here; the angle travels with the frame for the consumer to
        // apply.
        SetFrameRotation(frame.get(), rotation);
        // The attributes are complete before LockStore, and the frame is handed out only after it;
        // a new attribute belongs above this line.
        frame->LockStore();
        video_.Deliver(frame.get());
    }

    // One counted reference, taken in StartUp and given back in the destructor.
    IClock* clock_ = nullptr;
    // Stored without taking a reference, so the caller must keep the callback alive for as long as
    // the player exists.
    IMediaPlayerCallback* callback_ = nullptr;
    CCriticalSection allocator_lock_;
    IMemoryBufferAllocator* video_allocator_ = nullptr;
    IMemoryBufferAllocator* audio_allocator_ = nullptr;
    // Degrees clockwise or not is left to the consumer; the value is 0, 90, 180 or 270. Atomic
    // because the event handler writes it and the picture handler reads it without a common lock.
    std::atomic<int32_t> rotation_{0};
    Output<CVideoOutput> video_;
    Output<CAudioOutput> audio_;
    // Shared-texture pictures; touched from the module's video callback only.
    CPlayerTextureReader textures_;
};

// The factory's way in. The local pointer drops its reference on return, so on success only the
// one obtained by QueryInterface remains, and an unsupported iid ends the new player.
ErrorCode CreateMediaPlayerElement(const CreateArgs& args, const IID& iid, void** out) {
    if (out == nullptr) return err::invalid_argument;
    com_ptr<IMediaPlayer> player;
    const ErrorCode r = CreateMediaPlayer_LUM(static_cast<IMediaPlayerCallback*>(args.pointers[0]), player.put());
    if (Failed(r)) return r;
    return player->QueryInterface(iid, out);
}

}  // namespace

// Returns true at once when a player exists. After a failed attempt further calls fail without
// trying again, until ReleasePlayer clears tried_. The sink is kept as a plain pointer and must
// outlive the binding.
bool CLumMediaPlayer::BindPlayer(ILumMediaPlayerCallback* sink) {
    if (player_ != nullptr) return true;
    if (tried_) return false;
    tried_ = true;
    sink_ = sink;
    sub_host_ = COrreryRuntime::Instance().AcquireLumSubHost(kLumMediaPlayerSubHost);
    if (sub_host_ == nullptr) return false;
    ILumPlayer* made = nullptr;
    if (sub_host_->SubHost() == nullptr || !LumSucceeded(sub_host_->SubHost()->CreatePlayer(&made)) ||
        made == nullptr) {
        // A failing call may still have handed out a player. It has to be destroyed before the
        // sub-host is given back, because the destruction goes through that sub-host.
        if (made != nullptr && sub_host_->SubHost() != nullptr) sub_host_->SubHost()->DestroyPlayer(&made);
        COrreryRuntime::Instance().ReleaseLumSubHost(kLumMediaPlayerSubHost, sub_host_);
        sub_host_ = nullptr;
        return false;
    }
    player_ = made;
    return true;
}

// The reverse of BindPlayer: the player is destroyed through its sub-host first, then the sub-host
// is released. The sink is cleared last, so a callback made during the destruction still finds it.
// A second call does nothing further, and BindPlayer may be tried again afterwards.
void CLumMediaPlayer::ReleasePlayer() {
    if (player_ != nullptr && sub_host_ != nullptr && sub_host_->SubHost() != nullptr) {
        sub_host_->SubHost()->DestroyPlayer(&player_);
    }
    player_ = nullptr;
    if (sub_host_ != nullptr) COrreryRuntime::Instance().ReleaseLumSubHost(kLumMediaPlayerSubHost, sub_host_);
    sub_host_ = nullptr;
    sink_ = nullptr;
    tried_ = false;
}

// Fails before BindPlayer has succeeded and for an unknown kind.
bool CLumMediaPlayer::Register(int32_t kind) {
    if (player_ == nullptr) return false;
    LumPlayerCallback function = nullptr;
    switch (kind) {
        case lumcb::video:
            function = &OnModuleVideo;
            break;
        case lumcb::events:
            function = &OnModuleEvent;
            break;
        case lumcb::data:
            function = &OnModuleData;
            break;
        case lumcb::audio:
            function = &OnModuleAudio;
            break;
        case lumcb::format:
            function = &OnModuleFormat;
            break;
        default:
            return false;
    }
    // The context must be this CLumMediaPlayer pointer, since the static callbacks cast it
    // straight back to that type; in a class with several bases, the address of the whole object
    // may differ.
    return LumSucceeded(player_->SetCallback(kind, function, this));
}

int32_t CLumMediaPlayer::OnModuleEvent(void* context, void* record) {
    auto* self = static_cast<CLumMediaPlayer*>(context);
    const auto* e = static_cast<const LumEvent*>(record);
    if (self->sink_ == nullptr || e == nullptr) return 0;
    // Module types become sink codes: 1 to 3, 2 to 0, 3 to 1, 5 to 4, 6 to 2, 7 to 5, 10 to 6 and
    // 11 to 7; others are ignored. Payloads are trimmed to the 4 or 8 bytes the sink reads, and a
    // shorter one is reported with size 0, which the sink reads as the value 0.
    switch (e->type) {
        case 1:
            self->sink_->OnEvent(3, e->data, e->size >= 4 ? 4 : 0);
            break;
        case 2: {
            LumMediaInfo info;
            if (e->data != nullptr && e->size >= sizeof(info)) std::memcpy(&info, e->data, sizeof(info));
            // OnEvent reads the rotation at byte 8 of this record, so the order and widths of the
            // fields must not change without it.
            struct {
                int64_t value;
                int32_t rotation;
                int32_t pad;
            } media{info.value, 0, 0};
            media.rotation = info.orientation == 2 ? 90 : info.orientation == 3 ? 180 : info.orientation == 4 ? 270 : 0;
            self->sink_->OnEvent(0, &media, sizeof(media));
            break;
        }
        case 3:
            self->sink_->OnEvent(1, e->data, e->size >= 8 ? 8 : 0);
            break;
        case 5:
            self->sink_->OnEvent(4, e->data, e->size >= 4 ? 4 : 0);
            break;
        case 6:
            self->sink_->OnEvent(2, nullptr, 0);
            break;
        case 7:
            self->sink_->OnEvent(5, e->data, e->size >= 4 ? 4 : 0);
            break;
        case 10:
            self->sink_->OnEvent(6, nullptr, 0);
            break;
        case 11:
            self->sink_->OnEvent(7, nullptr, 0);
            break;
        default:
            break;
    }
    return 0;
}

int32_t CLumMediaPlayer::OnModuleVideo(void* context, void* record) {
    auto* self = static_cast<CLumMediaPlayer*>(context);
    const auto* p = static_cast<const LumVideoPicture*>(record);
    if (self->sink_ == nullptr || p == nullptr) return kLumRefused;
    const int32_t range = p->range_code == 2 ? 1 : 0;
    // Even sizes are required because the chroma planes have half the width and height. The
    // visible part may not be larger than the picture, since DeliverPicture relies on that when
    // rounding.
    const bool sizes = p->width >= p->visible.width && p->height >= p->visible.height && p->width % 2 == 0 &&
                       p->height % 2 == 0 && p->width > 0 && p->height > 0;
    switch (p->kind) {
        case 1:
            if (p->plane[0] == nullptr || p->plane[1] == nullptr || p->plane[2] == nullptr ||
                p->stride[1] != p->stride[2] || !sizes) {
                return kLumRefused;
            }
            return self->sink_->OnVideoI420(*p, range);
        case 2:
            if (p->plane[0] == nullptr || p->plane[1] == nullptr || p->stride[0] != p->stride[1] || !sizes) {
                return kLumRefused;
            }
            return self->sink_->OnVideoNV12(*p, range);
        case 17:
            // The size test above is not applied to textures: OnVideoTexture makes its own and
            // answers 0 for a picture it drops, where the memory kinds are refused.
            return self->sink_->OnVideoTexture(p->shared_handle, p->index, p->adapter_luid, p->width, p->height,
                                               range);
        default:
            return kLumRefused;
    }
}

int32_t CLumMediaPlayer::OnModuleAudio(void* context, void* record) {
    auto* self = static_cast<CLumMediaPlayer*>(context);
    const auto* b = static_cast<const LumAudioBlock*>(record);
    // A block must have the sample format set by SetAudioFormat, which OnModuleFormat also
    // requests; anything else is refused.
    if (self->sink_ == nullptr || b == nullptr || b->sample_format != self->audio_sample_format) return kLumRefused;
    if (b->data == nullptr || b->channels <= 0 || b->samples <= 0) return kLumRefused;
    // samples counts per channel, at two bytes each: 1024 samples in 2 channels make 4096 bytes.
    const uint64_t length = static_cast<uint64_t>(b->channels) * static_cast<uint64_t>(b->samples) * 2;
    if (length > UINT32_MAX) return kLumRefused;
    // A block without a time scale carries no time.
    const int64_t time = b->time_scale > 0 ? b->presentation_time * 1000 / b->time_scale : 0;
    self->sink_->OnAudio(b->data, static_cast<uint32_t>(length), b->rate, b->channels,
                         b->sample_format == kOtherSampleFormat ? 1 : 0, time);
    return 0;
}

int32_t CLumMediaPlayer::OnModuleData(void* context, void* record) {
    auto* self = static_cast<CLumMediaPlayer*>(context);
    const auto* d = static_cast<const LumDataRecord*>(record);
    // The record is passed on uncopied, so the pointer the callback receives is the module's own.
    if (self->sink_ != nullptr && d != nullptr) self->sink_->OnData(d->data, d->size);
    return 0;
}

int32_t CLumMediaPlayer::OnModuleFormat(void* context, void* record) {
    auto* self = static_cast<CLumMediaPlayer*>(context);
    auto* r = static_cast<LumFormatRequest*>(record);
    if (r == nullptr) return kLumNoConversion;
    // For video, the four native formats listed are left alone; for any other the module is asked
    // for format 1 at the unchanged size.
    if (r->media == 1) {
        const int32_t f = r->native_format;
        if (f == 2 || f == 16 || f == 17 || f == 18) return kLumNoConversion;
        r->format = 1;
        r->out_width = r->width;
        r->out_height = r->height;
        return 0;
    }
    if (r->media == 2) {
        r->sample_format = self->audio_sample_format;
        r->out_channels = self->audio_channels != 0 ? self->audio_channels : std::min(r->channels, 2);
        r->out_rate = self->audio_rate;
        // At a rate of 48000 and blocks of 20 ms this gives 960 samples. The product is formed in
        // 64 bits because rate times milliseconds can exceed 32.
        r->samples_per_block = static_cast<int32_t>(static_cast<int64_t>(self->audio_rate) * self->audio_block_ms / 1000);
        return 0;
    }
    return kLumNoConversion;
}

ErrorCode CreateMediaPlayer_LUM(IMediaPlayerCallback* callback, IMediaPlayer** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* player = new (std::nothrow) CLumMediaPlayer_LUM();
    if (player == nullptr) return err::out_of_memory;
    // This reference keeps the object alive through StartUp and QueryInterface. The Release below
    // leaves the caller's reference on success; after a failure none is left, and the destructor
    // cleans up whatever StartUp had acquired.
    player->CKplUnknown::AddRef();
    ErrorCode r = player->StartUp(callback);
    if (r == err::ok) r = player->QueryInterface(IID_IMediaPlayer, reinterpret_cast<void**>(out));
    player->CKplUnknown::Release();
    return r;
}

void RegisterMediaPlayerCreator() { RegisterElementCreator(FactorySlot::MediaPlayerLum, &CreateMediaPlayerElement); }

}  // namespace Orrery
