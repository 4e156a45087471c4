// The audio playback engine's public face: the playback object, the data
// source it pulls from, and the codec records it decodes with.
//
// Threads: callers' threads drive ISimpleWrenPlayback; the output device's own
// thread calls the IDataSink (PullPackets, OnPlayoutPcm, OnDeviceError).
// Results: 0 success, -1 failure, a few further negative codes where stated.
#pragma once

#include <cstdint>

namespace simpleWren {

using CodecDecodeFn = int (*)(void* instance, const uint8_t* payload, int length, int16_t* pcm, int capacity);
using CodecDecodeWithTypeFn = int (*)(void* instance, const uint8_t* payload, int16_t length, int16_t* pcm,
                                      int16_t* speechType);
using CodecConcealFn = int (*)(void* instance, int16_t* pcm, int16_t frames);
using CodecInitFn = int (*)(void* instance);
using CodecQueryFormatFn = int (*)(void* instance, int* sampleRate, int* channels);

// A decoder as the engine's codec table keeps it (copied on registration).
// Identity is the triple (payloadType, sampleRate, channels). Any function may
// be null.
struct CodecDescriptor {
    CodecDecodeFn decode = nullptr;  // returns samples of all channels, < 1 on failure
    CodecDecodeWithTypeFn decodeWithType = nullptr;
    CodecConcealFn conceal = nullptr;
    CodecInitFn init = nullptr;
    CodecQueryFormatFn queryFormat = nullptr;
    void* instance = nullptr;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t payloadType = 0;
};

// Implemented by the engine's users.
class IDataSink {
public:
    // Insert queued packets from inside this call (negative: nothing more now).
    // Called on the device thread with the core's store lock held.
    virtual int PullPackets() = 0;
    virtual int ReleasePacket(void* packet) = 0;  // never called by the engine
    // Playout failed for good (code 1); on the device thread.
    virtual int OnDeviceError(int code) = 0;
    // Every block produced for the device; `pcm` is valid during the call only.
    virtual int OnPlayoutPcm(int sampleRate, int channels, int bitsPerSample, const int16_t* pcm, int bytes) = 0;
    virtual ~IDataSink() = default;
};

class ISimpleWrenPlayback {
public:
    virtual int Init(IDataSink* sink, bool useDummyDevice, bool adaptiveBuffering) = 0;
    virtual int Terminate() = 0;
    virtual int InsertPacket(uint16_t seq, int32_t timeMs, int payloadType, const uint8_t* data, uint32_t length,
                             uint16_t extra) = 0;
    virtual int InsertPacketEx(uint16_t seq, uint64_t timeMs, int payloadType, const uint8_t* data, uint32_t length,
                               uint16_t extra) = 0;
    virtual int GetPlayoutPosition32(int32_t* out) = 0;
    virtual int GetPlayoutPosition(uint64_t* out) = 0;
    virtual int GetOutputLevel(int32_t* out) = 0;
    virtual int RegisterCodec(const CodecDescriptor* codec) = 0;
    virtual int RemoveCodec(const CodecDescriptor* codec) = 0;
    virtual int SetOutputDevice(int index) = 0;
    virtual int StartPlaying() = 0;
    virtual int StopPlaying() = 0;
    virtual int SetCodecFormat(int payloadType, int sampleRate, int channels) = 0;
    virtual int ResetBuffer(bool reset) = 0;
    virtual int SetVolume(uint32_t volume) = 0;
    virtual int GetVolume(uint32_t* out) = 0;
    virtual int ConvertSamples(const void* src, int srcBytes, int16_t* dst, int dstBytes, int format,
                               int channels) = 0;
    virtual int SetLastSequenceNumber(uint16_t seq) = 0;
    virtual int PacketTimeToMs(uint64_t baseMs, int samples, int payloadType, uint64_t* out) = 0;
    virtual int SetDelayBounds(int minMs, int maxMs) = 0;
    virtual int SetCodecMode(int mode) = 0;
    virtual ~ISimpleWrenPlayback() = default;
};

class IAudioDeviceChangeNotify {
public:
    virtual void OnDefaultDeviceChanged(int role) = 0;
    virtual ~IAudioDeviceChangeNotify() = default;
};

int CreatePlayback(ISimpleWrenPlayback** out);
int DestroyPlayback(ISimpleWrenPlayback* playback);

}  // namespace simpleWren
