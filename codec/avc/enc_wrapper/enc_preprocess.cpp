/*
 * Turns an input picture into the packed I420 picture a layer is coded from, by planning a chain
 * of stages and running most of them through the video pre-processing library. Process gathers the
 * switches, BuildChain lists the stages with their output sizes, and RunStage feeds each one the
 * picture the stage before it wrote. The mode splits the work: a master makes the picture its
 * children share, a child adds its layer's own stages, and a single object does both. The list of
 * stages run and the tool mask belong to the latest Process call, so they are read after it.
 */
#include "codec/avc/enc_wrapper/enc_preprocess.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "codec/avc/enc_wrapper/encode_config.h"
#include "codec/util/encoder_api.h"
#include "codec/util/yuv_frame_ops.h"

namespace ns_codec {

using ns_util::rvcResult;
using ns_util::rvcVppPicDesc;

namespace {

// A descriptor over a packed I420 frame of w x h with the crop cw x ch at 0, 0.
rvcVppPicDesc PackedI420(uint8_t* base, int32_t w, int32_t h, int32_t cw, int32_t ch) {
    // The planes follow each other without padding, which fills w * h * 3 / 2 bytes for even
    // sides: 64 x 48 puts the chroma planes at 3072 and 3840 and ends at 4608.
    rvcVppPicDesc d;
    d.format = ns_util::VIDEOFMT_I420;
    d.width = w;
    d.height = h;
    d.cropWidth = cw;
    d.cropHeight = ch;
    d.plane[0] = base;
    d.plane[1] = base + static_cast<size_t>(w) * h;
    d.plane[2] = d.plane[1] + static_cast<size_t>(w / 2) * (h / 2);
    d.stride[0] = w;
    d.stride[1] = d.stride[2] = w / 2;
    d.planeSize[0] = w * h;
    d.planeSize[1] = d.planeSize[2] = (w / 2) * (h / 2);
    return d;
}

constexpr int32_t kConvert = pstage::convert;

// A side of the input's valid rectangle rounded up to even: the stages work
// on whole sample pairs (I420), and the library refuses odd rectangles. The
// added column or row lies inside the picture when the picture's own side is
// even; otherwise the side is rounded down.
int32_t EvenValidSide(int32_t offset, int32_t side, int32_t extent) {
    // With offset 0, a side of 1079 becomes 1080 in a picture of 1080 but 1078 in a picture of
    // 1079. The sum is taken in 64 bits so that a large offset cannot wrap.
    const int32_t up = (side + 1) & ~1;
    return int64_t{offset} + up <= extent ? up : side & ~1;
}

}  // namespace

// The caller owns the returned object. When the loader cannot be made, null is returned with the
// loader's own error, or with a fixed code if the loader reported none; on success the result
// still carries the loader's code.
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
    return rvcCEncPreprocess::Create(params != nullptr ? params->event_callback : nullptr, result);
}

// The child takes over the parent's event callback but creates a loader of its own. The parent
// becomes a master only once the child exists, so a failed creation leaves its mode as it was.
// Running out of memory for the object gets a code different from the one Create reports.
rvcCEncPreprocess* rvcCreateChildEncPreprocess(rvcCEncPreprocess* parent, void*, rvcResult* result) {
    rvcResult r = 0;
    rvcCEncPreprocess* child = rvcCEncPreprocess::Create(parent != nullptr ? parent->events_ : nullptr, &r);
    if (result) *result = child == nullptr && r == static_cast<rvcResult>(0xFFD7FFEEu) ? static_cast<rvcResult>(0xFFBDFFEEu) : r;
    if (child != nullptr) {
        child->mode_ = pmode::child;
        if (parent != nullptr) parent->mode_ = pmode::master;
    }
    return child;
}

// The value is stored before the checks, so the member holds it even when the library is not there
// to receive it.
rvcResult rvcCEncPreprocess::SetVppValue(int32_t value) {
    vpp_value_ = value;
    if (!loader_) return static_cast<rvcResult>(0xFF57FFBFu);
    if (vpp() == nullptr) return static_cast<rvcResult>(0xFF55FFBFu);
    return vpp()->Control(ns_vpp::vppcontrol::store_value, &vpp_value_, nullptr);
}

