// The H.264 CABAC context-initialisation pairs (m, n) of the 460 contexts the
// codec codes, per context set (cabac_init_idc 0..2, then I slices). The table
// is generated from the standard's values (scripts/gen_cabac_init.py).
#pragma once

#include "codec/avc/cabac_contexts.h"

namespace ns_avc {

extern const rvcCabacInitPairs kCabacInitPairs[kCabacSets];

}  // namespace ns_avc
