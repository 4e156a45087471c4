// Test helper: streams x264 never writes, made by rewriting the units of an
// x264 stream with the codec's own parsers and writers. Parameter sets are
// parsed into a store; a slice keeps its slice data bit for bit behind a
// header the test edits. The single units (ParseSps, ParsePps, Repack,
// CopyTail) are in raw_stream_support.h.
#pragma once

#include "codec/base/dec_bitstream.h"
#include "codec/base/enc_bitstream.h"
#include "codec/base/param_set_store.h"
#include "codec/base/pps.h"
#include "codec/base/slice_header.h"
#include "codec/base/sps.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace dec_test {

// The last SPS and PPS of a stream, both kept in `store`.
struct ParsedParameterSets {
    ns_avc::rvcCParamSetStore store;
    std::shared_ptr<ns_avc::rvcCSpsParser> sps;
    std::shared_ptr<ns_avc::rvcCPpsParser> pps;
};

// Parses the SPS and PPS units among `units` (unescaped NAL units, header
// byte first) into the store; false when one does not parse or either is
// missing.
bool ParseParameterSets(const std::vector<std::vector<uint8_t>>& units, ParsedParameterSets* sets);

// Edits a slice's header: `parsed` as read, `header` the same fields to be
// written; `nalHeader` the unit's header byte, which may be changed too.
// False drops the rewrite.
using SliceHeaderEdit =
    std::function<bool(const ns_avc::rvcCSliceHdrParser& parsed, ns_avc::rvcCSliceHdrWriter* header, uint8_t* nalHeader)>;

// A slice unit with its header parsed against `store`, edited and written
// against `sps` and `pps`, then the slice data copied bit for bit, packed as
// an Annex B unit. Empty when the header does not parse or `edit` refuses.
std::vector<uint8_t> RewriteSliceHeader(const std::vector<uint8_t>& unit, const ns_avc::rvcCParamSetStore& store,
                                        const ns_avc::rvcCSpsNal* sps, const ns_avc::rvcCPpsNal* pps,
                                        const SliceHeaderEdit& edit);

}  // namespace dec_test
