// Test sources for the playback facade: a fake payload-10 codec whose packets
// carry a 1 kHz 44.1 kHz stereo tone in 352-frame pieces, a data sink that
// inserts those packets as their time comes on the engine's clock and keeps
// every played block, and sox's view of recorded PCM.
#pragma once

#include "audio/simple_wren.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace simpleWren::test {

inline constexpr int kToneFrames = 352;
inline constexpr int kToneRate = 44100;

// The codec: a payload is the 32-bit index of the packet's first frame and
// a 16-bit amplitude.
CodecDescriptor ToneCodec(int payloadType = 10);
std::vector<uint8_t> TonePacket(uint32_t firstFrame, int16_t amplitude);

class ToneSink : public IDataSink {
public:
    // Packets are due every 352 frames from `startMs` of compat's clock.
    ToneSink(ISimpleWrenPlayback* playback, uint64_t startMs, int16_t amplitude, int payloadType = 10);
    int PullPackets() override;
    int ReleasePacket(void*) override { return 0; }
    int OnDeviceError(int code) override;
    int OnPlayoutPcm(int sampleRate, int channels, int bitsPerSample, const int16_t* pcm, int bytes) override;

    std::vector<int16_t> played();  // interleaved as reported
    int blocks() const { return blocks_.load(); }
    int rate() const { return rate_.load(); }
    int channels() const { return channels_.load(); }
    int deviceErrors() const { return errors_.load(); }
    void StopAfter(uint32_t packets) { limit_ = packets; }

private:
    ISimpleWrenPlayback* playback_;
    uint64_t startMs_;
    int16_t amplitude_;
    int payloadType_;
    uint32_t next_ = 0;
    std::atomic<uint32_t> limit_{0xFFFFFFFFu};
    std::mutex lock_;
    std::vector<int16_t> played_;
    std::atomic<int> blocks_{0}, rate_{0}, channels_{0}, errors_{0};
};

// sox's "stat" of the first channel of 16-bit PCM: rough frequency and
// maximum amplitude (0..1); false when sox is missing.
struct SoxStat {
    double frequency = 0;
    double maxAmplitude = 0;
    double rmsAmplitude = 0;
};
bool SoxStatOf(const std::vector<int16_t>& pcm, int rate, int channels, SoxStat* out);

// The longest run of all-zero frames, in frames, from `from` on.
size_t LongestSilentRun(const std::vector<int16_t>& pcm, int channels, size_t fromFrame);
// Where the longest run of all-zero frames ends.
size_t LastFrameOfLongestSilentRun(const std::vector<int16_t>& pcm, int channels);
// The first frame with a non-zero sample; pcm.size() / channels if none.
size_t FirstAudibleFrame(const std::vector<int16_t>& pcm, int channels);

}  // namespace simpleWren::test
