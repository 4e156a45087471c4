// An audio engine that records what the audio sink gives it: the codec it
// registers, the packets it inserts and its calls. The test plays it by
// hand: PullPackets, then the codec's decode on each stored record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/simple_wren.h"

namespace liveplay_test {

class recording_engine final : public simpleWren::ISimpleWrenPlayback {
public:
    struct inserted {
        uint16_t seq;
        int32_t time;
        std::vector<uint8_t> record;
    };

    int Init(simpleWren::IDataSink* sink, bool dummy, bool) override {
        this->sink = sink;
        dummy_device = dummy;
        calls.push_back("init");
        return 0;
    }
    int Terminate() override { calls.push_back("terminate"); return 0; }
    int InsertPacket(uint16_t seq, int32_t time, int pt, const uint8_t* data, uint32_t length, uint16_t) override;
    int InsertPacketEx(uint16_t, uint64_t, int, const uint8_t*, uint32_t, uint16_t) override { return -1; }
    int GetPlayoutPosition32(int32_t* out) override {
        *out = position;
        return 0;
    }
    int GetPlayoutPosition(uint64_t* out) override {
        *out = uint64_t(position);
        return 0;
    }
    int GetOutputLevel(int32_t* out) override {
        *out = 0;
        return 0;
    }
    int RegisterCodec(const simpleWren::CodecDescriptor* c) override {
        codec = *c;
        return 0;
    }
    int RemoveCodec(const simpleWren::CodecDescriptor*) override { return 0; }
    int SetOutputDevice(int index) override {
        calls.push_back("device " + std::to_string(index));
        return 0;
    }
    int StartPlaying() override { calls.push_back("start"); return 0; }
    int StopPlaying() override { calls.push_back("stop"); return 0; }
    int SetCodecFormat(int pt, int rate, int channels) override {
        calls.push_back("format " + std::to_string(pt) + " " + std::to_string(rate) + " " + std::to_string(channels));
        return 0;
    }
    int ResetBuffer(bool) override {
        calls.push_back("reset");
        return 0;
    }
    int SetVolume(uint32_t v) override {
        calls.push_back("volume " + std::to_string(v));
        return 0;
    }
    int GetVolume(uint32_t* out) override {
        *out = 0;
        return 0;
    }
    int ConvertSamples(const void*, int, int16_t*, int, int, int) override { return -1; }
    int SetLastSequenceNumber(uint16_t seq) override {
        calls.push_back("sequence " + std::to_string(seq));
        return 0;
    }
    int PacketTimeToMs(uint64_t, int, int, uint64_t*) override { return -1; }
    int SetDelayBounds(int lo, int hi) override {
        calls.push_back("bounds " + std::to_string(lo) + " " + std::to_string(hi));
        return 0;
    }
    int SetCodecMode(int) override { return 0; }

    // Pulls until the sink has nothing more; then decodes every stored record
    // (as the engine would), appending the PCM.
    void play(std::vector<int16_t>* pcm);

    simpleWren::IDataSink* sink = nullptr;
    bool dummy_device = false;
    simpleWren::CodecDescriptor codec;
    std::vector<inserted> packets;
    std::vector<std::string> calls;
    int32_t position = -1;
    int refuse_sequence = -1;  // InsertPacket answers -3 for it
};

// Installs the recording engine as the audio sink's engine for the scope;
// `last()` is the engine the sink made most recently.
class use_recording_engine {
public:
    use_recording_engine();
    ~use_recording_engine();
    static recording_engine* last();
};

}  // namespace liveplay_test
