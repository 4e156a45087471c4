// The pre-processing's analysis stages: scrolling detection over the layer's
// changed regions and scene-change detection, each against the core's last
// reconstruction or a picture kept from the previous run.
#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/enc_wrapper/enc_preprocess.h"
#include "codec/avc/enc_wrapper/encode_config.h"
#include "codec/util/cpu_flags.h"

namespace ns_codec {

using ns_util::rvcResult;
using ns_util::rvcVppPicDesc;

namespace {

constexpr rvcResult Code(uint32_t pattern) { return static_cast<rvcResult>(pattern); }

// Odd sizes go up by one (101 becomes 102, 102 stays), so that halving a side for chroma loses no
// column or row.
int32_t RoundEven(int32_t v) { return (v + 1) & ~1; }

// Copies the planes of `src` (luma only when `luma_only`) into `bytes`,
// packed at src's crop size, and describes them in `dst` with the same crop
// rectangle at 0, 0.
rvcResult KeepCopy(const rvcVppPicDesc& src, bool luma_only, std::vector<uint8_t>* bytes, rvcVppPicDesc* dst) {
    // The packed size is the rounded crop: 101x51 is stored as 102x52, with 5304 luma and 1326
    // samples per chroma plane. The copy loop runs over these rounded sizes, so with an odd crop
    // the source must hold one more readable column or row past it.
    const int32_t w = RoundEven(src.cropWidth), h = RoundEven(src.cropHeight);
    const size_t luma = size_t(w) * size_t(h), chroma = size_t(w / 2) * size_t(h / 2);
    try {
        bytes->resize(luma_only ? luma : luma + 2 * chroma);
    } catch (const std::bad_alloc&) {
        *dst = rvcVppPicDesc{};
        // The descriptor was emptied just before, so held() reports no picture and the next run
        // does not compare with stale content.
        return Code(0xF7D0FFEEu);
    }
    rvcVppPicDesc d;
    d.format = ns_util::VIDEOFMT_I420;
    d.width = w;
    d.height = h;
    d.cropWidth = src.cropWidth;
    d.cropHeight = src.cropHeight;
    d.plane[0] = bytes->data();
    d.stride[0] = w;
    d.planeSize[0] = static_cast<int32_t>(luma);
    const int32_t planes = luma_only ? 1 : 3;
    if (!luma_only) {
        d.plane[1] = bytes->data() + luma;
        d.plane[2] = d.plane[1] + chroma;
        d.stride[1] = d.stride[2] = w / 2;
        d.planeSize[1] = d.planeSize[2] = static_cast<int32_t>(chroma);
    }
    for (int32_t p = 0; p < planes; ++p) {
        const int32_t sub = p ? 1 : 0;
        const int32_t rows = h >> sub, cols = w >> sub;
        // Start of the crop in this plane. Chroma offsets are halved, rounding down (cropX 5
        // starts at chroma column 2), which takes the source as planar 4:2:0 with one byte per
        // sample.
        const uint8_t* from = src.plane[p] + (int64_t(src.cropY) >> sub) * src.stride[p] + (src.cropX >> sub);
        for (int32_t y = 0; y < rows; ++y)
            std::memcpy(d.plane[p] + int64_t(y) * d.stride[p], from + int64_t(y) * src.stride[p], size_t(cols));
    }
    *dst = d;
    return 0;
}

}  // namespace

// The order of the three stages matters: Content settles content_result_, which Scroll and
// SceneChange then read to decide whether they compare at all. A failing stage ends the run, so
// the later ones neither detect nor keep a picture.
rvcResult rvcCEncPreprocess::Analyse(const rvcVppPicDesc& picture, const rvcEncAnalysisInput& in) {
    if (picture.plane[0] == nullptr || picture.cropWidth <= 0 || picture.cropHeight <= 0) return Code(0xF7D4FFBFu);
    // Inputs that name no reconstruction compare with the first reference picture given.
    rvcEncAnalysisInput with_reference = in;
    if (with_reference.core_reference == nullptr && references_[0] != nullptr && references_[0]->plane[0] != nullptr)
        with_reference.core_reference = references_[0];
    // An analysis-only run (a dropped picture) detects the content alone:
    // it moves no region and starts no scene.
    if (analysis_only_ != 0) {
        // Cleared before any stage runs, so a failing stage cannot leave the mark for the next
        // picture. A picture rejected by the check at the top returns earlier and leaves it set.
        analysis_only_ = 0;
        // Clearing the stage words as well as the run words makes Scroll and SceneChange return
        // before their copy, so their kept pictures stay those of the last full analysis. Content
        // still replaces its own when it keeps one.
        with_reference.scroll_stage = with_reference.scroll_run = 0;
        with_reference.scene_stage = with_reference.scene_run = 0;
    }
    if (rvcResult r = Content(picture, with_reference); ns_util::rvcFailed(r)) return r;
    if (rvcResult r = Scroll(picture, with_reference); ns_util::rvcFailed(r)) return r;
    return SceneChange(picture, with_reference);
}

rvcResult rvcCEncPreprocess::Content(const rvcVppPicDesc& picture, const rvcEncAnalysisInput& in) {
    if (!in.content_stage) {
        // Outside a screen profile the last result stands, which is 0 on a new object.
        if (in.screen_profile) content_result_ = 1;
        return 0;
    }
    if (!content_detect_) {
        content_detect_.reset(rvcCContentDetect::Create(ns_util::rvc_cpu_flags()));
        if (!content_detect_) return Code(0xF881FFEEu);
    }
    // A null list or a count of 0 or less gives an empty list, still handed to the detector. The
    // vector is shared with Scroll, which refills it for its own call.
    const size_t n = in.regions != nullptr && in.region_count > 0 ? static_cast<size_t>(in.region_count) : 0;
    scroll_regions_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const ns_util::rvcEncRect& g = in.regions[i].rect;
        scroll_regions_[i] = rvcRegion{g.x, g.y, g.width, g.height};
    }
    rvcRegionList list;
    list.regions = scroll_regions_.data();
    list.count = static_cast<int32_t>(n);
    // Without the point-to-point word the picture is judged on its own.
    rvcVppPicDesc none;
    rvcVppPicDesc previous;
    const rvcVppPicDesc* reference = &none;
    if (in.content_run_reference) {
        // The two sources do not stand in for each other: when the core's picture is asked for but
        // missing, the kept one is not used and the picture is judged on its own.
        if (in.content_from_core && in.core_reference != nullptr) {
            previous = *in.core_reference;
            previous.cropX = picture.cropX;
            previous.cropY = picture.cropY;
            previous.cropWidth = picture.cropWidth;
            previous.cropHeight = picture.cropHeight;
            reference = &previous;
        } else if (!in.content_from_core && in.content_keep && content_reference_.held()) {
            reference = &content_reference_.desc;
        }
    }
    int64_t tolerance = in.content_tolerance;
    int32_t mode = in.content_mode == 2 ? 2 : 1;
    // The parameters are set again on every run because most of them point at locals of this call.
    // A non-zero code from these calls ends the stage, while the thread pool and Process end it
    // only on a code that rvcFailed accepts as a failure.
    if (rvcResult r = content_detect_->SetParam(0, &list)) return r;
    if (in.threads != nullptr)
        if (rvcResult r = content_detect_->SetParam(0x70001, in.threads); ns_util::rvcFailed(r)) return r;
    if (rvcResult r = content_detect_->SetParam(2, const_cast<rvcVppPicDesc*>(reference))) return r;
    if (rvcResult r = content_detect_->SetParam(3, &tolerance)) return r;
    if (rvcResult r = content_detect_->SetParam(1, &mode)) return r;
    if (rvcResult r = content_detect_->Process(&picture); ns_util::rvcFailed(r)) return r;
    if (rvcResult r = content_detect_->GetParam(4, &content_result_)) return r;
    // Kept only after detection; copying earlier would make the picture its own reference.
    if (in.content_keep && !in.content_from_core)
        return KeepCopy(picture, false, &content_reference_.bytes, &content_reference_.desc);
    return 0;
}