// A conversion outside the chain. The target comes first here but second in the library's call,
// and unlike the chain's convert stage it sets neither the colour range nor the thread count
// beforehand.
rvcResult rvcCEncPreprocess::ConvertColour(const rvcVppPicDesc* target, const rvcVppPicDesc* source) {
    if (!loader_) return static_cast<rvcResult>(0xF74FFFBFu);
    if (vpp() == nullptr) return static_cast<rvcResult>(0xF74DFFBFu);
    return vpp()->Process(kConvert, source, target);
}

// Reports the stages in the order they ran, at most 8, so an array of 8 is enough. After a failed
// Process these are the stages that finished before the failure. Either pointer may be null.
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

// Multiplies by the 16.16 factor, rounds to the nearest sample and then up to even: 0x8000 with a
// side of 1078 gives 539 and then 540. The 64-bit product leaves room for large sides.
int32_t rvcCEncPreprocess::ScaledSide(int32_t factor, int32_t side) {
    const int64_t v = ((int64_t{factor} * side + 0x8000) >> 16) + 1;
    return static_cast<int32_t>(v & ~int64_t{1});
}

// Both areas are measured with sides rounded up to 16. A 640 x 360 source counts as 640 x 368 =
// 235520 and just passes; a 320 x 180 target counts as 320 x 192 = 61440 and lies in the window.
bool rvcCEncPreprocess::DownsamplerFits(int32_t src_w, int32_t src_h, int32_t dst_w, int32_t dst_h) {
    const auto area16 = [](int32_t w, int32_t h) { return int64_t((w + 15) & ~15) * ((h + 15) & ~15); };
    const int64_t dst = area16(dst_w, dst_h);
    return area16(src_w, src_h) > 235519 && dst >= 15360 && dst <= 76800;
}

rvcResult rvcCEncPreprocess::BuildChain(const rvcVppPicDesc& input, int32_t vw, int32_t vh,
                                        const rvcPreprocSwitches& sw, std::vector<Stage>* chain) const {
    chain->clear();
    int32_t w = input.cropWidth, h = input.cropHeight;
    // The stage records w and h as they stand, and they are captured by reference, so a step that
    // changes the size must update them before it calls this.
    const auto add = [&](int32_t type) { chain->push_back(Stage{type, w, h}); };
    // A child's input is the shared picture, already converted, adapted,
    // turned and denoised; the shared picture gets no layer's stages.
    const bool picture_stages = mode_ != pmode::child, layer_stages = mode_ != pmode::master;
    if (input.format != ns_util::VIDEOFMT_I420) add(pstage::convert);
    if (picture_stages && sw.colour_adapt) add(pstage::adapt);
    if (picture_stages && sw.rotation >= 1 && sw.rotation <= 3) {
        // Whole samples pairs only: the turned picture keeps I420's even sides.
        w &= ~1;
        h &= ~1;
        // A half turn keeps the sides; the other two codes exchange them, so 1920 x 1080 goes on
        // as 1080 x 1920 and the scaling below compares with the turned size.
        if (sw.rotation != 2) std::swap(w, h);
        add(pstage::rotate);
    }
    // An analysis run ends here: it measures the picture at its own size, so nothing is scaled,
    // filtered or copied to an output, and the chain may stay empty.
    if (sw.analysis_only != nullptr) {
        if (sw.analysis_only->content_stage) add(pstage::content);
        if (chain->size() > size_t(pstage::kMaxStages)) return static_cast<rvcResult>(0xF8FFFFF5u);
        return 0;
    }
    // The shared picture is denoised at the (turned) input's size.
    if (!layer_stages && sw.denoise) add(pstage::denoise);
    // Shrinking: the down-sampler in its window (camera profiles in the
    // conference modes), the resampler of growing pictures for screen
    // profiles in device mode (it keeps text sharper), else bilinear.
    const auto shrink = [&](int32_t to_w, int32_t to_h) {
        // Both choices are made before w and h take the new size, because the window test needs
        // the size being shrunk.
        const bool gv = sw.downsample_allowed && (sw.profile == 0 || sw.profile == 1) && sw.connect_mode > 1 &&
                        sw.level == 2 && DownsamplerFits(w, h, to_w, to_h);
        const bool screen_device = mode_ != pmode::child && sw.profile >= 4 && sw.connect_mode == 0;
        w = to_w;
        h = to_h;
        add(gv ? pstage::downsample : screen_device ? pstage::upsample : pstage::bilinear);
    };
    const int32_t f = sw.scale_factor;
    // Without a factor the picture goes straight to the layer's size, and it is shrunk here only
    // when both sides get smaller. A factor of exactly 0x10000 adds no scaling stage.
    if (f == 0) {
        if (layer_stages && vw < w && vh < h) shrink(vw, vh);
    } else if (layer_stages && f < 0x10000) {
        shrink(ScaledSide(f, w), ScaledSide(f, h));
    }
    // A single object denoises after shrinking and before growing, so the filter runs at the
    // smaller size. A child skips it because the shared picture was denoised already.
    if (layer_stages && mode_ == pmode::single && sw.denoise) add(pstage::denoise);
    // Takes the size differences the shrink step left, including mixed ones: 1280 x 720 to 640 x
    // 720 comes here because only one side gets smaller.
    if (f == 0 && (w != vw || h != vh)) {
        w = vw;
        h = vh;
        add(pstage::upsample);
    } else if (layer_stages && f > 0x10000) {
        w = ScaledSide(f, w);
        h = ScaledSide(f, h);
        add(pstage::upsample);
    }
    // Sharpening follows the resize, which would soften its effect, and precedes the placement, so
    // it works on the picture alone.
    if (layer_stages && sw.sharpen) add(pstage::sharpen);
    // A picture scaled by the factor to another size than the layer's is
    // placed centred into the layer's picture.
    if (f != 0 && (w != vw || h != vh)) {
        // For example, a factor of 0x8000 turns 1280 x 720 into 640 x 360, which a layer of 640 x
        // 368 then needs placed.
        w = vw;
        h = vh;
        add(pstage::place_shift);
    }
    // The conversion and the rotation always write a picture of their own:
    // a chain that ends with one (or has no stage) copies into the target.
    if (chain->empty() || chain->back().type == pstage::convert || chain->back().type == pstage::rotate)
        add(pstage::copy);
    // The length is checked after the closing copy is added, since that stage counts too; Process
    // uses the stage's index to pick its intermediate buffer.
    if (chain->size() > size_t(pstage::kMaxStages)) return static_cast<rvcResult>(0xF8FFFFF5u);
    return 0;
}

