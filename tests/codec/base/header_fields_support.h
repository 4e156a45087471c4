// Test helpers for header fields: our records as maps of the names ffmpeg's
// trace_headers log uses, the log's parser, and the field-by-field comparison.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "codec/base/pps.h"
#include "codec/base/slice_header.h"
#include "codec/base/sps.h"

namespace syntax_test {

struct TraceUnit {
    std::string title;
    std::vector<std::pair<std::string, int64_t>> fields;
};

// Units of the trace log in stream order (the extradata copy is skipped).
std::vector<TraceUnit> ParseTrace(const std::string& log);

// Units of the three kinds our parsers read (SPS, PPS, slice header).
std::vector<TraceUnit> HeaderUnits(const std::string& log);

using FieldMap = std::map<std::string, int64_t>;
FieldMap SpsFields(const ns_avc::rvcCSpsNal& s);
FieldMap PpsFields(const ns_avc::rvcCPpsNal& p);
FieldMap SliceFields(const ns_avc::rvcCSliceNalHeader& s);

// Compares every field of a trace unit with ours; names we do not carry are failures.
void ExpectFieldsEqual(const TraceUnit& unit, const FieldMap& ours, const std::string& where);

}  // namespace syntax_test
