// Wiring of graph elements by any of their interfaces: the pins are found by
// QueryInterface, so callers never handle pins themselves. Each operation
// answers true for success (or yes). The helper has no state and no lock;
// callers serialise their own multi-step edits.
#pragma once

#include "orrery/orrery/source/core/capability_sizing.h"
#include "orrery/orrery/source/core/encode_types.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"

namespace Orrery {

inline constexpr IID IID_IExtOutput{0xB4F8F216, 0xEA46, 0x4895, {0x96, 0x50, 0xEE, 0x7F, 0x00, 0x53, 0xC9, 0x7C}};
inline constexpr IID IID_IExtInput{0x275E8E0D, 0xBF63, 0x4D17, {0xBE, 0xE2, 0x03, 0x33, 0x94, 0xCD, 0x7F, 0x7D}};

// The plain pair: an input and an output with the output slots of the pins.
class IExtInput : public IKplUnknown {
protected:
    ~IExtInput() = default;
};
using IExtOutput = IOutputOf<IExtInput>;

struct ExtPins {
    using Input = IExtInput;
    static constexpr const IID& output = IID_IExtOutput;
    static constexpr const IID& input = IID_IExtInput;
};

// Whether two pointers name one object (their IKplUnknown answers are equal).
bool IsSameObject(IKplUnknown* a, IKplUnknown* b);

// The operations of one media kind (VideoPins, ASPins, AudioPins).
template <class Kind>
struct Wiring {
    static bool Connect(IKplUnknown* source, IKplUnknown* destination);
    static bool DisconnectAll(IKplUnknown* source);
    static bool Disconnect(IKplUnknown* source, IKplUnknown* destination);
    static bool IsConnected(IKplUnknown* source, IKplUnknown* destination);
    static bool IsOutputFree(IKplUnknown* source);
    // source → x becomes source → element → x.
    static bool InsertAfter(IKplUnknown* source, IKplUnknown* element);
    // Takes the element out of the chain that starts at head, joining its
    // neighbours. A chain that loops back on itself answers not found.
    static bool RemoveFromChain(IKplUnknown* head, IKplUnknown* element);
    static bool RemoveAfter(IKplUnknown* source);
    // The element after source (referenced); false when there is none.
    static bool GetDownstream(IKplUnknown* source, IKplUnknown** out);
};

extern template struct Wiring<VideoPins>;
extern template struct Wiring<ASPins>;
extern template struct Wiring<AudioPins>;

// The plain pair: output only, no fan-out.
struct ExtWiring {
    static bool Connect(IKplUnknown* source, IKplUnknown* destination);
    static bool DisconnectAll(IKplUnknown* source);
    static bool Disconnect(IKplUnknown* source, IKplUnknown* destination);
    static bool IsConnected(IKplUnknown* source, IKplUnknown* destination);
    static bool IsOutputFree(IKplUnknown* source);
};

// AS edits that also work on a fan-out source.
bool InsertASBetween(IKplUnknown* source, IKplUnknown* next, IKplUnknown* element);
bool RemoveASBetween(IKplUnknown* source, IKplUnknown* next, IKplUnknown* element);

// The answer of the wiring slots: 0 for true, 0x80000001 for false.
constexpr ErrorCode WiringResult(bool ok) { return ok ? err::ok : err::failed; }

}  // namespace Orrery

