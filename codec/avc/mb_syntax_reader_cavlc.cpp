/*
 * Reads the CAVLC elements that take more than a single bit-reader call, hands residual blocks to
 * the shared residual functions, and creates the plain or screen-content reader.
 */
#include <new>

#include "codec/avc/cavlc_residual.h"
#include "codec/avc/mb_syntax_reader.h"

namespace ns_avc {

uint32_t rvcCAVLCDecMBSyntax::ReadMvd(int32_t, int32_t out[2]) {
    // mvd_l0 spans -32768..32767: -32768 needs a code with 16 leading zeros.
    for (int i = 0; i < 2; ++i) {
        out[i] = reader_->ReadSeLong();
        // An out-of-range component becomes 0 and latches the error, but the loop still reads the
        // other component.
        if (out[i] < -32768 || out[i] > 32767) {
            reader_->LatchSyntaxError();
            out[i] = 0;
        }
    }
    return 0;
}

uint32_t rvcCAVLCDecMBSyntax::ReadSubMbTypes(uint32_t out[4]) {
    for (int i = 0; i < 4; ++i) out[i] = reader_->ReadUe();
    return 0;
}

ns_util::rvcResult rvcCAVLCDecMBSyntax::ReadCavlcBlock(rvcCoeffBlock* block, int32_t nC, int32_t maxNumCoeff) {
    return rvcReadCavlcBlock(reader_, block, nC, maxNumCoeff);
}

ns_util::rvcResult rvcCAVLCDecMBSyntax::ReadCavlcChromaDcBlock(rvcCoeffBlock* block) {
    return rvcReadCavlcChromaDcBlock(reader_, block);
}

// Reports the end once nothing but the trailing bits is left. With three bits left, 100 shifts to
// 0x80 and returns 1, while 101 gives 0xA0 and returns 0.
uint32_t rvcCAVLCDecMBSyntax::ReadEndOfSlice() {
    const int64_t left = reader_->BitsLeft();
    if (left <= 0) return 1;
    if (left > 8) return 0;
    // The remaining bits, left-aligned in a byte, are the stop bit and zeros.
    return reader_->PeekBits(static_cast<int>(left)) << (8 - left) == 0x80 ? 1u : 0u;
}

rvcCAVLCDecMBSyntax* CreateCavlcDecMbSyntax(int32_t scMode) {
    if (scMode == 1) return new (std::nothrow) rvcScCAVLCDecMBSyntax();
    return new (std::nothrow) rvcCAVLCDecMBSyntax();
}

}  // namespace ns_avc
