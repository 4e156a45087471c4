// Test helper: small CAVLC streams written field by field through the codec's
// parameter-set and slice-header writers, with slice data written bit by bit
// by the test, so that a stream can carry exactly the (possibly illegal)
// macroblock syntax a row needs.
#pragma once

#include "codec/base/enc_bitstream.h"
#include "codec/base/pps.h"
#include "codec/base/sps.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace dec_test {

struct RawSequence {
    int widthMbs = 2;
    int heightMbs = 2;
    int maxRefFrames = 1;
    bool gapsAllowed = false;
    int ppsId = 0;
    int spsId = 0;
    int ppsSpsId = -1;  // the SPS id the PPS names; -1: spsId
    int scLevel = 0;  // the SPS's screen-content level
    bool transform8x8 = false;  // High profile with transform_8x8_mode_flag in the PPS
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

// A reference IDR slice of four flat macroblocks (the whole 2 x 2 picture).
RawSlice CleanIdr();
// A P slice of four skipped macroblocks.
RawSlice SkippedP(int frameNum, int numRef = 1, bool reference = true);
// Writes a flat Intra16x16 DC macroblock without residual (I slice form;
// P slices add 5 to mb_type themselves through `typeOffset`).
void WriteFlatIntraMb(ns_avc::rvcCBsWriter* w, int typeOffset = 0);

// Rewriting x264's units: an SPS or PPS unit (from its header byte, emulation
// prevention removed) parsed with the codec's parsers (null when it fails);
// a unit re-packed as it is; and the bits of a unit from the reader's
// position to the stop bit, appended to w.
std::shared_ptr<ns_avc::rvcCSpsParser> ParseSps(const std::vector<uint8_t>& unit);
std::shared_ptr<ns_avc::rvcCPpsParser> ParsePps(const std::vector<uint8_t>& unit,
                                                const ns_avc::rvcCParamSetStore* store);
std::vector<uint8_t> Repack(const std::vector<uint8_t>& unit);
void CopyTail(ns_avc::rvcCBsReader* r, const std::vector<uint8_t>& unit, ns_avc::rvcCBsWriter* w);

}  // namespace dec_test
