/*
 * Takes encoded packets and codec records from callers into the playout core, and controls the
 * output device that pulls from that core. Init chooses and prepares a device, attaches the core
 * and only then makes the device visible; starting, stopping and switching it afterwards happen
 * under the engine lock. Packet, codec-table and device-control calls are refused until Init has
 * succeeded, while the codec mode and delay bounds may be set earlier. Terminate destroys the
 * device first, then the built-in decoders, then gives up the base runtime, and Init may follow
 * again.
 */
#include "audio/wren_playback.h"

#include "audio/device/audio_device_dummy.h"
#include "audio/device/output_device_factory.h"
#include "audio/sample_format.h"

#include "common/platform/util/h/log_control.h"
#include "common/platform/util/h/thread_manager.h"

#include <cstring>

namespace simpleWren {

int CreatePlayback(ISimpleWrenPlayback** out) {
    auto* playback = new CWrenPlayback();
    // With a null `out` nobody could reach the object, so it is freed at once; the result is still
    // 0.
    if (out != nullptr) *out = playback;
    else delete playback;
    return 0;
}

int DestroyPlayback(ISimpleWrenPlayback* playback) {
    delete playback;
    return 0;
}

CWrenPlayback::CWrenPlayback() : lock_(CreateEngineLock()) {}

// Callers stop and terminate first; a device still present is stopped by its
// own destructor before the core it pulls from and the built-in decoders go.
CWrenPlayback::~CWrenPlayback() {
    device_.reset();
    ReleaseBuiltInCodecs();
}

int CWrenPlayback::Init(IDataSink* sink, bool useDummyDevice, bool adaptiveBuffering) {
    // Both tests are needed: Terminate leaves `initialized_` true but drops the device, which is
    // what lets a later Init through.
    if (initialized_.load() && device_) return -1;  // callers initialise once
    if (!runtimeStarted_) {
        kpl::util_init();
        kpl::log_control_t::register_module(kAudioLogModule, "AUDIOSDK");
        runtimeStarted_ = true;
    }
    useDummyDevice_ = useDummyDevice;
    std::unique_ptr<AudioDeviceGeneric> device;
    if (useDummyDevice) device = std::make_unique<AudioDeviceDummy>();
    else device = CreateSystemOutputDevice();
    if (!device || device->Init() != 0) {
        // Nothing is kept of a failed start, the base runtime's use included.
        kpl::util_uninit();
        runtimeStarted_ = false;
        return -1;
    }
    device->SelectDefaultDevice(kDefaultDevice);
    bool available = false;
    device->SpeakerAvailable(&available);
    device->InitSpeaker();
    core_.SetSink(sink);
    // Adaptive buffering is only switched off here; true leaves the core's own setting as it is.
    if (!adaptiveBuffering) core_.SetAdaptive(false);
    device->AttachCore(&core_);
    {
        // The device is fully prepared before this move, so a thread holding the lock sees either
        // no device or one with its core attached.
        ScopedEngineLock hold(*lock_);
        device_ = std::move(device);
    }
    initialized_ = true;
    return 0;
}

int CWrenPlayback::Terminate() {
    if (!initialized_) return -1;
    ScopedEngineLock hold(*lock_);
    device_.reset();
    ReleaseBuiltInCodecs();
    // The flag pairs one util_uninit with one util_init, so a second Terminate gives nothing back
    // twice and returns 0.
    if (runtimeStarted_) {
        kpl::util_uninit();
        runtimeStarted_ = false;
    }
    return 0;
}

int CWrenPlayback::InsertPacket(uint16_t seq, int32_t timeMs, int payloadType, const uint8_t* data, uint32_t length,
                                uint16_t extra) {
    // A negative time wraps: -1 becomes 2^64 - 1.
    return InsertPacketEx(seq, static_cast<uint64_t>(static_cast<int64_t>(timeMs)), payloadType, data, length, extra);
}

int CWrenPlayback::InsertPacketEx(uint16_t seq, uint64_t timeMs, int payloadType, const uint8_t* data,
                                  uint32_t length, uint16_t extra) {
    if (!initialized_) return -1;
    // The packet record keeps 16-bit lengths: longer payloads are refused
    // here rather than cut.
    if (data == nullptr || length < 1 || length > kMaxPacketLength || length > 0xFFFF) return -1;
    // Several payload types share one stored type: 110 and 111 become 112, 114 becomes 113. These
    // are the two types the built-in decoders register under.
    if (payloadType == 110 || payloadType == 111) payloadType = 112;
    else if (payloadType == 114) payloadType = 113;
    PacketRecord record;
    record.payloadType = payloadType;
    record.seq = seq;
    record.timeMs = timeMs;
    record.data = const_cast<uint8_t*>(data);
    record.length = static_cast<uint16_t>(length);
    record.extra = extra;
    return core_.StorePacket(record);
}

// Keeps the low 32 bits, so position 4294967301 reads as 5. Unlike the 64-bit call, it writes
// `out` on failure too, as 0.
int CWrenPlayback::GetPlayoutPosition32(int32_t* out) {
    uint64_t position = 0;
    const int result = GetPlayoutPosition(&position);
    if (out != nullptr) *out = static_cast<int32_t>(static_cast<uint32_t>(position));
    return result;
}

int CWrenPlayback::GetPlayoutPosition(uint64_t* out) {
    if (!initialized_) return -1;
    uint64_t position = 0;
    if (core_.GetPlayoutPosition(&position) != 0) return kNoPlayoutPosition;
    uint16_t delay = 0;
    if (!device_ || device_->GetPlayoutDelay(&delay) != 0) return -1;
    // The subtraction is unsigned and must not go below zero. Position 1000 with delay 150 gives
    // 850; position 120 with the same delay gives -1.
    if (position <= delay) return -1;
    if (out != nullptr) *out = position - delay;
    return 0;
}

int CWrenPlayback::GetOutputLevel(int32_t* out) {
    if (out != nullptr) *out = core_.OutputLevel();
    return 0;
}

int CWrenPlayback::RegisterCodec(const CodecDescriptor* codec) {
    if (!initialized_) return -1;
    return core_.AddCodec(codec);
}

int CWrenPlayback::RemoveCodec(const CodecDescriptor* codec) {
    if (!initialized_) return -1;
    return core_.DeleteCodec(codec);
}

// Lists the devices in order, but folds all those named "USB audio CODEC" into one entry. With
// such devices at 1 and 2 of four, and no remembered id, the map is {0, 1, 3}. The caller holds
// `lock_`.
void CWrenPlayback::RebuildDeviceMap() {
    deviceMapCount_ = 0;
    if (!device_) return;
    const int16_t n = device_->GetDeviceCount();
    int usbSlot = -1;
    bool stored = false;
    for (int i = 0; i < n; ++i) {
        char name[kDeviceNameBytes] = {};
        char id[kDeviceNameBytes] = {};
        device_->GetDeviceName(static_cast<uint16_t>(i), name, id);
        name[kDeviceNameBytes - 1] = '\0';
        if (std::strstr(name, "USB audio CODEC") != nullptr) {
            if (usbSlot < 0) {
                // A full map leaves `usbSlot` at -1, and skipping the rest keeps it from being
                // used as an index.
                if (deviceMapCount_ >= kMaxDeviceMap) continue;
                usbSlot = deviceMapCount_;
                deviceMap_[deviceMapCount_++] = i;
            }
            // Two leading zero bytes mean no id is remembered: the first USB device's id is taken.
            // Otherwise the entry moves to the device whose id matches, even if its position has
            // changed. The whole array is compared, which is why `id` is zeroed for each device.
            if (usbCodecId_[0] == '\0' && usbCodecId_[1] == '\0') {
                std::memcpy(usbCodecId_, id, sizeof(usbCodecId_));
                stored = true;
            } else if (!stored && std::memcmp(id, usbCodecId_, sizeof(usbCodecId_)) == 0) {
                deviceMap_[usbSlot] = i;
            }
        } else if (deviceMapCount_ < kMaxDeviceMap) {
            deviceMap_[deviceMapCount_++] = i;
        }
    }
    // An id taken in this rebuild is kept for the next one; an id that was already there is
    // cleared after this use.
    if (!stored) std::memset(usbCodecId_, 0, sizeof(usbCodecId_));
}

int CWrenPlayback::SetOutputDevice(int index) {
    if (!initialized_ || index < -2 || useDummyDevice_) return -1;
    ScopedEngineLock hold(*lock_);
    RebuildDeviceMap();
    if (!device_) return -1;
    const bool wasPlaying = device_->IsPlaying();
    if (wasPlaying && device_->StopPlayout() != 0) return -1;
    int selected;
    if (index == kDefaultCommunicationDevice || index == kDefaultDevice) {
        selected = device_->SelectDefaultDevice(index);
    } else {
        // With the map {0, 1, 3}, index 2 selects physical device 3. An index past the map's end
        // is passed on as a physical number.
        const int physical = index < deviceMapCount_ ? deviceMap_[index] : index;
        selected = device_->SelectDevice(static_cast<uint16_t>(physical));
    }
    if (selected != 0) return -1;
    // Playout resumes only if it was running before; a failed selection or restart returns -1 with
    // playout stopped.
    if (wasPlaying) {
        if (device_->InitSpeaker() != 0) return -1;
        if (device_->InitPlayout() != 0 || device_->StartPlayout() != 0) return -1;
    }
    return 0;
}

int CWrenPlayback::StartPlaying() {
    if (!initialized_) return -1;
    ScopedEngineLock hold(*lock_);
    if (!device_) return -1;
    // Starting twice is harmless: a device already playing is left alone and the answer is 0.
    if (device_->IsPlaying()) return 0;
    if (device_->InitPlayout() != 0 || device_->StartPlayout() != 0) return -1;
    return 0;
}

int CWrenPlayback::StopPlaying() {
    if (!initialized_) return -1;
    ScopedEngineLock hold(*lock_);
    if (device_ && device_->IsPlaying() && device_->StopPlayout() != 0) return -1;
    return 0;
}

int CWrenPlayback::SetCodecFormat(int payloadType, int sampleRate, int channels) {
    if (!initialized_) return -1;
    return core_.SetCodecFormat(payloadType, sampleRate, channels);
}

int CWrenPlayback::GetCodecFormat(int payloadType, int* sampleRate, int* channels) {
    if (!initialized_) return -1;
    return core_.GetCodecFormat(payloadType, sampleRate, channels);
}

int CWrenPlayback::ResetBuffer(bool reset) {
    if (!initialized_) return -1;
    return core_.ResetBuffer(reset);
}

int CWrenPlayback::SetVolume(uint32_t volume) {
    if (!initialized_ || volume > 255 || !device_) return -1;
    uint32_t maximum = 255;
    device_->GetMaxSpeakerVolume(&maximum);
    // Scales 0..255 to the device's range, multiplying first to keep precision: volume 128 with
    // maximum 65535 gives 32896. GetVolume hands back the device's value without scaling it to
    // 0..255.
    return device_->SetSpeakerVolume(volume * maximum / 255u);
}

int CWrenPlayback::GetVolume(uint32_t* out) {
    if (!initialized_ || !device_) return -1;
    return device_->GetSpeakerVolume(out);
}

int CWrenPlayback::ConvertSamples(const void* src, int srcBytes, int16_t* dst, int dstBytes, int format,
                                  int channels) {
    return ConvertToS16(src, srcBytes, dst, dstBytes, format, channels);
}

int CWrenPlayback::SetLastSequenceNumber(uint16_t seq) {
    if (!initialized_) return -1;
    return core_.SetLastSequenceNumber(seq);
}

int CWrenPlayback::PacketTimeToMs(uint64_t baseMs, int samples, int payloadType, uint64_t* out) {
    int rate = 0;
    // Uses the caller's payload type, before InsertPacketEx folds it, because 110, 111 and 112
    // differ in rate here. Types not listed take the rate of the core's codec table.
    switch (payloadType) {
        case 110: rate = 16000; break;
        case 111: rate = 8000; break;
        case 112: rate = 32000; break;
        case 113:
        case 114: rate = 48000; break;
        default: rate = core_.CodecRate(payloadType); break;
    }
    if (rate <= 0) return -1;
    // 960 samples of type 113 last 20 ms, so base 1000 gives 1020. Fractions are cut, and a
    // negative `samples` that reaches below zero gives 0.
    const double ms = samples * 1000.0 / rate + static_cast<double>(baseMs);
    if (out != nullptr) *out = ms > 0 ? static_cast<uint64_t>(ms) : 0;
    return 0;
}

int CWrenPlayback::SetDelayBounds(int minMs, int maxMs) {
    core_.SetDelayBounds(minMs, maxMs);
    return 0;
}

int CWrenPlayback::SetCodecMode(int mode) {
    // Asking for the mode already in force is answered with -1 and changes nothing.
    if (mode == core_.codecMode()) return -1;
    core_.SetCodecMode(mode);
    if (mode == 1) InstallBuiltInCodecs();
    return 0;
}

// SILK as payload type 112, then Opus as 113. The decoders are made once and
// registered again on a later return to mode 1 (where the table keeps its
// entries, the jitter buffer takes them anew); a registration refused before
// Init is made on that later return.
void CWrenPlayback::InstallBuiltInCodecs() {
    // Terminate takes `lock_` before this lock, so nothing called while it is held may take
    // `lock_`, or the two could deadlock.
    std::lock_guard<std::mutex> hold(builtInLock_);
    if (!silkDecoder_) silkDecoder_ = CreateSilkDecoder();
    if (silkDecoder_) {
        silkCodec_ = SilkCodecRecord(silkDecoder_.get());
        // The member's address is registered, and ReleaseBuiltInCodecs passes the same address to
        // ForgetCodec.
        RegisterCodec(&silkCodec_);
    }
    if (!opusDecoder_) opusDecoder_ = CreateOpusDecoder();
    if (opusDecoder_) {
        opusCodec_ = OpusCodecRecord(opusDecoder_.get());
        RegisterCodec(&opusCodec_);
    }
}

// Runs once the device has stopped pulling: no table keeps the decoders
// after they are freed.
void CWrenPlayback::ReleaseBuiltInCodecs() {
    std::lock_guard<std::mutex> hold(builtInLock_);
    // After a release the decoders are null, so the destructor's call following Terminate has
    // nothing to forget.
    if (silkDecoder_) core_.ForgetCodec(&silkCodec_);
    if (opusDecoder_) core_.ForgetCodec(&opusCodec_);
    silkDecoder_.reset();
    opusDecoder_.reset();
    silkCodec_ = CodecDescriptor{};
    opusCodec_ = CodecDescriptor{};
}

void CWrenPlayback::OnDefaultDeviceChanged(int role) {
    if (!initialized_ || role != 0) return;
    ScopedEngineLock hold(*lock_);
    if (!device_) return;
    if (device_->IsPlaying()) device_->StopPlayout();
    // Each step runs only if the one before succeeded; a failure ends the chain without starting
    // playout, and the caller is not told.
    if (device_->SelectDefaultDevice(kDefaultDevice) == 0 && device_->InitSpeaker() == 0 &&
        device_->InitPlayout() == 0)
        device_->StartPlayout();
}

}  // namespace simpleWren
