/*
 * Holds two scalers for its whole life and sends each picture pair through one or both of them.
 * Create makes the scalers, Process picks the route, and mid_ carries the result of a first pass
 * into the second. mid_ is allocated by the first call that gets past the direct route and is kept
 * for later calls until the destructor releases it.
 */
#include "vpp/gv_downsample.h"

#include "codec/util/result.h"
#include "codec/util/yuv_frame_ops.h"

#include <new>

namespace ns_vpp {

namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

constexpr rvcResult kEmptyCrop = code(0xffb0ffbd);
constexpr rvcResult kFormatsDiffer = code(0xffadffbb);
constexpr rvcResult kNoIntermediate = code(0xff71ffef);
constexpr int32_t kMidArea = 640 * 368;

}  // namespace

rvcCGvdownsample::rvcCGvdownsample() : rvcIVppAlgoBase(kTypeId) {}

rvcCGvdownsample* rvcCGvdownsample::Create(uint32_t cpu_word) {
    std::unique_ptr<rvcCGvdownsample> g(new (std::nothrow) rvcCGvdownsample());
    if (!g) return nullptr;
    g->bilinear_.reset(rvcCBilinear::Create(cpu_word));
    g->cubic_.reset(new (std::nothrow) rvcCUpsample(cpu_word));
    if (!g->cubic_ || !g->bilinear_) return nullptr;
    return g.release();
}

rvcCGvdownsample::~rvcCGvdownsample() { ns_util::rvcReleaseI420Buffer(&mid_); }

rvcResult rvcCGvdownsample::Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) {
    if (!in || !out) return kEmptyCrop;
    const int32_t iw = in->cropWidth, ih = in->cropHeight, ow = out->cropWidth, oh = out->cropHeight;
    if (iw < 1 || ih < 1 || ow < 1 || oh < 1) return kEmptyCrop;
    if (in->format != out->format) return kFormatsDiffer;
    // Cross products compare the ratio without rounding: 1280 x 720 gives 11520 on both sides,
    // while 640 x 368 gives 5760 against 5888.
    if (int64_t{iw} * 9 != int64_t{ih} * 16 || (iw != 1280 && ow == 480)) return bilinear_->Process(in, out);
    if (mid_area_ < kMidArea) {
        const rvcResult rc = ns_util::rvcEnsureI420Buffer(&mid_, {640, 360}, ns_util::VIDEOFMT_I420);
        if (ns_util::rvcFailed(rc)) return rc;
        // Set only on success, so a failed allocation is tried again by the next call.
        mid_area_ = kMidArea;
    }
    if (!mid_.plane[0]) return kNoIntermediate;
    const rvcVppPicDesc* src = in;
    if (iw > 640) {
        const rvcResult rc = bilinear_->Process(in, &mid_);
        if (ns_util::rvcFailed(rc)) return rc;
        src = &mid_;
    }
    return ow == 480 ? bilinear_->Process(src, out) : cubic_->Process(src, out);
}

}  // namespace ns_vpp