namespace Orrery {

// The helper half of the entry object: first the encode-control operations
// (level tables and configurations, stream_levels.h), then the wiring
// operations of each media kind on elements given by any of their
// interfaces; 0 for success or yes, 0x80000001 for failure or no.
class GHelper {
public:
    virtual ErrorCode BuildLevelTable(const EncodeAnchor* anchors, uint8_t anchor_count, uint8_t variant,
                                      uint8_t fixedStep, int32_t* anchorLevel, EncodeLevel* outLevels,
                                      uint32_t* out_count) = 0;
    virtual ErrorCode MakeEncodeConfig(uint32_t scenario, uint8_t is_content, uint8_t peer_limited,
                                       uint64_t options, EncodeConfig* out) = 0;
    // Encode sizes from H.264 capabilities (capability_sizing.h); always 0.
    virtual int32_t GetCameraCapabilitySummary(const CapabilityBlock* block, const SizeEntry* list, uint32_t count,
                                               uint32_t ignored, uint32_t options, uint8_t allow_1080p,
                                               CapabilitySummary* out) = 0;
    virtual int32_t GetShareCapabilitySummary(const CapabilityBlock* block, const SizeEntry* list, uint32_t count,
                                              uint8_t five_fps, uint32_t ignored, uint8_t thirty_fps,
                                              uint32_t options, CapabilitySummary* out) = 0;
    virtual int32_t GetCameraEncodeSize(const CapabilityBlock* block, const SizeEntry* list, uint32_t count,
                                        uint32_t ignored, uint32_t options, uint8_t allow_1080p, uint32_t ignored2,
                                        uint32_t ignored3, int32_t* out_w, int32_t* out_h, int32_t* out_clamped_w,
                                        int32_t* out_clamped_h) = 0;
    virtual int32_t GetShareEncodeSize(const CapabilityBlock* block, const SizeEntry* list, uint32_t count,
                                       uint8_t five_fps, uint32_t options, uint32_t ignored, uint8_t limit_to_capture,
                                       uint8_t thirty_fps, int32_t capture_w, int32_t capture_h, int32_t* out_w,
                                       int32_t* out_h, int32_t* out_clamped_w, int32_t* out_clamped_h) = 0;
    virtual ErrorCode ConnectVideo(IKplUnknown* source, IKplUnknown* destination) = 0;
    virtual ErrorCode DisconnectAllVideo(IKplUnknown* source) = 0;
    virtual ErrorCode DisconnectVideo(IKplUnknown* source, IKplUnknown* destination) = 0;
    virtual ErrorCode IsVideoConnected(IKplUnknown* source, IKplUnknown* destination) = 0;
    virtual ErrorCode IsVideoOutputFree(IKplUnknown* source) = 0;
    virtual ErrorCode InsertVideoAfter(IKplUnknown* source, IKplUnknown* element) = 0;
    virtual ErrorCode RemoveVideoFromChain(IKplUnknown* head, IKplUnknown* element) = 0;
    virtual ErrorCode RemoveVideoAfter(IKplUnknown* source) = 0;
    virtual ErrorCode GetVideoDownstream(IKplUnknown* source, IKplUnknown** out) = 0;
    virtual ErrorCode ConnectExt(IKplUnknown* source, IKplUnknown* destination) = 0;
    virtual ErrorCode DisconnectAllExt(IKplUnknown* source) = 0;
    virtual ErrorCode DisconnectExt(IKplUnknown* source, IKplUnknown* destination) = 0;
    virtual ErrorCode IsExtConnected(IKplUnknown* source, IKplUnknown* destination) = 0;
    virtual ErrorCode IsExtOutputFree(IKplUnknown* source) = 0;
    virtual ErrorCode ConnectAS(IKplUnknown* source, IKplUnknown* destination) = 0;
    virtual ErrorCode DisconnectAllAS(IKplUnknown* source) = 0;
    virtual ErrorCode DisconnectAS(IKplUnknown* source, IKplUnknown* destination) = 0;
    virtual ErrorCode IsASConnected(IKplUnknown* source, IKplUnknown* destination) = 0;
    virtual ErrorCode IsASOutputFree(IKplUnknown* source) = 0;
    virtual ErrorCode InsertASAfter(IKplUnknown* source, IKplUnknown* element) = 0;
    virtual ErrorCode RemoveASFromChain(IKplUnknown* head, IKplUnknown* element) = 0;
    virtual ErrorCode RemoveASAfter(IKplUnknown* source) = 0;
    virtual ErrorCode GetASDownstream(IKplUnknown* source, IKplUnknown** out) = 0;
    virtual ErrorCode ConnectAudio(IKplUnknown* source, IKplUnknown* destination) = 0;
    virtual ErrorCode DisconnectAllAudio(IKplUnknown* source) = 0;
    virtual ErrorCode DisconnectAudio(IKplUnknown* source, IKplUnknown* destination) = 0;
    virtual ErrorCode IsAudioConnected(IKplUnknown* source, IKplUnknown* destination) = 0;
    virtual ErrorCode IsAudioOutputFree(IKplUnknown* source) = 0;
    virtual ErrorCode InsertAudioAfter(IKplUnknown* source, IKplUnknown* element) = 0;
    virtual ErrorCode RemoveAudioFromChain(IKplUnknown* head, IKplUnknown* element) = 0;
    virtual ErrorCode RemoveAudioAfter(IKplUnknown* source) = 0;
    virtual ErrorCode GetAudioDownstream(IKplUnknown* source, IKplUnknown** out) = 0;

protected:
    ~GHelper() = default;
};

// The helper over the wiring functions above.
GHelper& WiringHelper();

}  // namespace Orrery
