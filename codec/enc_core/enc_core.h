// The encoder core of one layer: keeps the stream configuration, the source
// picture the caller fills, the reconstruction and the reference list
// (sliding window of the configured size, most recent first), the frame_num,
// picture-order and idr_pic_id counters, and codes one picture at a time into
// a caller's bit writer: for IDR and I pictures the SPS and the PPS set, then
// one slice NAL unit per slice (rows split evenly), each macroblock as the
// decision object says.
//
// Entropy coding is CAVLC; a configuration asking for CABAC is refused
// (kCabacUnavailable). The slices carry the configuration's deblocking
// settings and the reconstruction is filtered the same way after the slices.
//
// Threads: one caller thread; the slices are coded on it, in order.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "codec/avc/deblock.h"
#include "codec/avc/mb_record.h"
#include "codec/base/pps.h"
#include "codec/base/sps.h"
#include "codec/enc_core/enc_mb_encoder.h"
#include "codec/enc_core/enc_param_sets.h"
#include "codec/enc_core/enc_picture.h"
#include "codec/enc_core/enc_stream_config.h"

namespace ns_avc {

enum class rvcEncPictureType { Idr, I, P };

struct rvcEncPictureResult {
    int32_t bytes = 0;  // bytes written into the caller's writer for this picture
    int32_t nal_ref_idc = 0;
    int32_t frame_num = 0;
    int32_t poc = 0;
    int32_t idr_pic_id = -1;  // -1 for non-IDR pictures
    int32_t slices = 0;
};

class rvcCEncoderCore {
public:
    static constexpr int32_t kMaxSlices = 8;

    ns_util::rvcResult Configure(const rvcEncStreamConfig& cfg, int32_t sliceCount);
    // The source picture for the caller to fill; fails while it is already handed out.
    ns_util::rvcResult AcquireSourcePicture(rvcEncPicture** picture);
    // Codes the acquired source picture; the source is handed back in every case.
    ns_util::rvcResult EncodePicture(rvcEncPictureType type, rvcIMbDecision* decision, rvcCBsWriter* writer,
                                     rvcEncPictureResult* result);
    // The reconstruction of the last coded picture (null before the first).
    const rvcEncPicture* LastReconstruction() const { return refs_.empty() ? nullptr : refs_.front().get(); }
    void SetIdrPicId(int32_t id) { idrPicId_ = id & 0xFFFF; }
    int32_t reference_count() const { return static_cast<int32_t>(refs_.size()); }

private:
    ns_util::rvcResult WriteParameterSets(rvcCBsWriter* writer);
    ns_util::rvcResult Deblock(rvcEncPicture* recon, const std::vector<int32_t>& sliceFirstMbs);
    ns_util::rvcResult CodeSlices(rvcEncPictureType type, rvcIMbDecision* decision, rvcCBsWriter* writer,
                                  rvcEncPicture* recon, rvcEncPictureResult* result);

    bool configured_ = false;
    rvcEncStreamConfig cfg_;
    int32_t sliceCount_ = 1;
    int32_t widthMbs_ = 0, heightMbs_ = 0;
    rvcCSpsWriter sps_;
    rvcCPpsWriter pps_[kPpsVariantCount];
    int32_t ppsCount_ = 0;
    rvcEncPicture source_;
    bool sourceOut_ = false;
    std::deque<std::unique_ptr<rvcEncPicture>> refs_;
    rvcCMbEncoder mb_;
    std::unique_ptr<rvcCDeblock> deblock_;
    // The per-macroblock arrays the filter reads.
    std::vector<uint32_t> sliceIds_;
    std::vector<uint8_t> kinds_, qps_, qpcs_;
    std::vector<uint8_t> nz_;     // 24 per macroblock
    std::vector<rvcMv> mvs_;      // 16 per macroblock
    std::vector<int8_t> refIdx_;  // 4 per macroblock
    std::vector<int32_t> sliceFirstMbs_;
    int32_t frameNum_ = 0;
    int32_t poc_ = 0;
    int32_t idrPicId_ = 2;
};

}  // namespace ns_avc
