/*
 * Fills the codec records through which SILK and Opus are called by function pointer, and creates
 * the adapters behind owning pointers. A record only borrows its adapter, so the owner must
 * outlive the records that point at it.
 */
#include "audio/codec/builtin_codecs.h"

namespace simpleWren {

CodecDescriptor SilkCodecRecord(SilkDecoderAdapter* adapter) {
    CodecDescriptor c;
    c.decode = &SilkAdapter_Decode;  // the speech type is not asked for
    c.decodeWithType = &SilkAdapter_DecodeWithType;
    c.conceal = &SilkAdapter_Conceal;
    c.init = &SilkAdapter_InitDecoder32000;
    c.queryFormat = &SilkAdapter_QueryFormat;
    c.instance = adapter;
    c.sampleRate = 32000;
    c.channels = 1;
    c.payloadType = kSilkPayloadType;
    return c;
}

CodecDescriptor OpusCodecRecord(OpusDecoderAdapter* adapter) {
    CodecDescriptor c;
    c.decode = &OpusAdapter_Decode;  // the packet itself, never its in-band FEC
    c.decodeWithType = &OpusAdapter_DecodeLeft;
    c.conceal = &OpusAdapter_ConcealLeft;
    c.init = &OpusAdapter_InitMono;
    c.queryFormat = &OpusAdapter_QueryFormat;
    c.instance = adapter;
    c.sampleRate = 48000;
    c.channels = 1;
    c.payloadType = kOpusPayloadType;
    return c;
}

SilkDecoderOwner CreateSilkDecoder() {
    SilkDecoderAdapter* adapter = nullptr;
    // Creation only zeroes the SILK state; the record's init must run before the first decode to
    // set the 32 kHz rate. OpusAdapter_Create, by contrast, already initialises its decoder.
    if (SilkAdapter_CreateDecoder(&adapter) != 0) return nullptr;
    return SilkDecoderOwner(adapter);
}

OpusDecoderOwner CreateOpusDecoder() {
    OpusDecoderAdapter* adapter = nullptr;
    if (OpusAdapter_Create(&adapter) != 0) return nullptr;
    return OpusDecoderOwner(adapter);
}

}  // namespace simpleWren
