// What the screen-share decoders share: the picture memory they lend the
// codec, the reference list of the desktop-share stream, the decoder input of
// one frame, the frame container built around a decoded picture, and the
// codec's text events turned into dump names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

#include "as/vantor/asproxy/media/share_frame_record.h"
#include "as/vantor/asproxy/media/side_record.h"
#include "codec/util/buffer_pool.h"
#include "codec/util/decoder_api.h"
#include "compat/kernel/thread_annotations.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"

namespace Orrery {

// Attribute keys of a decoded screen-share frame that the media graph core
// does not name itself.
namespace key {
// 64-bit: the codec's pointer for the current picture (decoder parameter 16).
inline constexpr IID as_codec_picture{0xC189D2B3, 0x1974, 0x490A, {0x81, 0xD4, 0x02, 0x32, 0x34, 0xCD, 0x8E, 0xC6}};
// 32-bit: macroblocks of the visible picture.
inline constexpr IID as_macroblocks{0xEDDADEC8, 0x3600, 0x4BF2, {0x8B, 0x91, 0x56, 0x74, 0xF8, 0xD8, 0xA0, 0xE5}};
// byte 1: decoded by a share decoder.
inline constexpr IID as_decoded{0x3906F298, 0xFF54, 0x403B, {0x96, 0x34, 0x09, 0xB5, 0xC3, 0x15, 0x00, 0x51}};
// 32-bit: the mix word of the picture-ROI record (application-share stream).
inline constexpr IID as_mix_word{0x8A088A81, 0x2282, 0x4207, {0x8F, 0x16, 0xB8, 0x2A, 0x8D, 0x8C, 0xFA, 0x8F}};
}  // namespace key

// Decoder parameters and controls the share decoders use.
namespace sharedec {
inline constexpr int32_t kProfileMovieDesktop = 2;
inline constexpr int32_t kProfileMovieMobile = 3;
inline constexpr int32_t kProfileScreenDesktop = 4;
inline constexpr int32_t kProfileScreenMobile = 5;
inline constexpr int32_t kWorkModeDecode = 0;        // hardware pool probed
inline constexpr int32_t kWorkModeDecodeNoPool = 1;  // hardware pool untouched
inline constexpr int32_t kWorkModeParse = 2;
inline constexpr int32_t kParamSettings = 7;
inline constexpr int32_t kParamPictureMemory = 10;
inline constexpr int32_t kParamName = 15;
inline constexpr int32_t kParamCodecPicture = 16;
inline constexpr int32_t kParamLoadLevel = 18;
inline constexpr int32_t kControlUnitBits = 0x70000017;
// Results at or below this start waiting for a key frame.
inline constexpr int32_t kSevereDecodeError = -512;
inline constexpr int32_t kMissingReference = -128;
// Error code the picture-memory callback answers on failure.
inline constexpr int32_t kAllocFailed = -16;
// Entries a reference list keeps (older ones are forgotten; a frame that
// refers further back is not decodable). Below 2^15 so that 16-bit frame
// numbers never meet an entry of the previous lap.
inline constexpr size_t kReferenceListLimit = 1024;
}  // namespace sharedec

// Picture memory lent to the codec: pool buffers, each entered in a map from
// its data pointer with a use count. The codec may call from any thread, so
// the map has a lock of its own.
class SharePictureMemory {
public:
    SharePictureMemory() = default;
    ~SharePictureMemory();
    SharePictureMemory(const SharePictureMemory&) = delete;
    SharePictureMemory& operator=(const SharePictureMemory&) = delete;

    // Creates the pool allocator (tag, 32-byte alignment). False on failure.
    bool Create(const char* tag);
    // Releases every buffer still lent and the allocator.
    void Destroy();
    bool HasAllocator() const { return Allocator() != nullptr; }
    IMemoryBufferAllocator* Allocator() const {
        CAutoLock hold(lock_);
        return allocator_;
    }

    // The codec callbacks: 0, or kAllocFailed.
    ns_util::rvcResult Alloc(void** data, int32_t* flag, int32_t size);
    ns_util::rvcResult AddRef(void* data);
    ns_util::rvcResult Release(void* data);

    // For a picture the codec hands out: one reference of its buffer for the
    // caller (in *out) and one codec use dropped. False, nothing changed,
    // when the pointer is not lent.
    bool TakeOutput(const void* data, IMemoryBuffer** out);

    size_t LentCount();

private:
    struct Lent {
        IMemoryBuffer* buffer = nullptr;
        uint32_t uses = 0;
    };
    mutable CCriticalSection lock_;
    std::map<const void*, Lent> lent_ VANTOR_GUARDED_BY(lock_);
    IMemoryBufferAllocator* allocator_ VANTOR_GUARDED_BY(lock_) = nullptr;
};

// The desktop-share stream's reference list: which frames decoded, newest
// first. Owner: the decoder, under its lock.
class ShareReferenceList {
public:
    // Decides whether the frame's reference is available and records the
    // decision as the frame's decodable flag.
    bool Check(const ShareFrameRecord& frame);
    // True for a self-contained key frame, an empty list, or a frame number
    // the list does not hold.
    bool IsNew(const ShareFrameRecord& frame) const;
    bool HasGoodFrame(uint16_t* last_good) const;
    // The two halves of Check: the decision alone, and recording a frame
    // with its decodable flag (the parse-only twin records what parsing
    // showed instead of the decision).
    bool Decide(const ShareFrameRecord& frame) const;
    void Record(const ShareFrameRecord& frame, bool decodable);
    void Clear();
    size_t Size() const { return entries_.size(); }

private:
    struct Entry {
        uint16_t number;
        bool decodable;
    };
    std::deque<Entry> entries_;
    bool has_good_ = false;
    uint16_t last_good_ = 0;
};

// Entry `number` compared with `reference` as a signed 16-bit distance.
inline int16_t FrameDistance(uint16_t number, uint16_t reference) {
    return static_cast<int16_t>(static_cast<uint16_t>(number - reference));
}

// The codec input of one frame: the unit side record, the unit and the input
// that points to it. The object must stay where it is while the codec runs.
struct ShareDecodeInput {
    ns_util::rvcDecodeSideInput side;
    ns_util::rvcAccessUnit unit{};
    ns_util::rvcDecodeInput input;

    void Fill(const ShareFrameRecord& frame, uint8_t layer_in_side);
};

// A zeroed output descriptor asking for I420 with the side block attached.
void PrepareShareOutput(ns_util::rvcVppPicDesc* picture, ns_util::rvcDecodedSideInfo* side);

// The picture type the side block reports: 0 non-key, 1 key, -1 neither.
int32_t SideKeyFlag(const ns_util::rvcDecodedSideInfo& side);

// Builds the frame container of a decoded picture (one reference for the
// caller in *out). `counter` is the output counter after its increment.
bool BuildShareFrame(const ns_util::rvcVppPicDesc& picture, const ns_util::rvcDecodedSideInfo& side,
                     IMemoryBuffer* buffer, int32_t counter, int32_t key_flag, uint64_t codec_picture,
                     IContainer** out);

// The dump name of a codec text event: "<text>_<frame number>" in at most
// 1023 characters; answers the length including the terminating zero, 0 when
// the event is not a text.
uint32_t FormatDecoderEventName(int32_t type, const void* data, uint16_t frame_number, char (&out)[1024]);

}  // namespace Orrery
