// The playback object: owns the output device and the playout core.
// Callers' threads call it; `lock_` serialises device control (Terminate,
// SetOutputDevice, StartPlaying, StopPlaying, OnDefaultDeviceChanged). Packet
// insertion and the codec table go to the core under its store lock. The
// device thread calls the core, never this object's lock. The built-in SILK
// and Opus decoders of jitter-buffer mode belong to this object: made by the
// first SetCodecMode(1), taken out of the codec tables and freed by Terminate
// (or the destructor), under `builtInLock_`.
#pragma once

#include "audio/codec/builtin_codecs.h"
#include "audio/device/audio_device_generic.h"
#include "audio/playout_core.h"
#include "audio/simple_wren.h"
#include "audio/system/engine_lock.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace simpleWren {

inline constexpr int kNoPlayoutPosition = -2;
inline constexpr uint32_t kMaxPacketLength = 80700;
inline constexpr int kMaxDeviceMap = 32;
inline constexpr uint8_t kAudioLogModule = 8;  // the engine's row in the log table

class CWrenPlayback final : public ISimpleWrenPlayback, public IAudioDeviceChangeNotify {
public:
    CWrenPlayback();
    ~CWrenPlayback() override;

    int Init(IDataSink* sink, bool useDummyDevice, bool adaptiveBuffering) override;
    int Terminate() override;
    int InsertPacket(uint16_t seq, int32_t timeMs, int payloadType, const uint8_t* data, uint32_t length,
                     uint16_t extra) override;
    int InsertPacketEx(uint16_t seq, uint64_t timeMs, int payloadType, const uint8_t* data, uint32_t length,
                       uint16_t extra) override;
    int GetPlayoutPosition32(int32_t* out) override;
    int GetPlayoutPosition(uint64_t* out) override;
    int GetOutputLevel(int32_t* out) override;
    int RegisterCodec(const CodecDescriptor* codec) override;
    int RemoveCodec(const CodecDescriptor* codec) override;
    int SetOutputDevice(int index) override;
    int StartPlaying() override;
    int StopPlaying() override;
    int SetCodecFormat(int payloadType, int sampleRate, int channels) override;
    int ResetBuffer(bool reset) override;
    int SetVolume(uint32_t volume) override;
    int GetVolume(uint32_t* out) override;
    int ConvertSamples(const void* src, int srcBytes, int16_t* dst, int dstBytes, int format, int channels) override;
    int SetLastSequenceNumber(uint16_t seq) override;
    int PacketTimeToMs(uint64_t baseMs, int samples, int payloadType, uint64_t* out) override;
    int SetDelayBounds(int minMs, int maxMs) override;
    int SetCodecMode(int mode) override;
    void OnDefaultDeviceChanged(int role) override;
    int GetCodecFormat(int payloadType, int* sampleRate, int* channels);

    // For tests: the logical-to-physical device map after the last rebuild.
    int DeviceMapCount() const { return deviceMapCount_; }
    int DeviceMapEntry(int i) const { return deviceMap_[i]; }
    PlayoutCore& core() { return core_; }

private:
    void RebuildDeviceMap();
    void InstallBuiltInCodecs();
    void ReleaseBuiltInCodecs();

    PlayoutCore core_;
    // Declared before the device, so that they outlive its pull thread.
    std::mutex builtInLock_;
    SilkDecoderOwner silkDecoder_;
    OpusDecoderOwner opusDecoder_;
    CodecDescriptor silkCodec_;
    CodecDescriptor opusCodec_;
    std::unique_ptr<AudioDeviceGeneric> device_;
    std::atomic<bool> initialized_{false};
    std::unique_ptr<EngineLock> lock_;
    bool useDummyDevice_ = false;
    bool runtimeStarted_ = false;  // the base runtime's use count taken by Init
    int deviceMap_[kMaxDeviceMap] = {};
    int deviceMapCount_ = 0;
    char usbCodecId_[kDeviceNameBytes] = {};
};

}  // namespace simpleWren
