// The H.263 form of the small synchronous decoder (video_decoder2.h): the
// decoder comes from the outside codec module "pqm" (CPqmWrapper), which owns
// its picture memory, so every picture is copied, or scaled to square pixels,
// into a buffer of the caller's allocator. One coded unit a call.
//
// Threads: public operations of one object are serialised by its lock.
#pragma once

#include <cstdint>

#include "codec/util/decoder_api.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/media/video_decoder2.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

class CPqmWrapper;

class CVideoDecoder2_H263 : public IVideoDecoder2, public ns_util::rvcIEventCallBack, public CVideoProcess {
public:
    // The module's decoder kind for H.263.
    static constexpr int32_t kDecoderKind = 1;

    CVideoDecoder2_H263();
    ~CVideoDecoder2_H263() override;
    CVideoDecoder2_H263(const CVideoDecoder2_H263&) = delete;
    CVideoDecoder2_H263& operator=(const CVideoDecoder2_H263&) = delete;

    // `codecType` is not used: the module's decoder is always H.263.
    bool Init(int32_t codecType, IDecoderMessageSink* sink, IMemoryBufferAllocator* allocator) override;
    void Uninit() override;
    // Exactly one unit; the frame is format 1 (I420) in a buffer of its own.
    bool Decode(const CodedUnitList* units, IContainer** frame, bool* fatal, int32_t* width,
                int32_t* height) override;
    void SetHardwareDecode(bool) override {}
    bool QueryValue10(int32_t*) override { return false; }
    void SetParam9() override {}
    int32_t SetName(const char* text) override;

    int32_t OnEvent(int32_t type, void* data) override;

private:
    // Under the lock: the module's picture as a frame of our own memory.
    bool BuildFrame(const ns_util::rvcVppPicDesc& picture, const ns_util::rvcDecodedPictureInfo& info,
                    IContainer** frame, int32_t* width, int32_t* height);
    void UninitLocked();

    CCriticalSection lock_;
    ns_util::rvcIDecoder* decoder_ = nullptr;
    CPqmWrapper* binding_ = nullptr;
    IDecoderMessageSink* sink_ = nullptr;
    IMemoryBufferAllocator* allocator_ = nullptr;
};

}  // namespace Orrery
