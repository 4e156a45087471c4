// Annex B byte streams cut into NAL units and grouped into access units, with
// the readers and header parsers the decoder core takes (rvcNalDesc). Used by
// the tests, fuzz targets and benches that feed the core from files.
//
// Threads: an object belongs to one thread.
#pragma once

#include "codec/avc/decoder/decoder_core.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ns_avc {

// The payloads of a byte stream (emulation prevention removed, trailing zero
// bytes dropped), in stream order; empty units are skipped.
std::vector<std::vector<uint8_t>> rvcSplitAnnexB(const uint8_t* data, size_t size);

// Groups units into access units: a new one starts at an access unit
// delimiter, at a parameter set or SEI after a slice, and at a slice whose
// first_mb_in_slice is 0 after a slice.
std::vector<std::vector<std::vector<uint8_t>>> rvcGroupAccessUnits(std::vector<std::vector<uint8_t>> units);

// Descriptors for a set of units; the units must outlive the object.
class rvcCNalDescSet {
public:
    explicit rvcCNalDescSet(const std::vector<std::vector<uint8_t>>& units);
    rvcNalDesc** descs() { return &first_; }
    int32_t count() const { return static_cast<int32_t>(descs_.size()); }

private:
    std::vector<std::unique_ptr<rvcCBsReader>> readers_;
    std::vector<std::unique_ptr<rvcCNalHdrParser>> headers_;
    std::vector<rvcNalDesc> descs_;
    rvcNalDesc* first_ = nullptr;
};

}  // namespace ns_avc
