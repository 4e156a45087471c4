// Slot 54 until its element is built: the factory answers "not implemented".
#include "orrery/orrery/source/bgfx/background_slots.h"

namespace Orrery {

ErrorCode MakeVirtualASBackgroundHandler(const CreateArgs&, const IID&, void** out) {
    if (out != nullptr) *out = nullptr;
    return err::not_implemented;
}

}  // namespace Orrery
