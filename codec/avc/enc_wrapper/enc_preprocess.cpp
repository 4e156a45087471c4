#include "codec/avc/enc_wrapper/enc_preprocess.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/util/yuv_frame_ops.h"

namespace ns_codec {

namespace vf = ns_util::videofmt;
using ns_util::rvcResult;
using ns_util::rvcVppPicDesc;

namespace {

// A descriptor over a packed I420 frame of w x h with the crop cw x ch at 0, 0.
rvcVppPicDesc PackedI420(uint8_t* base, int32_t w, int32_t h, int32_t cw, int32_t ch) {
    rvcVppPicDesc d;
    d.format = vf::i420;
    d.width = w;
    d.height = h;
    d.crop_w = cw;
    d.crop_h = ch;
    d.plane[0] = base;
    d.plane[1] = base + static_cast<size_t>(w) * h;
    d.plane[2] = d.plane[1] + static_cast<size_t>(w / 2) * (h / 2);
    d.stride[0] = w;
    d.stride[1] = d.stride[2] = w / 2;
    d.plane_size[0] = w * h;
    d.plane_size[1] = d.plane_size[2] = (w / 2) * (h / 2);
    return d;
}

constexpr int32_t kConvert = 1, kBilinear = 3, kCubic = 5;

}  // namespace

rvcCEncPreprocess* rvcCEncPreprocess::Create(ns_util::rvcIEventCallBack* events, rvcResult* result,
                                             ns_util::rvcCVppLoader::factory_fn factory) {
    std::unique_ptr<rvcCEncPreprocess> p(new (std::nothrow) rvcCEncPreprocess());
    if (!p) {
        if (result) *result = static_cast<rvcResult>(0xFFD7FFEEu);
        return nullptr;
    }
    p->events_ = events;
    ns_vpp::rvcVppInitParam params;
    params.callback = events;
    rvcResult r = 0;
    p->loader_.reset(ns_util::rvcCVppLoader::Create(&r, &params, factory));
    if (!p->loader_) {
        if (result) *result = ns_util::rvcFailed(r) ? r : static_cast<rvcResult>(0xFFAAFFBCu);
        return nullptr;
    }
    if (result) *result = r;
    return p.release();
}

rvcCEncPreprocess* rvcCreateEncPreprocess(int32_t, rvcResult* result, const ns_util::rvcEncoderInitParam* params,
                                          rvcCEncTestControl*) {
    return rvcCEncPreprocess::Create(params != nullptr ? params->events : nullptr, result);
}

rvcCEncPreprocess* rvcCreateChildEncPreprocess(const rvcCEncPreprocess* parent, void*, rvcResult* result) {
    rvcResult r = 0;
    rvcCEncPreprocess* child = rvcCEncPreprocess::Create(parent != nullptr ? parent->events_ : nullptr, &r);
    if (result) *result = child == nullptr && r == static_cast<rvcResult>(0xFFD7FFEEu) ? static_cast<rvcResult>(0xFFBDFFEEu) : r;
    return child;
}

rvcResult rvcCEncPreprocess::SetVppValue(int32_t value) {
    vpp_value_ = value;
    if (!loader_) return static_cast<rvcResult>(0xFF57FFBFu);
    if (vpp() == nullptr) return static_cast<rvcResult>(0xFF55FFBFu);
    return vpp()->Control(ns_vpp::vppcontrol::store_value, &vpp_value_, nullptr);
}

rvcResult rvcCEncPreprocess::ConvertColour(const rvcVppPicDesc* target, const rvcVppPicDesc* source) {
    if (!loader_) return static_cast<rvcResult>(0xF74FFFBFu);
    if (vpp() == nullptr) return static_cast<rvcResult>(0xF74DFFBFu);
    return vpp()->Process(kConvert, source, target);
}

rvcResult rvcCEncPreprocess::GetStageTypes(int32_t* count, int32_t* types) const {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(stages_.size(), 8));
    if (count) *count = n;
    if (types)
        for (int32_t i = 0; i < n; ++i) types[i] = stages_[static_cast<size_t>(i)];
    return 0;
}

rvcCEncPreprocess::~rvcCEncPreprocess() = default;

rvcResult rvcCEncPreprocess::SetThreadManager(ns_util::rvcCThreadMgrWrapper* threads) {
    if (vpp() == nullptr || threads == nullptr) return static_cast<rvcResult>(0xFF44FFF5u);
    return vpp()->Control(ns_vpp::vppcontrol::share_threads, threads, nullptr);
}

rvcResult rvcCEncPreprocess::Process(const rvcVppPicDesc& input, int32_t vw, int32_t vh, int32_t cw, int32_t ch,
                                     std::vector<uint8_t>* out) {
    stages_.clear();
    if (vpp() == nullptr) return static_cast<rvcResult>(0xFE56FFBCu);
    if (vw > cw || vh > ch || vw <= 0 || vh <= 0) return static_cast<rvcResult>(0xFE56FFBDu);
    // Every plane the input's layout needs must be there.
    const int32_t planes = input.format == vf::i420 || input.format == vf::yv12 || input.format == vf::i422 ||
                                   input.format == vf::i444
                               ? 3
                           : input.format == vf::nv12 || input.format == vf::nv21 ? 2
                                                                                   : 1;
    for (int32_t i = 0; i < planes; ++i)
        if (input.plane[i] == nullptr || input.stride[i] <= 0) return static_cast<rvcResult>(0xFE53FFBFu);
    out->resize(static_cast<size_t>(cw) * ch * 3 / 2);
    rvcVppPicDesc target = PackedI420(out->data(), cw, ch, vw, vh);
    // The input's crop as I420: the input itself, or converted.
    rvcVppPicDesc src = input;
    src.ext = nullptr;
    src.ext_size = 0;
    if (input.format != vf::i420) {
        const int32_t w = (input.crop_w + 1) & ~1, h = (input.crop_h + 1) & ~1;
        converted_.resize(static_cast<size_t>(w) * h * 3 / 2);
        rvcVppPicDesc conv = PackedI420(converted_.data(), w, h, input.crop_w, input.crop_h);
        // The stream is signalled as limited range: BT.601 limited-range conversion.
        int32_t colour_mode = 0;
        if (rvcResult r = vpp()->SetParam(kConvert, 0, &colour_mode); ns_util::rvcFailed(r)) return r;
        if (rvcResult r = vpp()->Process(kConvert, &src, &conv)) return r;
        stages_.push_back(kConvert);
        src = conv;
    }
    if (src.crop_w == vw && src.crop_h == vh) {
        if (rvcResult r = ns_util::rvcCopyYuvCropped(&target, src)) return r;
        stages_.push_back(0);
    } else {
        const int32_t id = (vw < src.crop_w && vh < src.crop_h) ? kBilinear : kCubic;
        if (rvcResult r = vpp()->Process(id, &src, &target)) return r;
        stages_.push_back(id);
    }
    if (vw != cw || vh != ch) {
        target.crop_w = cw;
        target.crop_h = ch;
        return ns_util::rvcExtendFrameToSize(&target, ns_util::rvcSize{vw, vh});
    }
    return 0;
}

}  // namespace ns_codec
