// libFuzzer target for the jitter buffer: one byte stream drives packet
// intake (JitterBuffer_InsertRtp) and playout (JitterBuffer_GetAudio) of one
// instance with speech, redundancy, comfort-noise and telephone-event codecs
// registered, and a decoder whose results the input chooses (negative counts,
// 8,641 samples). Built and run by scripts/fuzz; not part of ctest.
//
// Input: byte 0 picks the rate, byte 1 the playout mode and settings; then
// records [op, length (2 bytes), bytes]: even ops insert the bytes as an RTP
// packet, odd ops take (op >> 1) % 8 + 1 blocks.
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/jitter/comfort_noise.h"
#include "audio/jitter/jitter_buffer.h"

namespace {

// Drives one instance whose state and packet store live in two local vectors, sized by asking the
// jitter buffer first, so both outlast every call on it. Inserted packets and drawn blocks share
// one arrival counter that only playout advances, and the callbacks below turn payload bytes into
// decoder results. Besides crashes, the property tested is that a block never reports fewer than 0
// or more than 480 samples.
constexpr int kRates[] = {8000, 16000, 32000, 48000};

// The low three bits of the first payload byte choose the outcome, and that byte is also the high
// half of the first sample: 03 10 decodes normally and gives 0x0310. An odd trailing byte is
// dropped, so length 5 gives 2 samples.
int FuzzDecode(void*, const uint8_t* payload, int16_t length, int16_t* out, int16_t* speechType) {
    *speechType = 1;
    if (payload == nullptr || length <= 0) return 0;
    switch (payload[0] & 7) {
        case 0: return -1;
        // Claims 8641 samples without writing one to out, so the caller has to judge the count
        // before using the samples.
        case 1: return 8641;
        // Breaks instead of returning, so samples are still written, only with another speech
        // type.
        case 2: *speechType = 2; break;
        default: break;
    }
    const int n = std::min<int>(length / 2, 2880);
    for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>((payload[2 * i] << 8) | payload[2 * i + 1]);
    return n;
}

int FuzzConceal(void*, int16_t* out, int16_t) {
    std::memset(out, 0, 160 * sizeof(int16_t));
    return 160;
}

int FuzzReset(void*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace simpleWren;
    if (size < 2) return 0;
    const int rate = kRates[data[0] % 4];
    const int settings = data[1];
    data += 2;
    size -= 2;
    int memorySize = 0;
    JitterBuffer_GetMemorySize(&memorySize);
    // Rounds up to whole 64-bit words, which also gives 8-byte alignment: 13 bytes become 20 / 8 =
    // 2 words.
    std::vector<uint64_t> memory(static_cast<size_t>(memorySize + 7) / 8);
    JitterBufferInstance* jb = nullptr;
    if (JitterBuffer_AssignMemory(&jb, memory.data()) != 0) return 0;
    static constexpr int kIds[] = {1, 2, 6, 7, 8, 9, 32, 33, 34, 35, 36};
    int slots = 0, bytes = 0;
    JitterBuffer_GetPacketBufferSize(jb, kIds, 11, settings & 1 ? 4 : 0, &slots, &bytes);
    std::vector<uint64_t> packets(static_cast<size_t>(bytes + 7) / 8);
    JitterBuffer_AssignPacketBuffer(jb, slots, packets.data(), bytes);
    // Starts at 8000 whatever rate was picked; that rate enters through the speech codec below.
    // The settings bits do not overlap: 0xB6 gives 0 for bit 0, 1 here, playout mode 1, delay 100
    // and noise mode 5 % 3 = 2.
    JitterBuffer_Init(jb, 8000, (settings >> 1) & 1);
    JitterBuffer_SetPlayoutMode(jb, (settings >> 2) & 3, slots);
    JitterBuffer_SetMinimumDelay(jb, (settings >> 4) & 1 ? 100 : 0);
    JitterBuffer_SetBackgroundNoiseMode(jb, (settings >> 5) % 3);
    JitterBuffer_SetTelephoneEventPlayout(jb, 1);
    ComfortNoiseDecoder cng{};
    const int speechId = rate == 8000 ? 6 : rate == 16000 ? 7 : rate == 32000 ? 8 : 9;
    JbCodecDefinition defs[] = {
        {static_cast<int16_t>(speechId), 96, rate, &FuzzDecode, &FuzzDecode, &FuzzConceal, &FuzzReset, nullptr, nullptr,
         nullptr, nullptr, nullptr},
        {36, 113, 48000, &FuzzDecode, nullptr, nullptr, &FuzzReset, nullptr, nullptr, nullptr, nullptr, nullptr},
        {34, 112, 16000, &FuzzDecode, nullptr, &FuzzConceal, &FuzzReset, nullptr, nullptr, nullptr, nullptr, nullptr},
        {13, 13, 8000, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &cng},
        {13, 98, 16000, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &cng},
        {12, 101, 8000, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {11, 127, 8000, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto& def : defs) JitterBuffer_AddCodec(jb, &def);

    std::vector<int16_t> out(480);
    uint32_t arrival = 0;
    while (size >= 3) {
        const uint8_t op = data[0];
        size_t length = static_cast<size_t>((data[1] << 8) | data[2]);
        data += 3;
        size -= 3;
        // A length beyond the input is cut to what is left, so the last packet may be short.
        if (length > size) length = size;
        if ((op & 1) == 0) {
            JitterBuffer_InsertRtp(jb, data, static_cast<int>(length), arrival);
            data += length;
            size -= length;
        } else {
            // Playout records ignore their length and skip no bytes; the next record starts right
            // after these three. Op 0x0F takes 7 % 8 + 1 = 8 blocks.
            for (int b = 0; b < (op >> 1) % 8 + 1; ++b) {
                int count = 0;
                JitterBuffer_GetAudio(jb, out.data(), &count);
                if (count < 0 || count > 480) __builtin_trap();
                uint32_t ts = 0;
                JitterBuffer_GetPlayoutTimestamp(jb, &ts);
                // One block counts as 10 ms, 160 ticks at 16000, so packets inserted back to back
                // share an arrival time.
                arrival += static_cast<uint32_t>(rate / 100);
            }
        }
    }
    JbNetworkStatistics stats{};
    JitterBuffer_GetNetworkStatistics(jb, &stats);
    return 0;
}
