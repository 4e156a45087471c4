// The object, its parameters and the frame flow of background extraction.
#include "vpp/bgx/background_extraction.h"

#include "codec/util/picture_desc.h"
#include "vpp/bgx/bgx_codes.h"
#include "vpp/bilinear_scaler.h"
#include "vpp/color_space_cvt.h"
#include "vpp/picture_checks.h"
#include "vpp/rotate_mirror.h"
#include "vpp/upsample_bilinear.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ns_vpp {

using namespace bgx;

namespace {

// RGB planar and every YUV format need planes 0..2, the others plane 0.
bool has_planes(const rvcVppPicDesc& p) {
    if (p.format == ns_util::VIDEOFMT_RGB_PLANAR || (p.format & 0xff00) != 0)
        return p.plane[0] && p.plane[1] && p.plane[2];
    return p.plane[0] != nullptr;
}

// Rows long enough for the format, whichever way they are stepped: a
// bottom-up picture comes with negative strides, which the converter takes.
bool rows_fit_either_way(const rvcVppPicDesc& p) {
    rvcVppPicDesc a = p;
    for (auto& s : a.stride) s = s < 0 ? -s : s;
    return checks::rows_fit(a);
}

}  // namespace

rvcCBackgroundExtraction* rvcCBackgroundExtraction::Create(uint32_t cpu_word) {
    return new (std::nothrow) rvcCBackgroundExtraction(cpu_word);
}

rvcCBackgroundExtraction::rvcCBackgroundExtraction(uint32_t cpu_word) : rvcIVppAlgoBase(kTypeId) {
    job_count_ = std::clamp(threads_.threads(), 1, 8);
    cpu_flags_ = cpu_word;
    kernels_ = kernels::bgx::SlotsFor(cpu_word);
    InitState();
}

void rvcCBackgroundExtraction::InitState() {
    bg_pic_ptr_ = &bg_pic_;
    bg_color_rgb_[0] = bg_color_rgb_[1] = bg_color_rgb_[2] = 255;
    bg_color_yuv_ = bgx::Yuv{255, 128, 128};
    ext_rect_ = bgx::Rect{0, 0, 320, 180};
    prev_ext_rect_ = bgx::Rect{0, 0, 0, 0};
    ext_mask_frame_ = 0;
    saved_use_cl_ = -1;
    ResetKeyAnalysis();
    std::fill(std::begin(avr_pure_bg_rgb_), std::end(avr_pure_bg_rgb_), uint8_t{0});
    std::fill(std::begin(cur_ref_rgb_), std::end(cur_ref_rgb_), uint8_t{0});
    std::fill(std::begin(frame_rgb_), std::end(frame_rgb_), uint8_t{0});
    std::fill(std::begin(prev_frame_rgb_), std::end(prev_frame_rgb_), uint8_t{0});
}

void rvcCBackgroundExtraction::ResetKeyAnalysis() { kc_ = KeyClassState{}; }

rvcCBackgroundExtraction::~rvcCBackgroundExtraction() = default;