// Sets a stage's parameters right before the call that uses them, so each picture runs with its
// own switches. The regions are adjusted after the picture itself succeeded, in the same order as
// the stages that move it.
rvcResult rvcCEncPreprocess::RunStage(const Stage& stage, const rvcVppPicDesc& source, rvcVppPicDesc* target,
                                      const rvcPreprocSwitches& sw) {
    // The newer stages see each picture as its valid rectangle alone.
    const auto cropped = [](rvcVppPicDesc d) {
        d.ext = nullptr;
        d.extSize = 0;
        rvcCropDescriptor(&d, ns_util::rvcEncRect{d.cropX, d.cropY, d.cropWidth, d.cropHeight});
        return d;
    };
    // The valid rectangle of the target, for the stages that read it.
    ns_util::rvcEncRect valid{0, 0, target->cropWidth, target->cropHeight};
    switch (stage.type) {
        case pstage::convert: {
            // The sequence's colour range, as the stream's VUI signals it.
            int32_t colour_mode = sw.colour_range;
            if (rvcResult r = vpp()->SetParam(kConvert, 0, &colour_mode); ns_util::rvcFailed(r)) return r;
            int32_t threads = sw.conversion_threads;
            if (rvcResult r = vpp()->SetParam(kConvert, 64, &threads); ns_util::rvcFailed(r)) return r;
            return vpp()->Process(kConvert, &source, target);
        }
        case pstage::adapt: {
            int32_t range = sw.adapt_range;
            if (rvcResult r = vpp()->SetParam(pstage::adapt, 0, &range); ns_util::rvcFailed(r)) return r;
            const rvcVppPicDesc in = cropped(source), out = cropped(*target);
            return vpp()->Process(pstage::adapt, &in, &out);
        }
        case pstage::rotate: {
            int32_t code = sw.rotation;
            if (rvcResult r = vpp()->SetParam(pstage::rotate, 0, &code); ns_util::rvcFailed(r)) return r;
            rvcVppPicDesc in = source;
            in.ext = nullptr;
            in.extSize = 0;
            // The same rounding as in BuildChain, so the turned picture has the size planned there
            // and the regions turn within the same sides.
            const int32_t w = source.cropWidth & ~1, h = source.cropHeight & ~1;
            if (rvcResult r = rvcCropDescriptor(&in, ns_util::rvcEncRect{source.cropX, source.cropY, w, h})) return r;
            const rvcVppPicDesc out = cropped(*target);
            if (rvcResult r = vpp()->Process(pstage::rotate, &in, &out); ns_util::rvcFailed(r)) return r;
            rvcPreprocRegionList regions = sw.regions;
            rvcRotateRegions(code, w, h, &regions);
            return 0;
        }
        case pstage::bilinear:
        case pstage::upsample:
        case pstage::downsample: {
            rvcVppPicDesc out = *target;
            // The rectangle is a local, so it is attached to a copy of the descriptor: the target
            // becomes the next stage's source and must not keep a pointer to it.
            out.ext = &valid;
            out.extSize = sizeof valid;
            if (rvcResult r = vpp()->Process(stage.type, &source, &out); ns_util::rvcFailed(r)) return r;
            // Scaled by the factor, the regions follow the picture.
            if (sw.scale_factor != 0) {
                rvcPreprocRegionList regions = sw.regions;
                rvcScaleRegions(sw.scale_factor, target->cropWidth, target->cropHeight, &regions);
            }
            return 0;
        }
        case pstage::place_shift:
        case pstage::place: {
            if (rvcResult r = rvcPlacePicture(source, target)) return r;
            // The plain placement leaves the regions where they are.
            if (stage.type == pstage::place_shift) {
                rvcPreprocRegionList regions = sw.regions;
                rvcShiftRegions(source.cropWidth, source.cropHeight, target->cropWidth, target->cropHeight, &regions);
            }
            return 0;
        }
        case pstage::denoise: {
            const rvcVppPicDesc in = cropped(source);
            rvcVppPicDesc out = cropped(*target);
            out.ext = &valid;
            out.extSize = sizeof valid;
            return vpp()->Process(pstage::denoise, &in, &out);
        }
        case pstage::sharpen: {
            const rvcVppPicDesc in = cropped(source), out = cropped(*target);
            return vpp()->Process(pstage::sharpen, &in, &out);
        }
        case pstage::copy: return ns_util::rvcCopyYuvCropped(target, source);
        case pstage::content:
            // In place, on the picture the stages before it wrote.
            if (sw.analysis_only == nullptr || target->plane[0] != source.plane[0])
                return static_cast<rvcResult>(0xF886FFF5u);
            return Content(source, *sw.analysis_only);
        default: return static_cast<rvcResult>(0xF8FCFFC0u);
    }
}

