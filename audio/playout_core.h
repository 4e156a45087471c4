// The playout core between the playback facade and the output device.
//
// Threads: the output device's thread runs RequestPlayoutData and
// GetPlayoutData (it alone touches the playout buffer and its positions);
// callers' threads run StorePacket and the table and setting operations,
// also from inside IDataSink::PullPackets on the device thread. `formatLock`
// guards the output format and block; `storeLock` (recursive) guards the
// packet store, the codec table, the thresholds, the converter and every
// decode. The two are never held together.
#pragma once

#include "audio/audio_level.h"
#include "audio/packet_queue.h"
#include "audio/packet_record.h"
#include "audio/resampler/rate_converter.h"
#include "audio/simple_wren.h"
#include "audio/system/engine_lock.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace simpleWren {

struct JitterBufferInstance;

inline constexpr int kPlayoutBufferBytes = 153600;
inline constexpr int kDecodeBufferSamples = 61440;
inline constexpr int kMappedBufferSamples = 122880;
inline constexpr int kMaxPacketBytes = 7680;
inline constexpr int kMaxCodecs = 6;
inline constexpr int kStoreDuplicate = -3;
inline constexpr int kStoreFull = -4;

// Packet-store sizing for a payload type in plain mode.
struct QueueSizing {
    int slots;
    int bytes;
};
QueueSizing QueueSizingFor(int payloadType);

class PlayoutCore {
public:
    PlayoutCore();
    ~PlayoutCore();
    PlayoutCore(const PlayoutCore&) = delete;
    PlayoutCore& operator=(const PlayoutCore&) = delete;

    // Output format (the device).
    void SetSampleRate(int rate);
    void SetChannels(uint8_t n);
    int sampleRate() const { return deviceRate_.load(std::memory_order_acquire); }
    int channels() const;

    // Device thread.
    int RequestPlayoutData(int samples);
    int GetPlayoutData(int16_t* dst);

    int StorePacket(const PacketRecord& record);
    int AddCodec(const CodecDescriptor* codec);
    int DeleteCodec(const CodecDescriptor* codec);
    // Removes the codec from the table and, whatever the mode, from the
    // jitter buffer when the buffer's entry decodes with the same instance,
    // so that nothing keeps an instance its owner is about to free.
    void ForgetCodec(const CodecDescriptor* codec);
    int SetCodecFormat(int payloadType, int rate, int channels);
    int GetCodecFormat(int payloadType, int* rate, int* channels);
    int CodecRate(int payloadType);  // 0 when no entry
    int ResetBuffer(bool reset);
    int SetLastSequenceNumber(uint16_t seq);
    // 0 with the position; -1 in plain mode while pre-buffering.
    int GetPlayoutPosition(uint64_t* out);
    void SetDelayBounds(int minMs, int maxMs);
    int codecMode() const { return codecMode_.load(std::memory_order_acquire); }
    void SetCodecMode(int mode) { codecMode_.store(mode, std::memory_order_release); }

    void SetSink(IDataSink* sink) { sink_.store(sink, std::memory_order_release); }
    IDataSink* sink() const { return sink_.load(std::memory_order_acquire); }
    void SetAdaptive(bool on) { adaptive_.store(on, std::memory_order_release); }
    int OutputLevel() const { return outputMeter_.GetLevel(); }

    // For tests: the plain-mode state under the store lock.
    struct PlainState {
        bool preBuffering;
        int threshold, minThreshold, maxThreshold, queued, shrinkRun, underrunRun;
    };
    PlainState plainState();
    const JitterBufferInstance* jitterBuffer() const { return jitterBuffer_; }

private:
    int FillPlayoutBuffer(uint8_t* buffer, int needed);
    int FillJitter(uint8_t* buffer, int needed);
    int StoreJitter(const PacketRecord& record);
    int FillPlain(uint8_t* buffer, int needed);
    int MapAndResample(int decoded, int16_t* destination, int destinationCapacity);
    void CopyExpanded(const uint8_t* src, int srcBytes, uint8_t* dst, int outChannels, int deviceChannels);
    bool RebuildQueue(int payloadType);
    void InitJitterBuffer();

    std::unique_ptr<EngineLock> formatLock_;
    std::unique_ptr<EngineLock> storeLock_;

    std::atomic<int> deviceRate_{0};
    std::atomic<int> outChannels_{0};
    int deviceChannels_ = 0;  // formatLock_
    int bytesPerFrame_ = 0;   // formatLock_

    std::vector<uint8_t> playoutBuffer_;  // device thread
    int writePos_ = 0;
    int readPos_ = 0;
    std::vector<uint8_t> outBlock_;  // device thread (resized under formatLock_)
    int requestedSamples_ = 0;
    int bytesToTake_ = 0;

    PacketQueue queue_;
    int queuePayloadType_ = -1;
    std::vector<uint64_t> queueStorage_;

    bool preBuffering_ = true;
    int threshold_ = 3;
    int minThreshold_ = 3;
    int maxThreshold_ = 200;
    int shrinkRun_ = 0;
    int underrunRun_ = 0;

    CodecDescriptor codecs_[kMaxCodecs];
    int codecCount_ = 0;
    int currentCodec_ = kMaxCodecs;

    std::atomic<int> minDelayMs_{100};
    std::atomic<int> maxDelayMs_{4000};
    std::atomic<int> codecMode_{0};

    std::atomic<uint64_t> playoutPositionMs_{0};
    PacketRecord lastPacket_;
    std::atomic<uint16_t> lastExtra_{0};
    std::vector<uint8_t> lastPayload_;

    std::vector<int16_t> decodeBuffer_;
    std::vector<int16_t> mappedBuffer_;
    int pendingSamples_ = 0;

    RateConverter converter_;
    AudioLevel outputMeter_;
    AudioLevel decodedMeter_;
    std::atomic<IDataSink*> sink_{nullptr};

    JitterBufferInstance* jitterBuffer_ = nullptr;
    static constexpr int kJitterPacketBytes = 2048;
    std::vector<uint8_t> jitterPacket_;  // storeLock_
    uint64_t jbBaseTimeMs_ = 0;          // storeLock_
    uint32_t jbBaseTimestamp_ = 0;       // storeLock_
    std::vector<uint64_t> jitterMemory_;
    std::vector<uint64_t> jitterPacketMemory_;

    int recentSeq_[128];
    std::atomic<bool> adaptive_{true};
};

}  // namespace simpleWren