rvcResult rvcCEncPreprocess::Scroll(const rvcVppPicDesc& picture, const rvcEncAnalysisInput& in) {
    if (!in.scroll_stage) return 0;
    if (!scroll_detect_) {
        scroll_detect_.reset(new (std::nothrow) rvcCScrollingDetect(ns_util::rvc_cpu_flags()));
        if (!scroll_detect_) return Code(0xF7F1FFEEu);
    }
    // When this test fails the regions' companion words stay as they were, but the picture is
    // still kept below, so a later run compares with its direct predecessor.
    if (content_result_ == 1 && in.scroll_run && in.regions != nullptr && in.region_count > 0) {
        const rvcVppPicDesc* reference = in.scroll_from_core ? in.core_reference
                                         : scroll_reference_.held() ? &scroll_reference_.desc
                                                                    : nullptr;
        if (reference != nullptr) {
            // The core's picture is the coded size: compare its visible part.
            rvcVppPicDesc previous = *reference;
            previous.cropX = picture.cropX;
            previous.cropY = picture.cropY;
            previous.cropWidth = picture.cropWidth;
            previous.cropHeight = picture.cropHeight;
            const size_t n = static_cast<size_t>(in.region_count);
            scroll_regions_.resize(n);
            // Zeroed for each run, so no displacement of an earlier picture can carry over into a
            // region.
            scroll_results_.assign(n, rvcMotionResult{});
            for (size_t i = 0; i < n; ++i) {
                const ns_util::rvcEncRect& g = in.regions[i].rect;
                scroll_regions_[i] = rvcRegion{g.x, g.y, g.width, g.height};
            }
            rvcRegionList list;
            list.regions = scroll_regions_.data();
            list.results = scroll_results_.data();
            list.count = in.region_count;
            int32_t tolerance = in.scroll_tolerance;
            if (rvcResult r = scroll_detect_->SetParam(0, &previous)) return r;
            if (rvcResult r = scroll_detect_->SetParam(1, &list)) return r;
            if (rvcResult r = scroll_detect_->SetParam(2, &tolerance)) return r;
            if (rvcResult r = scroll_detect_->Process(&picture); ns_util::rvcFailed(r)) return r;
            // Narrowing dx to 16 bits first keeps its sign bits out of the dy half: dx -3 and dy 5
            // give 0x0005FFFD.
            for (size_t i = 0; i < n; ++i)
                in.regions[i].companion = static_cast<int32_t>(
                    (uint32_t(uint16_t(scroll_results_[i].dy)) << 16) | uint16_t(scroll_results_[i].dx));
        }
    }
    if (in.scroll_from_core) return 0;
    return KeepCopy(picture, false, &scroll_reference_.bytes, &scroll_reference_.desc);
}

