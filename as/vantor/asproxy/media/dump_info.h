// The dump face a media-graph object offers for diagnostics: one operation
// that hands an opaque argument to the object, which passes it on to the part
// that keeps the state worth dumping.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/orrery_base.h"

namespace Orrery {

// {A8F56F5B-2895-45C4-8313-0D40EC1FE7F8}
inline constexpr IID IID_IDumpInfo{0xA8F56F5B, 0x2895, 0x45C4, {0x83, 0x13, 0x0D, 0x40, 0xEC, 0x1F, 0xE7, 0xF8}};

class IDumpInfo : public IKplUnknown {
public:
    virtual void Dump(void* argument) = 0;

protected:
    ~IDumpInfo() = default;
};

}  // namespace Orrery
