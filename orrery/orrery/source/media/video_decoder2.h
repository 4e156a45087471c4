// A small synchronous decoder: the coded units of one picture in, an unlocked
// I420 frame container out, with pixel-aspect correction so that delivered
// pictures always have square pixels. The common case (square pixels) is
// zero-copy: the frame wraps the memory the codec decoded into, taken from the
// caller's allocator and counted per buffer so the codec can keep reference
// pictures while frames are out.
//
// Threads: public operations of one object are serialised by its lock; the
// codec's buffer callbacks run inside Decode or Uninit, which hold it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "codec/util/decoder_api.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/quality_stats.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

class CRvcWrapper;

// One coded unit: only the bytes and their length are read.
struct CodedUnit {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};
using CodedUnitList = std::vector<CodedUnit>;

// Receives the codec's text messages.
class IDecoderMessageSink {
public:
    virtual void OnMessage(const char* text, int32_t length) = 0;

protected:
    ~IDecoderMessageSink() = default;
};

// The square-pixel size of a region of rw x rh samples whose pixels have the
// aspect num:den (a zero term: square). False when the pixels are square (the
// picture stays as it is); otherwise one side is kept (rounded down to even)
// and the other enlarged to match: *tw x *th, either of which may come out 0
// for degenerate input.
bool SquarePixelTarget(uint32_t rw, uint32_t rh, uint32_t sar_num, uint32_t sar_den, uint32_t* tw, uint32_t* th);

// The output descriptor before a codec call: I420, no planes, its extension
// pointing at `info` (cleared).
void ClearDecodedPicture(ns_util::rvcVppPicDesc* picture, ns_util::rvcDecodedPictureInfo* info);

// The codec's event callback, shared by the decoders: type 1 carries a text
// message of 64 bytes followed by its 32-bit length, handed to the sink.
void ForwardDecoderMessage(IDecoderMessageSink* sink, int32_t type, const void* data);

// Not reference counted: the owner deletes it.
class IVideoDecoder2 {
public:
    virtual ~IVideoDecoder2() = default;
    virtual bool Init(int32_t codecType, IDecoderMessageSink* sink, IMemoryBufferAllocator* allocator) = 0;
    virtual void Uninit() = 0;
    virtual bool Decode(const CodedUnitList* units, IContainer** frame, bool* fatal, int32_t* width,
                        int32_t* height) = 0;
    virtual void SetHardwareDecode(bool on) = 0;
    // Codec query 10 (the picture-memory figures of the last unit): its first
    // 32 bits into *out.
    virtual bool QueryValue10(int32_t* out) = 0;
    // Codec decode parameter 9 set to 1 (reset and wait for the next IDR).
    virtual void SetParam9() = 0;
    virtual int32_t SetName(const char* text) = 0;
};

class CVideoDecoder2 : public IVideoDecoder2,
                       public ns_util::rvcIBufferCallBack,
                       public ns_util::rvcIEventCallBack,
                       public CVideoProcess,
                       public ISequenceHeaderParser {
public:
    // Codec errors at or below this are fatal: the caller rebuilds the decoder.
    static constexpr int32_t kFatalCodecError = -512;

    explicit CVideoDecoder2(bool per_unit);
    ~CVideoDecoder2() override;
    CVideoDecoder2(const CVideoDecoder2&) = delete;
    CVideoDecoder2& operator=(const CVideoDecoder2&) = delete;

    bool Init(int32_t codecType, IDecoderMessageSink* sink, IMemoryBufferAllocator* allocator) override;
    void Uninit() override;
    bool Decode(const CodedUnitList* units, IContainer** frame, bool* fatal, int32_t* width,
                int32_t* height) override;
    void SetHardwareDecode(bool on) override;
    bool QueryValue10(int32_t* out) override;
    void SetParam9() override;
    int32_t SetName(const char* text) override;

    // Codec control: answers through `out` a pointer to three 32-bit values
    // (width, height, a third). True when the codec returned 0.
    bool ParseSequenceHeader(const uint8_t* data, int32_t length, void* out);
    // The same for the stream probes: the three values copied into `out`.
    bool ParseSequenceHeader(const uint8_t* data, uint32_t length, uint32_t out[3]) override;

    // Codec callbacks.
    ns_util::rvcResult Alloc(void** data, int32_t* flags, int32_t size, int32_t alignment) override;
    ns_util::rvcResult AddRef(void* data) override;
    ns_util::rvcResult Release(void* data) override;
    int32_t OnEvent(int32_t type, void* data) override;

    // Buffers the codec holds (for tests).
    size_t HeldBufferCount() const { return buffers_.size(); }

private:
    struct Held {
        IMemoryBuffer* buffer = nullptr;
        uint32_t count = 0;
    };
    // Under the lock: the decoded picture as a frame, or false.
    bool BuildFrame(const ns_util::rvcVppPicDesc& picture, const ns_util::rvcDecodedPictureInfo& info,
                    IContainer** frame, int32_t* width, int32_t* height);
    bool CorrectAspect(IMemoryBuffer* buffer, uint32_t width, uint32_t height, const OrreryRect& region,
                       uint32_t sar_num, uint32_t sar_den, IMemoryBuffer** out_buffer, OrrerySize* out_size,
                       OrreryRect* out_region);
    void UninitLocked();

    const bool per_unit_;
    CCriticalSection lock_;
    ns_util::rvcIDecoder* decoder_ = nullptr;
    CRvcWrapper* binding_ = nullptr;
    IDecoderMessageSink* sink_ = nullptr;
    std::map<void*, Held> buffers_;
    IMemoryBufferAllocator* allocator_ = nullptr;
    std::unique_ptr<ns_util::rvcNalEntry[]> entries_;
    uint32_t entry_capacity_ = 0;
};

}  // namespace Orrery
