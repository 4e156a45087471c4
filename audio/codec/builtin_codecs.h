// The engine's two built-in decoders of jitter-buffer mode: SILK at 32 kHz as
// payload type 112 and Opus at 48 kHz as payload type 113, as codec records
// over their adapters. The playback object owns the adapters (BuiltInDecoders)
// and the records that point at them.
#pragma once

#include "audio/codec/opus_adapter.h"
#include "audio/codec/silk_adapter.h"
#include "audio/simple_wren.h"

#include <memory>

namespace simpleWren {

inline constexpr int kSilkPayloadType = 112;
inline constexpr int kOpusPayloadType = 113;

struct SilkDecoderFree {
    void operator()(SilkDecoderAdapter* a) const { SilkAdapter_FreeDecoder(a); }
};
struct OpusDecoderFree {
    void operator()(OpusDecoderAdapter* a) const { OpusAdapter_Free(a); }
};
using SilkDecoderOwner = std::unique_ptr<SilkDecoderAdapter, SilkDecoderFree>;
using OpusDecoderOwner = std::unique_ptr<OpusDecoderAdapter, OpusDecoderFree>;

// The record of each built-in over its adapter (null: a record without
// instance, which the table never decodes with).
CodecDescriptor SilkCodecRecord(SilkDecoderAdapter* adapter);
CodecDescriptor OpusCodecRecord(OpusDecoderAdapter* adapter);

// New adapters; null when an allocation fails.
SilkDecoderOwner CreateSilkDecoder();
OpusDecoderOwner CreateOpusDecoder();

}  // namespace simpleWren