rvcResult rvcCBackgroundExtraction::SetParam(int32_t param, void* value) {
    if (!value && param != kParamOpenClPlatform) return kNullValue;
    switch (param) {
        case kParamBackground:
            return SetBackground(*static_cast<const rvcVppPicDesc*>(value));
        case kParamReferenceColour:
            return SetReferenceColor(*static_cast<const ReferenceColour*>(value));
        case kParamSamplePoint:
        case kParamSampleScreen:
        case kParamSampleScreenStrict:
            return AnalyseSample(param, static_cast<const rvcVppPicDesc*>(value));
        case kParamRotation: {
            const int32_t v = *static_cast<const int32_t*>(value);
            if (v != rotation_) {
                bg_dirty_ = 1;
                cl_frame_no_ = 0;
            }
            rotation_ = v;
            // Codes outside 0..3 rotate nothing.
            rot_code_ = v == 1 ? 3 : v == 3 ? 1 : (v == 2 ? 2 : 0);
            return 0;
        }
        case kParamExternalMask: {
            const auto& p = *static_cast<const rvcVppPicDesc*>(value);
            if (!p.plane[0] || p.cropWidth <= 0 || p.cropHeight <= 0) return kExtMaskBad;
            ext_mask_pic_ = p;
            ext_mask_set_ = 1;
            return 0;
        }
        case kParamBackgroundColour: {
            const auto* rgb = static_cast<const uint8_t*>(value);
            std::memcpy(bg_color_rgb_, rgb, 3);
            bg_color_yuv_ = BackgroundYuv(rgb[0], rgb[1], rgb[2]);
            bg_dirty_ = 1;
            return 0;
        }
        case kParamOpenCl:
            use_cl_ = *static_cast<const int32_t*>(value);
            return 0;
        case kParamOpenClPlatform:
            if (value) vmk_platform_ = value;
            else use_cl_ = 0;
            return 0;
        case vppparam::share_threads:
            return threads_.Share(*static_cast<ns_util::rvcCThreadMgrWrapper*>(value));
        case vppparam::err_help:
            err_help_ = static_cast<ns_util::rvcCErrHelp*>(value);
            return 0;
        default:
            return kUnknownParam;
    }
}

rvcResult rvcCBackgroundExtraction::SetBackground(const rvcVppPicDesc& p) {
    if (!has_planes(p)) return kBgNoPlanes;
    if (p.cropWidth < 4 || p.cropHeight < 4) return kBgTooSmall;
    // Mended: the converter reads the crop, so it must lie inside the
    // picture and its rows must be as long as the format needs.
    if (!checks::crop_inside(p) || !checks::rows_fit(p)) return kBgNoPlanes;
    if (err_help_ && int64_t{p.width} * p.height > 33177600)
        err_help_->Print(0, "[P]=%d, inputPicSize: width %d height %d", kBgLargeWarning, p.width, p.height);
    const rvcResult r = ConvertUserBackground(p);
    if (ns_util::rvcFailed(r)) return r;
    cl_frame_no_ = 0;
    bg_dirty_ = 1;
    return r;
}

rvcResult rvcCBackgroundExtraction::ConvertUserBackground(const rvcVppPicDesc& p) {
    constexpr rvcResult kNoUserBg = code(0xec7dffef);
    constexpr rvcResult kNoCsc = code(0xec64ffee);
    const int32_t cw = p.cropWidth & ~1, ch = p.cropHeight & ~1;
    const int64_t w = ((int64_t{cw} + 15) & ~int64_t{15}) + 16, h = ((int64_t{ch} + 15) & ~int64_t{15}) + 16;
    const int64_t f = w * h, g = f >> 2;
    // Mended: the size is worked out in 64 bits and capped, so a huge
    // picture cannot wrap it into a small block.
    const int64_t need = f + 2 * g;
    if (need > INT32_MAX) return kNoUserBg;
    if (user_bg_cap_ < need) {
        user_bg_buf_.reset();
        user_bg_pic_.plane[0] = nullptr;
        user_bg_cap_ = 0;
        user_bg_buf_.reset(static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(need, ns_util::rvcTag(0xec7d))));
        if (!user_bg_buf_) return kNoUserBg;
        user_bg_cap_ = static_cast<int32_t>(need);
        user_bg_pic_.plane[0] = user_bg_buf_.get();
        user_bg_pic_.plane[1] = user_bg_buf_.get() + f;
        user_bg_pic_.plane[2] = user_bg_buf_.get() + f + g;
        user_bg_pic_.planeSize[0] = static_cast<int32_t>(f);
        user_bg_pic_.planeSize[1] = user_bg_pic_.planeSize[2] = static_cast<int32_t>(g);
    }
    user_bg_pic_.format = ns_util::VIDEOFMT_I420;
    user_bg_pic_.stride[0] = w;
    user_bg_pic_.stride[1] = user_bg_pic_.stride[2] = w / 2;
    user_bg_pic_.cropX = user_bg_pic_.cropY = 0;
    user_bg_pic_.cropWidth = cw;
    user_bg_pic_.cropHeight = ch;
    user_bg_pic_.width = static_cast<int32_t>(w);
    user_bg_pic_.height = static_cast<int32_t>(h);
    if (!csc_) {
        csc_.reset(rvcCColorSpaceCvt::Create(cpu_flags_));
        if (!csc_) return kNoCsc;
    }
    rvcVppPicDesc copy = p;
    copy.cropWidth = cw;
    copy.cropHeight = ch;
    int32_t mode = 0;
    csc_->SetParam(rvcCColorSpaceCvt::kParamColourMode, &mode);
    const rvcResult r = csc_->Process(&copy, &user_bg_pic_);
    mode = 1;
    csc_->SetParam(rvcCColorSpaceCvt::kParamColourMode, &mode);
    return r;
}

