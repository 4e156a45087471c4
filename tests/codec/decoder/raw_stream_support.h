// Test helper: small CAVLC streams written field by field through the codec's
// parameter-set and slice-header writers, with slice data written bit by bit
// by the test, so that a stream can carry exactly the (possibly illegal)
// macroblock syntax a row needs.
#pragma once

#include "codec/base/enc_bitstream.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace dec_test {

struct RawSequence {
    int widthMbs = 2;
    int heightMbs = 2;
    int maxRefFrames = 1;
    bool gapsAllowed = false;
    int ppsId = 0;
    int scLevel = 0;  // the SPS's screen-content level
};

struct RawSlice {
    bool idr = true;
    bool reference = true;
    bool pSlice = false;
    int firstMb = 0;
    int frameNum = 0;
    int qp = 26;
    int numRefActive = 1;  // written as an override in P slices
    std::function<void(ns_avc::rvcCBsWriter*)> body;  // the slice data
};

// A NAL unit written by `body` after the header byte, with the stop bit,
// packed as an Annex B unit (start code, emulation prevention).
std::vector<uint8_t> PackNal(uint8_t header, const std::function<void(ns_avc::rvcCBsWriter*)>& body);

// SPS and PPS as Annex B units.
std::vector<uint8_t> RawParameterSets(const RawSequence& seq);
// One slice NAL unit (deblocking off) as an Annex B unit.
std::vector<uint8_t> RawSliceUnit(const RawSequence& seq, const RawSlice& slice);

// Writes a flat Intra16x16 DC macroblock without residual (I slice form;
// P slices add 5 to mb_type themselves through `typeOffset`).
void WriteFlatIntraMb(ns_avc::rvcCBsWriter* w, int typeOffset = 0);

}  // namespace dec_test
