// The encoder's pre-processing: turns the caller's input picture (its crop)
// into the layer's picture at the layer's coded size through the
// video-processing library — colour conversion (algorithm 1) for RGB and
// other YUV layouts, the bilinear scaler (algorithm 3) when the picture
// shrinks on both axes, the cubic resampler (algorithm 5) for any other size
// change, a plain copy when nothing changes — and repeats the last row and
// column up to the coded size.
//
// Threads: each session has its own pre-processing (layers coded in parallel
// never share one); its calls come from the thread that codes the layer. The
// video-processing algorithms may run stripes on the thread manager given.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/util/picture_desc.h"
#include "codec/util/result.h"
#include "codec/util/thread_pool.h"
#include "vpp/vpp_loader.h"

namespace ns_codec {

class rvcCEncPreprocess {
public:
    // Null with *result when the video-processing interface cannot be made.
    static rvcCEncPreprocess* Create(ns_util::rvcIEventCallBack* events, ns_util::rvcResult* result,
                                     ns_util::rvcCVppLoader::factory_fn factory = ns_vpp::rvcCreateVppInterface);
    ~rvcCEncPreprocess();

    // Shares the session's worker pool with the video-processing algorithms.
    ns_util::rvcResult SetThreadManager(ns_util::rvcCThreadMgrWrapper* threads);
    // The picture for the layer: visible size (even) inside a packed I420
    // frame of the coded size; `out` receives the packed frame (Y, U, V).
    ns_util::rvcResult Process(const ns_util::rvcVppPicDesc& input, int32_t visible_w, int32_t visible_h,
                               int32_t coded_w, int32_t coded_h, std::vector<uint8_t>* out);
    ns_vpp::rvcIVpp* vpp() const { return loader_ ? loader_->vpp() : nullptr; }
    // The algorithms of the last Process in order (1, 3, 5; 0 a copy).
    const std::vector<int32_t>& last_stages() const { return stages_; }

private:
    rvcCEncPreprocess() = default;
    std::unique_ptr<ns_util::rvcCVppLoader> loader_;
    std::vector<uint8_t> converted_;  // the input converted to I420 at its crop size
    std::vector<int32_t> stages_;
};

}  // namespace ns_codec