// --- the frame flow --------------------------------------------------------

rvcResult rvcCBackgroundExtraction::TakeFrameRecord(const rvcVppPicDesc& in) {
    ext_mask_frame_ = 0;
    if (in.extSize != kFrameExtSize || !in.ext) return 0;
    FrameMaskRecord* rec = nullptr;
    std::memcpy(&rec, static_cast<const uint8_t*>(in.ext) + kFrameExtSize - sizeof(void*), sizeof(void*));
    if (!rec) return 0;
    ext_rect_ = {rec->x, rec->y, rec->width, rec->height};
    ext_info_[0] = rec->mask_width;
    ext_info_[1] = rec->mask_height;
    ext_info_[2] = rec->mask_stride;
    ext_info_[3] = rec->status;
    ext_mask_ = rec->mask;
    rec->status = 2;
    ext_mask_frame_ = 1;
    return 0;
}

rvcResult rvcCBackgroundExtraction::Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) {
    if (!ref_ready_) return kNoReference;
    if (!in || !out) return kMissingPlanes;
    {
        const int64_t w16 = (int64_t{out->width} + 15) & ~int64_t{15};
        const int64_t h16 = (int64_t{out->height} + 15) & ~int64_t{15};
        if (out->format != ns_util::VIDEOFMT_I420 || out->stride[0] < w16 || out->planeSize[0] < h16 * out->stride[0])
            return kBadOutput;
        // Mended: composition writes whole blocks of all three planes over
        // the input's aligned size at the output's crop, so the crops must
        // agree and the chroma planes must hold their aligned rows too.
        if (out->cropWidth != in->cropWidth || out->cropHeight != in->cropHeight || !checks::crop_inside(*out) ||
            out->stride[1] < w16 / 2 || out->stride[2] < w16 / 2 || out->planeSize[1] < h16 / 2 * out->stride[1] ||
            out->planeSize[2] < h16 / 2 * out->stride[2])
            return kBadOutput;
    }
    TakeFrameRecord(*in);
    if (ext_mask_frame_ || ext_mask_set_) {
        if (saved_use_cl_ == -1) saved_use_cl_ = use_cl_;
        use_cl_ = 0;
        if (ext_mask_frame_) {
            const Rect& r = ext_rect_;
            // Mended: negative origins and empty or negative sizes are refused
            // as well as odd ones and ones beyond the picture.
            if (r.x < 0 || r.y < 0 || r.w <= 0 || r.h <= 0 || ((r.x | r.y | r.w | r.h) & 1) ||
                int64_t{r.x} + r.w > user_bg_pic_.cropWidth || int64_t{r.y} + r.h > user_bg_pic_.cropHeight)
                return kBadFrameRect;
            if (!ext_mask_) return kNoFrameMask;
            // Mended: the mask plane must have a size and rows that hold it.
            if (ext_info_[0] <= 0 || ext_info_[1] <= 0 || ext_info_[2] < ext_info_[0]) return kNoFrameMask;
            ext_mask_pic_ = rvcVppPicDesc{};
            ext_mask_pic_.plane[0] = ext_mask_;
            ext_mask_pic_.width = ext_mask_pic_.cropWidth = ext_info_[0];
            ext_mask_pic_.height = ext_mask_pic_.cropHeight = ext_info_[1];
            ext_mask_pic_.stride[0] = ext_info_[2];
            ext_mask_pic_.format = 0xd00;
        }
    } else if (saved_use_cl_ != -1) {
        use_cl_ = saved_use_cl_;
        saved_use_cl_ = -1;
    }

    if (threaded_) {
        const int32_t count = threads_.ThreadsForJob(
            8, ns_util::rvcPackSize(640, 360),
            ns_util::rvcPackSize(static_cast<uint32_t>(std::max(in->width, 0)), static_cast<uint32_t>(std::max(in->height, 0))));
        threaded_ = count > 1;
        job_count_ = threaded_ ? std::min(count, 4) : 1;
    } else {
        job_count_ = 1;
    }

    rvcResult r = PrepareObjects();
    if (ns_util::rvcFailed(r)) return r;
    // Frames below 640 x 360 never use OpenCL, and neither do frames whose
    // shape the OpenCL methods cannot take whole (bgx_opencl.cpp): both
    // switch it off until SetParam 254 or a restore sets it again.
    if (ClWanted() && (in->cropWidth < 640 || in->cropHeight < 360 || !ClFrameFits(*in, *out))) use_cl_ = 0;

    // Mended: besides the planes, the crop must lie inside the picture and
    // the rows must be as long as the format needs, and the crop must fit
    // the analysis (positive, and within the region indices' range).
    if (!has_planes(*in) || !has_planes(*out) || !checks::crop_inside(*in) || !rows_fit_either_way(*in) ||
        in->cropWidth <= 0 || in->cropHeight <= 0)
        return kMissingPlanes;

    r = SetSize(in->cropWidth, in->cropHeight);
    if (ns_util::rvcFailed(r)) return r;
    r = PrepareBackground();
    if (ns_util::rvcFailed(r)) return r;
    r = ConvertInput(in, out);
    if (ns_util::rvcFailed(r)) return r;
    r = key_pipeline_ ? RunKeyPipeline() : RunNaturalPipeline();
    return ns_util::rvcFailed(r) ? r : 0;
}

