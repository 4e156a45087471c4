// libFuzzer target for the SILK decoder and everything that reads SILK packets
// from the network: packet decoding with loss flags at any API rate, the
// redundancy search, the table-of-contents parse, the range decoder and the
// engine's adapter. Built and run by scripts/fuzz; not part of ctest.
//
// Input: byte 0 picks the API rate, then records of [flags, length, payload];
// flags bit 0 = lost, bits 1-2 = redundancy offset for the search. Every call
// must stay inside buffers of exactly API rate / 50 samples.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/codec/silk_adapter.h"
#include "audio/silk/silk_codec.h"
#include "audio/silk/silk_range_coder.h"

namespace {

constexpr int32_t kRates[] = {8000, 12000, 16000, 24000, 32000, 44100, 48000, 11025, 96000, 7999};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int32_t api = kRates[data[0] % (sizeof(kRates) / sizeof(kRates[0]))];
    ++data;
    --size;
    auto state = std::make_unique<SilkDecoderState>();
    SilkCodec_InitDecoder(state.get());
    SilkDecoderControl control{};
    control.apiSampleRate = api;
    const size_t frame = static_cast<size_t>(api / 50);
    simpleWren::SilkDecoderAdapter* adapter = nullptr;
    if (simpleWren::SilkAdapter_CreateDecoder(&adapter) != 0) return 0;
    simpleWren::SilkAdapter_InitDecoder16000(adapter);

    while (size >= 3) {
        const uint8_t flags = data[0];
        size_t length = (static_cast<size_t>(data[1]) << 8 | data[2]) % 1100;
        data += 3;
        size -= 3;
        if (length > size) length = size;
        // An exact-size copy, so that any read past the payload is caught.
        std::vector<uint8_t> payload(data, data + length);
        data += length;
        size -= length;
        const int lost = flags & 1;

        do {
            auto out = std::make_unique<int16_t[]>(frame);
            int16_t count = 0;
            SilkCodec_Decode(state.get(), &control, lost, payload.data(), static_cast<int32_t>(length), out.get(), &count);
            if (count < 0 || static_cast<size_t>(count) > frame) abort();
        } while (!lost && control.moreFrames == 1);

        uint8_t lbrr[1024];
        int16_t lbrrLength = 0;
        SilkCodec_SearchForLbrr(payload.data(), static_cast<int32_t>(length), (flags >> 1) & 3, lbrr, &lbrrLength);
        if (lbrrLength < 0 || lbrrLength > static_cast<int16_t>(length)) abort();
        SilkTocInfo toc;
        SilkCodec_GetTocInfo(payload.data(), static_cast<int32_t>(length), &toc);
        if (toc.framesInPacket < 0 || toc.framesInPacket > 5) abort();

        SilkRangeCoderState rc;
        SilkRangeDecoder_Init(&rc, payload.data(), static_cast<int32_t>(length));
        const uint16_t cdf[6] = {0, 100, 20000, 20001, 60000, 65535};
        for (int i = 0; i < 64; ++i) {
            if (SilkRangeDecoder_DecodeSymbol(&rc, cdf, i % 5) > 4) abort();
        }
        SilkRangeDecoder_CheckAfterDecoding(&rc);

        std::vector<int16_t> pcm(5 * 640);
        int16_t type = 0;
        const int n = simpleWren::SilkAdapter_DecodeWithType(adapter, payload.data(), static_cast<int16_t>(length),
                                                             pcm.data(), &type);
        if (n > 5 * 640) abort();
    }
    simpleWren::SilkAdapter_FreeDecoder(adapter);
    return 0;
}