// Starts from the stored inputs and lets the sequence's settings, then the layer's sharpening,
// override them. The rotation is taken from the side record only when its size covers the whole
// record; otherwise the stored one stays.
rvcPreprocSwitches rvcCEncPreprocess::InputSwitches(const rvcVppPicDesc& input) const {
    rvcPreprocSwitches sw = inputs_;
    if (sequence_settings_ != nullptr) {
        sw.colour_range = sequence_settings_->color_range;
        sw.colour_adapt = sequence_settings_->color_adapt;
        sw.adapt_range = sequence_settings_->color_range2;
        sw.denoise = sequence_settings_->spatial_denoise;
        // The quarter turns of the input (its frame side record).
        if (mode_ != pmode::child && input.ext != nullptr && input.extSize >= int32_t(sizeof(ns_util::rvcEncFrameSide)))
            sw.rotation = static_cast<const ns_util::rvcEncFrameSide*>(input.ext)->rotation;
    }
    if (layer_state_ != nullptr) sw.sharpen = layer_state_->tools.sharpen;
    return sw;
}

// Writes a valid picture of vw x vh into a buffer of cw x ch. Switches given by the caller replace
// the gathered ones completely, and such a run does not publish its tool mask. A failure midway
// can leave the output resized and partly written.
rvcResult rvcCEncPreprocess::Process(const rvcVppPicDesc& input, int32_t vw, int32_t vh, int32_t cw, int32_t ch,
                                     std::vector<uint8_t>* out, const rvcPreprocSwitches* switches) {
    // Cleared before the checks, so a refused call does not leave the previous picture's stages
    // behind.
    stages_.clear();
    special_ops_.clear();
    tool_mask_ = 0;
    if (!loader_) return static_cast<rvcResult>(0xFF3DFFBFu);
    if (vpp() == nullptr) return static_cast<rvcResult>(0xF918FFBFu);
    if (mode_ != pmode::single && mode_ != pmode::master && mode_ != pmode::child)
        return static_cast<rvcResult>(0xFEF3FFC0u);
    if (vw > cw || vh > ch || vw <= 0 || vh <= 0) return static_cast<rvcResult>(0xFE56FFBDu);
    // Every plane the input's layout needs must be there.
    const int32_t planes = input.format == ns_util::VIDEOFMT_I420 || input.format == ns_util::VIDEOFMT_YV12 ||
                                   input.format == ns_util::VIDEOFMT_I422 || input.format == ns_util::VIDEOFMT_I444
                               ? 3
                           : input.format == ns_util::VIDEOFMT_NV12 || input.format == ns_util::VIDEOFMT_NV21 ? 2
                                                                                                              : 1;
    for (int32_t i = 0; i < planes; ++i)
        if (input.plane[i] == nullptr || input.stride[i] <= 0) return static_cast<rvcResult>(0xFE53FFBFu);
    analysis_only_ = 0;
    // The reference below may bind to this local, so it has to live as long as the reference does.
    const rvcPreprocSwitches inputs = switches != nullptr ? rvcPreprocSwitches{} : InputSwitches(input);
    const rvcPreprocSwitches& sw = switches != nullptr ? *switches : inputs;
    // The chain starts from the valid rectangle with even sides.
    rvcVppPicDesc source = input;
    source.cropWidth = EvenValidSide(input.cropX, input.cropWidth, input.width);
    source.cropHeight = EvenValidSide(input.cropY, input.cropHeight, input.height);
    std::vector<Stage> chain;
    if (rvcResult r = BuildChain(source, vw, vh, sw, &chain)) return r;
    const bool analysis = sw.analysis_only != nullptr;
    // With no content stage planned, a screen profile gets the result 1 without any measurement.
    if (analysis && !sw.analysis_only->content_stage && sw.analysis_only->screen_profile) content_result_ = 1;
    // An analysis run does not touch the output, so the pointer is not read in that case.
    if (!analysis) out->resize(static_cast<size_t>(cw) * ch * 3 / 2);
    rvcVppPicDesc target = analysis ? rvcVppPicDesc{} : PackedI420(out->data(), cw, ch, vw, vh);
    rvcVppPicDesc src = source;
    src.ext = nullptr;
    src.extSize = 0;
    for (size_t k = 0; k < chain.size(); ++k) {
        const Stage& stage = chain[k];
        // The last stage writes straight into the output and earlier ones into intermediates: for
        // convert, bilinear, denoise the first two use buffers 0 and 1 and the denoiser writes the
        // result.
        rvcVppPicDesc next = target;
        if (stage.type == pstage::content) {
            // This stage writes no picture; RunStage refuses it unless source and target are the
            // same.
            next = src;
        } else if (k + 1 < chain.size() || analysis) {
            // An intermediate picture of the stage's size (sides even).
            const int32_t w = (stage.w + 1) & ~1, h = (stage.h + 1) & ~1;
            // The buffers stay with the object, so later pictures of the same size reuse their
            // memory.
            std::vector<uint8_t>& bytes = intermediate_[k];
            try {
                bytes.resize(static_cast<size_t>(w) * h * 3 / 2);
            } catch (const std::bad_alloc&) {
                return static_cast<rvcResult>(0xF8F9FFEEu);
            }
            next = PackedI420(bytes.data(), w, h, stage.w, stage.h);
        }
        if (rvcResult r = RunStage(stage, src, &next, sw); ns_util::rvcFailed(r)) return r;
        stages_.push_back(stage.type);
        // A stage of type t sets bit t; types from copy upwards leave no bit.
        if (stage.type < pstage::copy) tool_mask_ |= int32_t(1u << stage.type);
        src = next;
    }
    if (switches == nullptr) {
        // A master reports to the shared word, a single object or a child to the layer's.
        int32_t* mask = mode_ == pmode::master ? global_tool_mask_ : layer_tool_mask_;
        if (mask != nullptr) *mask = tool_mask_;
    }
    if (analysis) return 0;
    // The source descriptor now describes the finished picture in the output. This step must come
    // before the extension, or the added border would be made from samples it has yet to change.
    if (rvcResult r = SpecialStep(&src, sw); ns_util::rvcFailed(r)) return r;
    if (vw != cw || vh != ch) {
        // The crop is widened to the whole buffer so that the extension can fill it: with 1920 x
        // 1080 in 1920 x 1088, the last 8 rows are added to the 1080 valid ones.
        target.cropWidth = cw;
        target.cropHeight = ch;
        return ns_util::rvcExtendFrameToSize(&target, ns_util::rvc_pair_t<int32_t>{vw, vh});
    }
    return 0;
}

}  // namespace ns_codec