rvcResult rvcCBackgroundExtraction::BlockStatsAuto() {
    if (threaded_) return BlockStatsThreaded();
    BlockStats();
    return 0;
}

rvcResult rvcCBackgroundExtraction::RunKeyPipeline() {
    std::memcpy(cur_ref_rgb_, bg_block_count_ ? avr_pure_bg_rgb_ : slow_bg_rgb_, 3);
    rvcResult r = BlockStatsAuto();
    if (ns_util::rvcFailed(r)) return r;
    int32_t flat = 0;
    r = GrowRegions(&flat);
    if (ns_util::rvcFailed(r)) return r;
    if (flat > 0) {
        bg_region_ = PickKeyRegion();
        if (!key_model_ready_ && bg_region_ == kNoRegion) {
            const uint16_t k = NearestRegion(slow_bg_rgb_);
            if (k != kNoRegion) {
                const rvcBgxRegion& g = *regions_[k];
                if (Chroma(sqrt16_.get(), g.rgb[0], g.rgb[1], g.rgb[2]) > 16) bg_region_ = k;
            }
        }
        if (bg_region_ != kNoRegion) {
            BuildRegionNeighbours();
            r = ClassifyKeyRegions();
            if (ns_util::rvcFailed(r)) return r;
            MeasureKeyBlocks();
            BuildKeyTables();
            UpdateKeyColourHistory();
            UpdateScreenState();
            return PostProcess();
        }
    }
    ref_count_ = 0;
    if (key_model_ready_) {
        have_bg_ = 0;
        UpdateScreenState();
        return PostProcess();
    }
    return PassThrough();
}

