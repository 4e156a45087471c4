/*
 * Runs a decoded picture through a chain of filters into a newly allocated output picture. Process
 * first lets BuildStages turn the tool block's active flags into an ordered stage list with its
 * buffers, then RunStages executes the list, each stage reading what the one before it wrote. If a
 * stage fails, Fallback tries to produce the output straight from the input, so one broken filter
 * need not cost the picture. The tool block is held by pointer and must stay alive, with its
 * active flags decided for the picture before Process is called.
 */
#include "codec/avc/wrapper/dec_postprocess.h"

#include "codec/util/yuv_frame_ops.h"

#include <cstring>
#include <new>

namespace ns_codec {

using ns_util::rvcResult;
using ns_util::rvcVppPicDesc;

namespace {

constexpr rvcResult Code(uint32_t pattern) { return static_cast<rvcResult>(pattern); }
// The same id is put to the codec filters and to the video-processing library; a non-zero answer
// means the stage leaves chroma unwritten.
constexpr int32_t kParamLumaOnly = 0x80001;

// Bytes per pixel of a planar output format, in eighths.
int32_t EighthsPerPixel(int32_t format) {
    // Eighths keep the size arithmetic in integers: 12/8 is the 1.5 bytes of 4:2:0. Unknown
    // formats also get 12 here, and AllocOutput turns them away afterwards.
    switch (format) {
        case ns_util::VIDEOFMT_I444: return 24;
        case ns_util::VIDEOFMT_I422: return 16;
        default: return 12;
    }
}

}  // namespace

// The caller owns the returned object. A null allocator is accepted here and shows up only later,
// as a failure of AllocOutput. The result pointer may be null.
rvcCDecPostprocess* rvcCDecPostprocess::Create(rvcResult* result, ns_vpp::rvcIVpp* vpp,
                                               ns_util::rvcCAllocator* allocator, uint32_t cpu_word) {
    if (vpp == nullptr) {
        if (result) *result = Code(0xFFC3FFBC);
        return nullptr;
    }
    auto* made = new (std::nothrow) rvcCDecPostprocess(vpp, allocator, cpu_word);
    if (result) *result = made ? 0 : Code(0xFFC3FFEE);
    return made;
}

rvcCDecPostprocess::rvcCDecPostprocess(ns_vpp::rvcIVpp* vpp, ns_util::rvcCAllocator* allocator, uint32_t cpu_word)
    : allocator_(allocator), vpp_(vpp), cpu_word_(cpu_word) {}

// Releases the intermediate pictures only. Output pictures are not tracked here and stay with the
// caller.
rvcCDecPostprocess::~rvcCDecPostprocess() {
    for (auto& b : buffers_) ns_util::rvcReleaseI420Buffer(&b);
}

int32_t rvcCDecPostprocess::GetStages(int32_t ids[kMaxStages]) const {
    for (int32_t i = 0; i < stage_count_; ++i) ids[i] = stages_[i].id;
    return stage_count_;
}

// Makes one allocation for all three planes, with both sides rounded up to 16 and the true size
// kept in the crop. For 640x360 in I420 the buffer is 640x368: 235520 luma bytes plus two chroma
// planes of 320x184, 58880 each, together the 353280 bytes requested. A format of 0 is taken as
// I420 and written back to the picture.
rvcResult rvcCDecPostprocess::AllocOutput(rvcVppPicDesc* output, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return Code(0xFF89FFEE);
    const int32_t w16 = (width + 15) & ~15;
    const int32_t h16 = (height + 15) & ~15;
    const int32_t format = output->format == 0 ? ns_util::VIDEOFMT_I420 : output->format;
    const int64_t bytes = int64_t(w16) * h16 * EighthsPerPixel(format) / 8;
    // The size is computed in 64 bits and checked before the cast, because the allocator takes a
    // 32-bit count.
    if (bytes > INT32_MAX || allocator_ == nullptr) return Code(0xFF93FFEF);
    int32_t external = 0;
    auto* base = static_cast<uint8_t*>(allocator_->Alloc(&external, static_cast<int32_t>(bytes)));
    if (base == nullptr) return Code(0xFF93FFEF);
    const int64_t luma = int64_t(w16) * h16;
    int64_t chroma_stride = w16 / 2;
    int64_t chroma_rows = h16 / 2;
    if (format == ns_util::VIDEOFMT_I444) {
        chroma_stride = w16;
        chroma_rows = h16;
    } else if (format == ns_util::VIDEOFMT_I422) {
        chroma_rows = h16;
    } else if (format != ns_util::VIDEOFMT_I420) {
        allocator_->Release(base, 0);
        return Code(0xFF89FFEE);
    }
    output->plane[0] = base;
    output->plane[1] = base + luma;
    output->plane[2] = base + luma + chroma_stride * chroma_rows;
    output->planeSize[0] = static_cast<int32_t>(luma);
    output->planeSize[1] = output->planeSize[2] = static_cast<int32_t>(chroma_stride * chroma_rows);
    output->stride[0] = w16;
    output->stride[1] = output->stride[2] = chroma_stride;
    output->width = w16;
    output->height = h16;
    output->cropX = output->cropY = 0;
    output->cropWidth = width;
    output->cropHeight = height;
    output->format = format;
    return 0;
}

void rvcCDecPostprocess::FreeOutput(rvcVppPicDesc* output) {
    // plane[0] is the base of the single allocation, so releasing it frees the chroma planes too;
    // all three pointers are cleared so that none is left dangling.
    if (output->plane[0] && allocator_) allocator_->Release(output->plane[0], 0);
    output->plane[0] = output->plane[1] = output->plane[2] = nullptr;
}

// Picks the closing stage from the output tool: none unless its selected value is 2, then
// upsampling when it is enabled and plain conversion otherwise.
int32_t rvcCDecPostprocess::FinalId() const {
    const rvcPostTool& out = tools_->tools[tool::kOutput];
    if (out.selected != 2) return 0;
    return out.enabled ? stage::kUpsample : stage::kConvert;
}

// Fills stages_ in a fixed order: deblocking, de-ringing, contrast, sharpening, then the final
// stage. Stages before the last write into buffers_, and the last writes into the output. With an
// empty list nothing is allocated and the output is left as it came. The count is set only at the
// end, so a failure on the way leaves it at 0.
rvcResult rvcCDecPostprocess::BuildStages(rvcVppPicDesc* output, const rvcVppPicDesc* input) {
    stage_count_ = 0;
    // A 1279x719 crop becomes 1280x720, which gives the half-size chroma planes whole samples for
    // the last column and row.
    const int32_t w2 = (input->cropWidth + 1) & ~1;
    const int32_t h2 = (input->cropHeight + 1) & ~1;
    // Stages work on the even-rounded size when the input's buffer holds
    // the extra column and row; the output's crop is the input's at the end.
    const bool even = input->width >= input->cropX + w2 && input->height >= input->cropY + h2;
    const int32_t sw = even ? w2 : input->cropWidth;
    const int32_t sh = even ? h2 : input->cropHeight;
    int32_t ids[kMaxStages];
    int32_t n = 0;
    if (tools_->tools[tool::kPostDeblock].active) ids[n++] = stage::kDeblock;
    if (tools_->tools[tool::kDeringing].active) ids[n++] = stage::kDering;
    if (tools_->tools[tool::kContrastEnhance].active) ids[n++] = stage::kClahe;
    if (tools_->tools[tool::kSharpen].active) ids[n++] = stage::kSharpen;
    if (const int32_t final_id = FinalId()) ids[n++] = final_id;
    const rvcVppPicDesc* current = input;
    for (int32_t i = 0; i < n; ++i) {
        Stage& s = stages_[i];
        s.id = ids[i];
        s.in = *current;
        s.in.cropWidth = sw;
        s.in.cropHeight = sh;
        if (i + 1 < n) {
            rvcVppPicDesc& buffer = buffers_[i];
            const rvcResult r =
                ns_util::rvcEnsureI420Buffer(&buffer, ns_util::rvc_pair_t<int32_t>{w2, h2}, ns_util::VIDEOFMT_I420);
            if (ns_util::rvcFailed(r)) return r;
            buffer.cropX = buffer.cropY = 0;
            buffer.cropWidth = sw;
            buffer.cropHeight = sh;
            s.out = buffer;
            current = &buffers_[i];
        }
    }
    if (n > 0) {
        // The output is allocated with the true crop, and only the stage's copy of the descriptor
        // gets the even size. The extra column and row still fit, since AllocOutput rounds up to
        // 16.
        const rvcResult r = AllocOutput(output, input->cropWidth, input->cropHeight);
        if (ns_util::rvcFailed(r)) return r;
        stages_[n - 1].out = *output;
        stages_[n - 1].out.cropWidth = sw;
        stages_[n - 1].out.cropHeight = sh;
    }
    stage_count_ = n;
    return 0;
}

// Makes a codec filter on first use and keeps it for later pictures. A maker that returned null is
// asked again next time, and a maker set after a filter exists does not replace that filter.
rvcIPostFilter* rvcCDecPostprocess::Filter(int32_t id) {
    std::unique_ptr<rvcIPostFilter>& slot = id == stage::kDeblock ? deblock_ : dering_;
    if (!slot && maker_) slot.reset(maker_(id, cpu_word_));
    return slot.get();
}

rvcResult rvcCDecPostprocess::RunOne(Stage& s, bool last) {
    const bool codec_filter = s.id == stage::kDeblock || s.id == stage::kDering;
    rvcIPostFilter* filter = nullptr;
    if (codec_filter && (filter = Filter(s.id)) == nullptr) return Code(0xFECAFFEE);
    // Filters that only write luma share the input's chroma planes (never
    // into the caller's picture, which outlives the input).
    int32_t luma_only = 0;
    const rvcResult q = filter ? filter->GetParam(kParamLumaOnly, &luma_only)
                               : vpp_->GetParam(s.id, kParamLumaOnly, &luma_only);
    // A failed query counts as a filter that writes chroma itself. The last stage is left out
    // because its planes belong to the output.
    if (!last && !ns_util::rvcFailed(q) && luma_only != 0 && s.out.cropX == 0 && s.out.cropY == 0) {
        const bool full = s.out.format == ns_util::VIDEOFMT_I444;
        // The shared pointers are moved to the input's crop origin because the stage output starts
        // at 0,0. For 4:2:0 with cropX 8 and cropY 4 that is 4 samples across and 2 rows down.
        const int64_t x = full ? s.in.cropX : s.in.cropX / 2;
        const int64_t y = full ? s.in.cropY : s.in.cropY / 2;
        s.out.plane[1] = s.in.plane[1] + y * s.in.stride[1] + x;
        s.out.plane[2] = s.in.plane[2] + y * s.in.stride[1] + x;
        s.out.stride[1] = s.in.stride[1];
        s.out.stride[2] = s.in.stride[2];
    }
    if (s.id == stage::kDeblock) {
        filter->SetParam(0, &tools_->tools[tool::kPostDeblock].strength);
        return filter->Process(&s.in, &s.out);
    }
    if (s.id == stage::kDering) {
        filter->SetParam(0, dering_params_);
        return filter->Process(&s.in, &s.out);
    }
    return vpp_->Process(s.id, &s.in, &s.out);
}

// Goes from the original input to the output in one step, ignoring whatever the filters had done.
// A success here makes Process report success although a filter failed.
rvcResult rvcCDecPostprocess::Fallback(rvcVppPicDesc* output, const rvcVppPicDesc* input) {
    if (output->plane[0] == nullptr) {
        const rvcResult r = AllocOutput(output, input->cropWidth, input->cropHeight);
        if (ns_util::rvcFailed(r)) return r;
    }
    // The output must already have the input's crop size, since neither the copy nor the
    // conversion is meant to scale.
    if (output->cropWidth != input->cropWidth || output->cropHeight != input->cropHeight) return Code(0xFEC4FFBB);
    const int32_t final_id = FinalId();
    if (final_id == 0) return ns_util::rvcCopyYuvCropped(output, *input);
    // The conversion on the even-rounded size where the input holds it.
    rvcVppPicDesc in = *input;
    rvcVppPicDesc out = *output;
    const int32_t w2 = (input->cropWidth + 1) & ~1;
    const int32_t h2 = (input->cropHeight + 1) & ~1;
    if (input->width >= input->cropX + w2 && input->height >= input->cropY + h2) {
        in.cropWidth = out.cropWidth = w2;
        in.cropHeight = out.cropHeight = h2;
    }
    return vpp_->Process(final_id, &in, &out);
}

rvcResult rvcCDecPostprocess::RunStages(rvcVppPicDesc* output, const rvcVppPicDesc* input) {
    if (vpp_ == nullptr) return Code(0xFEE8FFBC);
    for (int32_t i = 0; i < stage_count_; ++i) {
        Stage& s = stages_[i];
        // The input is taken again from the previous stage because RunOne may have pointed that
        // stage's chroma at shared planes. The copy made by BuildStages would still name the
        // buffer's own chroma, which a luma-only filter never wrote.
        if (i > 0) s.in = stages_[i - 1].out;
        const rvcResult r = RunOne(s, i + 1 == stage_count_);
        if (ns_util::rvcFailed(r)) {
            // A failed filter still leaves the caller a picture: the input
            // converted (or copied) straight into the output.
            if (output->plane[0] != nullptr && output->cropWidth == input->cropWidth &&
                output->cropHeight == input->cropHeight)
                return Fallback(output, input);
            return r;
        }
    }
    return 0;
}

rvcResult rvcCDecPostprocess::Process(rvcVppPicDesc* output, const rvcVppPicDesc* input) {
    if (tools_ == nullptr) return Code(0xFFB0FFF5);
    if (input == nullptr || output == nullptr || input->cropWidth <= 0 || input->cropHeight <= 0)
        return Code(0xFFB0FFBF);
    rvcResult r = BuildStages(output, input);
    if (!ns_util::rvcFailed(r)) r = RunStages(output, input);
    // This also runs when BuildStages fails before allocating, so on entry plane[0] must be null
    // or come from the same allocator.
    if (ns_util::rvcFailed(r)) FreeOutput(output);
    return r;
}

}  // namespace ns_codec
