// The portrait stage of the eraser agent (kind 3) until the virtual portrait
// is built: no stage, so the agent's Reset with kind 3 fails.
#include "orrery/orrery/source/bgfx/bg_eraser_agent.h"

namespace Orrery {

ErrorCode MakePortraitEraserStage(const void*, IKplUnknown** out) {
    if (out != nullptr) *out = nullptr;
    return err::not_implemented;
}

}  // namespace Orrery