rvcResult rvcCEncPreprocess::SceneChange(const rvcVppPicDesc& picture, const rvcEncAnalysisInput& in) {
    if (!in.scene_stage) return 0;
    if (!scene_detect_) {
        scene_detect_.reset(new (std::nothrow) rvcCSceneChangeDetect(ns_util::rvc_cpu_flags()));
        if (!scene_detect_) return Code(0xF7CBFFEEu);
    }
    // Level 2 looks at the luma at a quarter of each side (nearest sample).
    rvcVppPicDesc analysed = picture;
    if (in.scene_level == 2) {
        // The quarter is rounded up, then made even: 1920x1080 becomes 480x270, and a width of 10
        // gives 3, then 4.
        const int32_t qw = RoundEven((picture.cropWidth + 3) / 4), qh = RoundEven((picture.cropHeight + 3) / 4);
        try {
            quarter_.resize(size_t(qw) * size_t(qh));
        } catch (const std::bad_alloc&) {
            return Code(0xF7C8FFEEu);
        }
        const uint8_t* luma = picture.plane[0] + int64_t(picture.cropY) * picture.stride[0] + picture.cropX;
        // Samples are spread over the whole crop in proportion, not at a fixed step of 4: a width
        // of 10 with 4 columns reads columns 0, 2, 5 and 7.
        for (int32_t y = 0; y < qh; ++y) {
            const uint8_t* row =
                luma + int64_t(std::min(picture.cropHeight - 1, y * picture.cropHeight / qh)) * picture.stride[0];
            for (int32_t x = 0; x < qw; ++x)
                quarter_[size_t(y) * size_t(qw) + size_t(x)] =
                    row[std::min(picture.cropWidth - 1, x * picture.cropWidth / qw)];
        }
        // The crop offset is already spent in the sampling, so the new descriptor starts at 0, 0.
        // It has luma only.
        analysed = rvcVppPicDesc{};
        analysed.format = ns_util::VIDEOFMT_I420;
        analysed.plane[0] = quarter_.data();
        analysed.stride[0] = qw;
        analysed.width = analysed.cropWidth = qw;
        analysed.height = analysed.cropHeight = qh;
    }
    // Otherwise the caller's scene result is left untouched, though the picture is still kept
    // below unless the level is 1.
    if (content_result_ == 0 && in.scene_run && in.scene_result != nullptr) {
        const rvcVppPicDesc* reference = in.scene_level == 1  ? in.core_reference
                                         : scene_reference_.held() ? &scene_reference_.desc
                                                                   : nullptr;
        if (reference != nullptr) {
            rvcVppPicDesc previous = *reference;
            // Only the core's picture needs its crop origin moved to the picture's; a kept copy
            // already starts at 0, 0.
            if (in.scene_level == 1) {
                previous.cropX = analysed.cropX;
                previous.cropY = analysed.cropY;
            }
            int32_t fade = in.fade_test ? 1 : 0;
            if (rvcResult r = scene_detect_->SetParam(0, &previous)) return r;
            if (rvcResult r = scene_detect_->SetParam(1, &fade)) return r;
            if (rvcResult r = scene_detect_->Process(&analysed); ns_util::rvcFailed(r)) return r;
            if (rvcResult r = scene_detect_->GetParam(2, in.scene_result)) return r;
        }
    }
    if (in.scene_level == 1) return 0;
    // The picture is kept as analysed, so level 2 stores the quarter-size luma for the next
    // comparison. It needs its own buffer because quarter_ is overwritten by the next run, and
    // luma only because the quarter picture has no chroma planes to copy.
    return KeepCopy(analysed, true, &scene_reference_.bytes, &scene_reference_.desc);
}

}  // namespace ns_codec
