// The seam between the screen-share receive channel and the decoder it
// embeds: the channel hands each assembled frame to the decoder as a
// ShareFrameRecord, first to ask whether the frame's reference is available
// (CheckReference, on the owner's task worker), then to decode it (Decode,
// on the channel's video thread). The share decoder implements
// IDSFrameDecoder; the channel makes its decoder through the factory
// installed with SetDSFrameDecoderFactory (none installed: creating a
// channel fails with 0x80000001). The record's reference flag is the
// frame's stream flag, its key-frame flag the refresh flag and its reference
// number the reference frame number of the frame-information element.
//
// Contract for an implementation:
// - Init(mobile, sink) makes the decoder usable (true on success); the
//   channel passes its decoder parameter as `mobile` and its own sink, which
//   forwards OnDecoderEvent to the channel's observer. Uninit returns it to
//   empty; the channel calls it once before destroying the decoder.
// - CheckReference records the frame in the reference list and answers
//   whether it can be decoded. A frame without data (length 0, a lost frame)
//   is never decodable.
// - Decode answers true with a new frame container (one reference for the
//   caller) when a picture came out; `key_frame_needed` is set when the
//   decoder now waits for a key frame and the sender should be asked for one.
//   `width`/`height` receive the picture's crop size (informative).
// - GetReferenceState answers the has-good-frame flag and the last good
//   frame number; GetDecodeState the decoding flag with the last frame's
//   layer and number.
// - Every operation may be called from the task worker and the video thread
//   at once: an implementation guards its state with a lock of its own.
#pragma once

#include <cstdint>
#include <memory>

#include "as/vantor/asproxy/media/share_frame_record.h"
#include "orrery/orrery/source/core/container.h"

namespace Orrery {

// What a decoder reports to its owner (the receive channel, which forwards
// it to its observer); CDSDecoder::IDSDecoderSink.
class IDSDecoderSink {
public:
    // `length` counts the terminating zero.
    virtual void OnDecoderEvent(const char* text, uint32_t length) = 0;

protected:
    ~IDSDecoderSink() = default;
};

class IDSFrameDecoder {
public:
    virtual ~IDSFrameDecoder() = default;
    virtual bool Init(int32_t mobile, IDSDecoderSink* sink) = 0;
    virtual void Uninit() = 0;
    virtual bool Decode(const ShareFrameRecord& frame, IContainer** out, bool* key_frame_needed, uint32_t* width,
                        uint32_t* height) = 0;
    virtual bool CheckReference(const ShareFrameRecord& frame) = 0;
    virtual bool GetReferenceState(uint16_t* last_good_number) = 0;
    virtual bool GetDecodeState(uint8_t* layer, uint16_t* number) = 0;
    // The channel's dump operation lands here with category 15.
    virtual void Dump(uint32_t /*category*/, void* /*argument*/) {}
};

using DSFrameDecoderFactory = std::unique_ptr<IDSFrameDecoder> (*)();
// Installs the decoder every new receive channel embeds (any thread). The
// data channel's InstallDSRecvChannel installs the desktop-share decoder
// (CDSDecoder behind this seam) when nothing was installed before; tests
// install their own first.
void SetDSFrameDecoderFactory(DSFrameDecoderFactory factory);
DSFrameDecoderFactory GetDSFrameDecoderFactory();
// CDSDecoder behind the seam (ds_decoder_seam.cpp).
std::unique_ptr<IDSFrameDecoder> MakeDSDecoderSeam();

}  // namespace Orrery
