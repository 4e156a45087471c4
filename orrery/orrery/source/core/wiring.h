// Wiring of graph elements by any of their interfaces: the pins are found by
// QueryInterface, so callers never handle pins themselves. Each operation
// answers true for success (or yes). The helper has no state and no lock;
// callers serialise their own multi-step edits.
#pragma once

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
