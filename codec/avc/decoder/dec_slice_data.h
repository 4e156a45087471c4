// Slice-data decoding: the macroblock loop of one slice over the macroblock
// decoder, with the boundary strengths of each macroblock for the deblocking
// filter, and the slice's statistics (macroblocks decoded, QP sum).
//
// Threads: one object per slice job; several jobs may decode slices of one
// picture at once (disjoint macroblocks of the shared arrays and planes).
#pragma once

#include "codec/avc/deblock.h"
#include "codec/avc/decoder/decoder_picture.h"
#include "codec/avc/decoder/mb_decoder.h"
#include "codec/base/slice_header.h"

#include <cstdint>
#include <memory>

namespace ns_avc {

namespace slicekind_fail {
inline constexpr uint32_t address_range = 0xFF3D;  // a macroblock outside the picture or the slice
inline constexpr uint32_t read_past_end = 0xFF7F;  // the syntax read beyond the slice data
inline constexpr uint32_t no_pps = 0xFF7E;
}  // namespace slicekind_fail

class rvcCDecSliceData {
public:
    static rvcCDecSliceData* Create(uint32_t instanceId, uint32_t cpuFlags, rvcCDeblock* deblocker,
                                    ns_util::rvcResult* result);

    ns_util::rvcResult SetPictureSize(const rvcMbInfoArrays* arrays, int32_t widthMbs, int32_t heightMbs);
    ns_util::rvcResult SetPps(const rvcCPpsNal& pps, const rvcCSpsNal& sps) { return mb_->SetPps(pps, sps); }
    // Parse only (no samples, no boundary strengths).
    void SetParseOnly(bool on) {
        mb_->SetParseOnly(on);
        parseOnly_ = on;
    }
    ns_util::rvcResult SetTargetPicture(const rvcCYuvPicture* picture);
    // List 0 of the slice (entries not in reference state make their uses fail).
    ns_util::rvcResult SetReferences(rvcCYuvPicture* const* list, int32_t count);
    void SetRange(uint32_t firstMb, uint32_t endMb) {
        firstMb_ = firstMb;
        endMb_ = endMb;
    }
    // Decodes the slice data that follows the header in reader.
    ns_util::rvcResult DecodeSlice(const rvcCSliceNalHeader& header, rvcCBsReader* reader);

    uint32_t mbCount() const { return mbCount_; }
    uint32_t qpSum() const { return qpSum_; }

private:
    rvcCDecSliceData(rvcCDeblock* deblocker) : deblocker_(deblocker) {}

    std::unique_ptr<rvcCMbDecoder> mb_;
    rvcCDeblock* deblocker_;
    int32_t widthMbs_ = 0, heightMbs_ = 0;
    uint32_t firstMb_ = 0, endMb_ = 0;
    uint32_t mbCount_ = 0, qpSum_ = 0;
    bool parseOnly_ = false;
};

}  // namespace ns_avc