rvcResult rvcCBackgroundExtraction::PassThrough() {
    if (ext_mask_frame_ || ext_mask_set_) {
        // The first width x height bytes of the mask plane; the stride is at
        // least the width, so they lie within its rows.
        const rvcVppPicDesc& m = ext_mask_pic_;
        const int64_t rows_bytes = int64_t{m.stride[0]} * (m.height - 1) + m.width;
        const int64_t n = std::min(int64_t{m.width} * m.height, std::max<int64_t>(rows_bytes, 0));
        if (m.plane[0] && n > 0) std::memset(m.plane[0], 255, static_cast<size_t>(n));
    }
    // Odd crops go through the converter's even sizes; the output planes
    // hold whole blocks, so one more column or row there is inside them.
    rvcVppPicDesc src{}, dst = *out_pic_;
    bool short_w = false, short_h = false;
    const rvcResult r = EvenCrops(*in_pic_, src, dst, short_w, short_h);
    if (ns_util::rvcFailed(r)) return r;
    const rvcResult c = csc_->Process(&src, &dst);
    if (ns_util::rvcFailed(c) || !(short_w || short_h)) return c;
    // The input lacked the extra column or row: the output's last one
    // repeats the one before it, in every plane.
    const rvcVppPicDesc& o = *out_pic_;
    const int32_t a = in_pic_->cropWidth, b = in_pic_->cropHeight;
    for (int k = 0; k < 3; ++k) {
        const int32_t w = k ? (a + 1) / 2 : a, h = k ? (b + 1) / 2 : b;
        if (w < 2 || h < 2) continue;
        uint8_t* p = o.plane[k] + int64_t{k ? o.cropY / 2 : o.cropY} * o.stride[k] + (k ? o.cropX / 2 : o.cropX);
        const int64_t s = o.stride[k];
        if (short_w)
            for (int32_t y = 0; y < h; ++y) p[y * s + w - 1] = p[y * s + w - 2];
        if (short_h) std::memcpy(p + (h - 1) * s, p + (h - 2) * s, static_cast<size_t>(w));
    }
    return c;
}

rvcResult rvcCBackgroundExtraction::RunNaturalPipeline() {
    std::memcpy(cur_ref_rgb_, bg_block_count_ ? avr_pure_bg_rgb_ : slow_bg_rgb_, 3);
    rvcResult r = BlockStatsAuto();
    if (ns_util::rvcFailed(r)) return r;
    int32_t flat = 0;
    r = GrowRegions(&flat);
    if (ns_util::rvcFailed(r)) return r;
    if (flat > 0 && (bg_region_ = PickBackgroundRegion()) != kNoRegion) {
        MeasureRegionSpread();
        r = CollectForegroundColours();
        if (ns_util::rvcFailed(r)) return r;
        if (cand_list_.empty()) {
            have_bg_ = 0;
            const rvcResult post = PostProcess();
            if (ns_util::rvcFailed(post)) return post;
            ref_count_ = bg_block_count_;
            if (ref_count_ > (geo_.r - 1) * geo_.c) std::memcpy(avr_pure_bg_rgb_, frame_rgb_, 3);
            return 0;
        }
        MarkBlendClusters();
        BuildRegionNeighbours();
        ClassifyRegions();
        RejectBackgroundOutliers();
        MeasureBackgroundSpread();
        UpdateBackgroundHistory();
        have_bg_ = 1;
        const rvcResult post = PostProcess();
        return ns_util::rvcFailed(post) ? post : r;
    }
    ref_count_ = 0;
    have_bg_ = 0;
    return PostProcess();
}

rvcResult rvcCBackgroundExtraction::Run(void* argument) {
    auto* job = static_cast<rvcBgxJob*>(argument);
    const int32_t r0 = job->row_start / 16, r1 = job->row_end / 16;
    switch (job->kind) {
    case kJobBlockStats:
        BlockStatsStripe(job->row_start, job->row_end - job->row_start, job->list, job->sum);
        break;
    case kJobClassify:
        ClassifyBlocks(r0, r1, job->list, &job->out);
        break;
    case kJobCompose:
        ComposeRows(r0, r1, job->index == job_count_ - 1);
        break;
    case kJobRefine:
        if (screen_steady_) BlockModelCoefficientsStripe(r0, r1, job->index);
        RefineBlocks(r0, r1, job->list);
        break;
    case kJobTemporal:
        TemporalCheckRange(job->first, job->first + job->count);
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace ns_vpp
