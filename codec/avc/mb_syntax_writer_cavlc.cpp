/*
 * Picks the CAVLC writer: screen-content form only for scMode 1, null when allocation fails.
 */
#include <new>

#include "codec/avc/mb_syntax_writer.h"

namespace ns_avc {

rvcCAVLCEncMBSyntax* CreateCavlcEncMBSyntax(int32_t ownerId, int32_t scMode) {
    if (scMode == 1) return new (std::nothrow) rvcScCAVLCEncMBSyntax(ownerId);
    return new (std::nothrow) rvcCAVLCEncMBSyntax(ownerId);
}

}  // namespace ns_avc
