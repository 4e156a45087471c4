/*
 * Converts a cropped picture from one pixel layout to another of the same size, in stripes of rows
 * that may run on a thread pool. Process checks both descriptors, sizes the scratch buffer, moves
 * the planes to their crops and lets PlanStages fill plan_ with the source, an optional middle
 * picture and the target. RunStripes then sends each stripe through ConvertStripe, and
 * ConvertStage picks the routine for each pair of neighbouring pictures. A YUV picture whose tag
 * disagrees with the colour mode gets a last correction pass. The plan, scratch buffer and stripe
 * results belong to the object, so one object can serve only one Process call at a time.
 */
#include "vpp/color_space_cvt.h"

#include "codec/util/aligned_memory.h"
#include "codec/util/cpu_flags.h"
#include "vpp/kernel_choice.h"
#include "vpp/picture_checks.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace ns_vpp {


namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }
// Only the low 16 bits mark a failure: 0xFD88FFBF fails because of its 0xFFBF, whatever the high
// half holds.
inline bool failed(rvcResult r) { return (r & 0xFFFF) != 0; }

bool is_packed422(int32_t f) {
    return f == ns_util::VIDEOFMT_YUY2 || f == ns_util::VIDEOFMT_YUYV || f == ns_util::VIDEOFMT_YVYU ||
           f == ns_util::VIDEOFMT_UYVY;
}
// The order matches the table slots: YUY2 and YUYV use 0, YVYU 1 and UYVY 2. Other formats also
// give 0, so callers test is_packed422 first.
int packed422_index(int32_t f) { return f == ns_util::VIDEOFMT_YVYU ? 1 : f == ns_util::VIDEOFMT_UYVY ? 2 : 0; }

// Copies rows x width bytes; one block when both strides equal the width.
// (A block over wider strides would also copy the bytes beside a crop.)
// The descriptor with the strides the converter steps each plane by: the
// chroma planes of a planar picture both by plane 1's stride, an unset
// (zero) plane-2 stride meaning the same; YV12's chroma rows at half the luma
// stride when plane 1's is unset; planar RGB's three planes by the first.
rvcVppPicDesc as_stepped(const rvcVppPicDesc& p) {
    rvcVppPicDesc q = p;
    if (q.format == ns_util::VIDEOFMT_RGB_PLANAR) {
        q.stride[1] = q.stride[2] = q.stride[0];
        return q;
    }
    // This has to come before the plane-2 default below, which copies the stride set here: a luma
    // stride of 640 with both others unset gives 320 and 320.
    if (q.format == ns_util::VIDEOFMT_YV12 && q.stride[1] == 0) q.stride[1] = q.stride[0] / 2;
    if (q.stride[2] == 0) q.stride[2] = q.stride[1];
    return q;
}

bool three_planes(int32_t f) {
    return f == ns_util::VIDEOFMT_I420 || f == ns_util::VIDEOFMT_YV12 || f == ns_util::VIDEOFMT_I444 ||
           f == ns_util::VIDEOFMT_I422 || f == ns_util::VIDEOFMT_xYUV || f == ns_util::VIDEOFMT_RGB_PLANAR;
}

// Every plane the format uses is present and holds the picture's row at the
// stride it is stepped by (bottom-up pictures step by negative strides); the
// chroma planes share one stride, and YV12's is half the luma stride, which
// its copies step by.
bool rows_fit(const rvcVppPicDesc& stepped) {
    // The conversion routines take a single chroma stride for both planes, so two different ones
    // cannot be served.
    if (three_planes(stepped.format) && stepped.stride[1] != stepped.stride[2]) return false;
    if (stepped.format == ns_util::VIDEOFMT_YV12 && stepped.stride[1] != stepped.stride[0] / 2) return false;
    rvcVppPicDesc a = stepped;
    // Only the size of a stride matters for this test. The signs are dropped in a local copy, and
    // the caller's descriptor still steps upwards for bottom-up pictures.
    for (int64_t& s : a.stride) s = s < 0 ? -s : s;
    // 0YUV packs four bytes per pixel, so a width of 640 needs a stride of at least 2560.
    if (a.format == ns_util::VIDEOFMT_0YUV) return a.plane[0] && a.stride[0] >= 4 * int64_t{a.width};
    return checks::rows_fit(a);
}

}  // namespace

// Returns null when the allocation fails, instead of throwing.
rvcCColorSpaceCvt* rvcCColorSpaceCvt::Create(uint32_t cpu_word) { return new (std::nothrow) rvcCColorSpaceCvt(cpu_word); }

// The routine table is chosen once from the processor word and used for the object's whole life.
// The closing call derives the default thread count from the cores that threads_ reports.
rvcCColorSpaceCvt::rvcCColorSpaceCvt(uint32_t cpu_word) : rvcIVppAlgoBase(kTypeId), cpu_word_(cpu_word) {
    const auto& form = rvcChooseForm(kernels::color::forms(), cpu_word);
    table_ = form.fn;
    form_name_ = form.name;
    SetCoresForTest(threads_.cores());
}

// Sets the default and the current thread count together, so a count given earlier through
// kParamThreads is lost.
void rvcCColorSpaceCvt::SetCoresForTest(int32_t cores) {
    threads_.SetCoresForTest(cores);
    default_threads_ = cores < 1 ? 1 : (cores > rvcMaxStripes ? rvcMaxStripes : cores);
    thread_count_ = default_threads_;
}

rvcCColorSpaceCvt::~rvcCColorSpaceCvt() {
    ns_util::rvcAlignedFree(scratch_);
    scratch_capacity_ = 0;
}

// A null value is refused before the parameter is looked at, so each case can dereference it. A
// refused value leaves the earlier setting in place.
rvcResult rvcCColorSpaceCvt::SetParam(int32_t param, void* value) {
    if (!value) return code(0xFDC5FFBF);
    switch (param) {
        case kParamColourMode: {
            const int32_t mode = *static_cast<int32_t*>(value);
            if (mode < 0 || mode > 3) return code(0xFDA7FFBB);
            colour_mode_ = mode;
            return 0;
        }
        case kParamThreads: {
            const int32_t n = *static_cast<int32_t*>(value);
            // Zero or a negative count restores the default. Large counts are kept as given:
            // rvcStripeCount limits the stripes to 8, while RunStripes passes the full number to
            // Acquire.
            thread_count_ = n <= 0 ? default_threads_ : n;
            return 0;
        }
        case kParamShareThreads:
            (void)threads_.Share(*static_cast<ns_util::rvcCThreadMgrWrapper*>(value));
            return 0;
        default:
            return code(0xFDA1FFBB);
    }
}

// Entry point for the pool's workers. The argument is a stripe number carried in a pointer and is
// never dereferenced; stripe 0 therefore arrives as null, which is valid here.
rvcResult rvcCColorSpaceCvt::Run(void* argument) {
    const auto index = reinterpret_cast<intptr_t>(argument);
    if (index < 0 || index > 7) return code(0xFB33FFBF);
    return RunStripe(static_cast<int32_t>(index));
}

rvcResult rvcCColorSpaceCvt::RunStripe(int32_t index) {
    // Each stripe writes only its own slot, so the workers need no lock. RunStripes reads the
    // slots after waiting for them.
    stripe_result_[index] = ConvertStripe(index);
    return stripe_result_[index];
}

// Gives the bytes that the middle pictures may need, which is also the offset of the adaption
// picture behind them. It is an upper bound: NV12 to planar RGB at 1280 x 720 counts 3 + 4 = 7
// areas, or 6451200 bytes, although PlanStages converts that pair directly. PlanStages must not
// place a middle picture for a pair that is not counted here.
int64_t rvcCColorSpaceCvt::ScratchBefore(int32_t in_format, int32_t out_format, int32_t w, int32_t h) {
    const int64_t area = int64_t{w} * h;
    int64_t need = 0;
    const bool in_yuv = rvcIsYuvFormat(in_format), out_yuv = rvcIsYuvFormat(out_format);
    // Room for the I420 pivot: one side is a YUV layout other than I420 or I444 and the other side
    // is not I420. Three areas are reserved because the planes start one full area apart.
    if ((in_yuv && in_format != ns_util::VIDEOFMT_I420 && in_format != ns_util::VIDEOFMT_I444 &&
         out_format != ns_util::VIDEOFMT_I420) ||
        (out_yuv && out_format != ns_util::VIDEOFMT_I420 && out_format != ns_util::VIDEOFMT_I444 &&
         in_format != ns_util::VIDEOFMT_I420))
        need += 3 * area;
    // Room for the packed RGBA picture, four bytes per pixel, used between I444 and planar RGB.
    if ((in_yuv && out_format == ns_util::VIDEOFMT_RGB_PLANAR) ||
        (out_yuv && in_format == ns_util::VIDEOFMT_RGB_PLANAR))
        need += 4 * area;
    return need;
}

// Grows the buffer when needed and never shrinks it, so repeated calls of one size allocate once.
// Old contents are not carried over, and pointers into the old buffer become invalid.
rvcResult rvcCColorSpaceCvt::EnsureScratch(int32_t in_format, int32_t out_format, int32_t w, int32_t h,
                                           bool adaption) {
    // Parts in this order: pivot, packed, adaption picture.
    const int64_t need = ScratchBefore(in_format, out_format, w, h) + (adaption ? 3 * int64_t{w} * h : 0);
    // A need of zero returns here as well, so scratch_ can stay null for direct conversions.
    if (need <= scratch_capacity_) return 0;
    ns_util::rvcAlignedFree(scratch_);
    // The capacity is held in 32 bits, so a larger need is treated like a failed allocation.
    scratch_ = need > INT32_MAX ? nullptr : static_cast<uint8_t*>(ns_util::rvcAlignedMalloc(static_cast<size_t>(need), 0));
    if (!scratch_) {
        // With the capacity back at zero, the next call that needs scratch tries to allocate again
        // instead of using the null pointer.
        scratch_capacity_ = 0;
        return code(0xFCD4FFF0);
    }
    scratch_capacity_ = static_cast<int32_t>(need);
    return 0;
}

// Both descriptors must be non-null. They are copied before strides are filled in, so the caller's
// stay unchanged.
rvcResult rvcCColorSpaceCvt::Process(const rvcVppPicDesc* in_desc, const rvcVppPicDesc* out_desc) {
    const int32_t w = out_desc->cropWidth, h = out_desc->cropHeight;
    // An empty output crop succeeds at once, before anything in the input is checked.
    if (w == 0 || h == 0) return 0;
    const rvcVppPicDesc in_stepped = as_stepped(*in_desc), out_stepped = as_stepped(*out_desc);
    const rvcVppPicDesc* in = &in_stepped;
    const rvcVppPicDesc* out = &out_stepped;
    if (!in->plane[0]) return code(0xFD88FFBF);
    if (!out->plane[0]) return code(0xFD83FFBF);
    // Layouts with halved chroma need even crop sizes. Testing the input is enough, because the
    // next check demands equal sizes on both sides; there is no scaling.
    if ((in->cropWidth & 1) || (in->cropHeight & 1)) return code(0xFD7EFFBD);
    if (in->cropWidth != w || in->cropHeight != h) return code(0xFD79FFBD);
    // Crops must lie inside their pictures; negative origins or sizes are outside too.
    auto outside = [](const rvcVppPicDesc* p) {
        // The sums are made in 64 bits so that a huge origin cannot wrap round and pass. In a
        // picture 1920 wide, a crop of 1820 fits at x = 100 but not at x = 101.
        return p->cropX < 0 || p->cropY < 0 || p->cropWidth < 0 || p->cropHeight < 0 ||
               int64_t{p->cropX} + p->cropWidth > p->width || int64_t{p->cropY} + p->cropHeight > p->height;
    };
    if (outside(in)) return code(0xFD73FFBD);
    if (outside(out)) return code(0xFD6DFFBD);
    // Rows shorter than the picture's, or chroma planes with strides of their
    // own, would be read or written past.
    if (!rows_fit(*in)) return code(0xFD73FFBD);
    if (!rows_fit(*out)) return code(0xFD6DFFBD);
    // A YUV picture whose colour tag differs from the colour mode's range is
    // converted into a picture of its own and then corrected into the output.
    int32_t direction = -1;
    if (rvcIsYuvFormat(in->format) && rvcIsYuvFormat(out->format)) {
        // The tag is read only from an extension of exactly 48 bytes; without one it counts as 0,
        // which means no correction.
        const int32_t tag = (in->ext && in->extSize == 48) ? static_cast<const uint8_t*>(in->ext)[24] : 0;
        // Mode 0 expects tag 1 and mode 1 expects tag 2; modes 2 and 3 expect nothing and never
        // correct. Mode 1 with tag 1 gives direction 1, and mode 0 with tag 2 gives direction 0.
        const int32_t expected = colour_mode_ == 0 ? 1 : colour_mode_ == 1 ? 2 : 0;
        if (tag != 0 && expected != 0 && tag != expected) {
            direction = expected == 2 ? 1 : 0;
            if (out->format != ns_util::VIDEOFMT_I420) return code(0xFC86FFFF);
            // The corrector is made on first need and kept for later pictures.
            if (!adaption_) {
                adaption_.reset(rvcCColorAdaption::Create(cpu_word_));
                if (!adaption_) return code(0xFC7EFFEE);
            }
        }
    }
    // This has to precede the steps below that take addresses inside scratch_, because growing the
    // buffer moves it.
    if (rvcResult r = EnsureScratch(in->format, out->format, w, h, direction >= 0); failed(r)) return r;

    // The fourth plane starts after all luma rows of the whole picture, not of the crop: 720 rows
    // at stride 1280 put it 921600 bytes in. The address is formed for any output format, but the
    // offset step moves it only for xYUV.
    uint8_t* out_planes[4] = {out->plane[0], out->plane[1], out->plane[2],
                              out->plane[0] + int64_t{out->height} * out->stride[0]};
    if (rvcResult r = rvcOffsetPlanes(out_planes, out->stride, out->cropX, out->cropY, out->format); failed(r))
        return r;
    uint8_t* in_planes[4] = {in->plane[0], in->plane[1], in->plane[2], nullptr};
    if (in->format == ns_util::VIDEOFMT_xYUV) in_planes[3] = in->plane[0] + int64_t{in->height} * in->stride[0];
    if (rvcResult r = rvcOffsetPlanes(in_planes, in->stride, in->cropX, in->cropY, in->format); failed(r)) return r;

    // The stages' target: the output, or the picture the correction reads.
    uint8_t* target_planes[4] = {out_planes[0], out_planes[1], out_planes[2], out_planes[3]};
    int64_t target_strides[3] = {out->stride[0], out->stride[1], out->stride[2]};
    uint8_t* adapt = nullptr;
    if (direction >= 0) {
        // The adaption picture lies behind the space for the middle pictures. With the I420 output
        // required here ScratchBefore gives 0, so it starts at scratch_ itself.
        adapt = scratch_ + ScratchBefore(in->format, out->format, w, h);
        const int64_t area = int64_t{w} * h;
        target_planes[0] = adapt, target_planes[1] = adapt + area, target_planes[2] = adapt + 2 * area;
        target_planes[3] = nullptr;
        // The rows are packed without padding, and the correction below describes the picture with
        // these same strides.
        target_strides[0] = w, target_strides[1] = target_strides[2] = w / 2;
    }
    if (rvcResult r =
            PlanStages(in_planes, in->stride, target_planes, target_strides, w, h, in->format, out->format);
        failed(r))
        return r;

    // RunStripes returns only after the queued stripes have finished, so the correction reads a
    // complete picture.
    if (rvcResult r = RunStripes(); failed(r) || direction < 0) return r;

    rvcVppPicDesc from, to;
    from.format = to.format = ns_util::VIDEOFMT_I420;
    from.width = from.cropWidth = to.width = to.cropWidth = w;
    from.height = from.cropHeight = to.height = to.cropHeight = h;
    // out_planes already point at the crop origin, so the corrector is given a picture of exactly
    // w x h rather than the caller's full one.
    for (int i = 0; i < 3; ++i) from.plane[i] = target_planes[i], to.plane[i] = out_planes[i];
    from.stride[0] = w, from.stride[1] = from.stride[2] = w / 2;
    to.stride[0] = out->stride[0], to.stride[1] = to.stride[2] = out->stride[1];
    // The direction is set before each correction because it may differ from one picture to the
    // next.
    if (rvcResult r = adaption_->SetParam(rvcCColorAdaption::kParamRange, &direction); failed(r)) return r;
    return adaption_->Process(&from, &to);
}

rvcResult rvcCColorSpaceCvt::RunStripes() {
    // A single stripe runs on the calling thread and needs no pool.
    if (stripe_count_ == 1) return RunStripe(0);
    rvcResult result = 0;
    ns_util::rvcCThreadMgr* pool = threads_.Acquire(thread_count_, &result);
    if (!pool) return result;
    for (int32_t i = 0; i < stripe_count_; ++i) {
        // The slot is cleared before the stripe is queued; clearing it afterwards could wipe out a
        // result that a worker had already stored.
        stripe_result_[i] = 0;
        if (rvcResult r = pool->Run(this, reinterpret_cast<void*>(static_cast<intptr_t>(i))); failed(r)) {
            // Stripes queued earlier still use plan_, scratch_ and the caller's planes, so they
            // must finish before this returns.
            pool->WaitAll(-1);
            return r;
        }
    }
    pool->WaitAll(-1);
    // When several stripes fail, the one with the lowest number decides the result, not the one
    // that failed first.
    for (int32_t i = 0; i < stripe_count_; ++i)
        if (failed(stripe_result_[i])) return stripe_result_[i];
    return 0;
}

// Chooses the route from format s to format t and cuts each picture on it into the same number of
// stripes. Unsupported pairs are refused before plan_ is written. PlanStages and ConvertStage must
// agree: each step planned here needs a matching branch there.
rvcResult rvcCColorSpaceCvt::PlanStages(uint8_t* in_planes[4], const int64_t in_strides[3], uint8_t* out_planes[4],
                                        const int64_t out_strides[3], int32_t w, int32_t h, int32_t s, int32_t t) {
    stripe_count_ = rvcStripeCount(thread_count_, w, h);
    // The middle picture: 0 none, 1 the I420 pivot, 2 the packed RGBA picture.
    int middle = 0;
    const bool s_yuv = rvcIsYuvFormat(s), t_yuv = rvcIsYuvFormat(t);
    const bool s_rgb = rvcIsRgbFormat(s), t_rgb = rvcIsRgbFormat(t);
    if (s_yuv && t == ns_util::VIDEOFMT_RGB_PLANAR) {
        // I420, NV12 and NV21 have routines straight to planar RGB. I444 goes through RGBA, and
        // other YUV layouts are first brought to I420.
        middle = s == ns_util::VIDEOFMT_I444                                                                   ? 2
                 : (s == ns_util::VIDEOFMT_I420 || s == ns_util::VIDEOFMT_NV12 || s == ns_util::VIDEOFMT_NV21) ? 0
                                                                                                               : 1;
    } else if (s == ns_util::VIDEOFMT_RGB_PLANAR && t_yuv) {
        // The same idea in reverse: planar RGB to NV12 runs as planar to I420 and then I420 to
        // NV12, while I444 is reached through merged RGBA.
        middle = t == ns_util::VIDEOFMT_I444 ? 2 : t == ns_util::VIDEOFMT_I420 ? 0 : 1;
    } else if (s_yuv && t_rgb) {
        middle = (s == ns_util::VIDEOFMT_I420 || s == ns_util::VIDEOFMT_I444) ? 0 : 1;
    } else if (s_rgb && t_yuv) {
        middle = (t == ns_util::VIDEOFMT_I420 || t == ns_util::VIDEOFMT_I444 || t == ns_util::VIDEOFMT_xYUV) ? 0 : 1;
    } else if (s_yuv && t_yuv) {
        // Between YUV layouts a pair is direct when either end is I420. Equal formats are not
        // accepted in general: I444 to I444 is a copy, but NV12 to NV12 is refused.
        if (s == ns_util::VIDEOFMT_I420 || t == ns_util::VIDEOFMT_I420 ||
            (s == ns_util::VIDEOFMT_I444 && t == ns_util::VIDEOFMT_I444) ||
            (s == ns_util::VIDEOFMT_NV12 && t == ns_util::VIDEOFMT_NV21) ||
            (s == ns_util::VIDEOFMT_NV21 && t == ns_util::VIDEOFMT_NV12))
            middle = 0;
        else if (is_packed422(s) && t == ns_util::VIDEOFMT_NV12)
            middle = 1;
        else
            return code(0xFB8AFFFF);
    } else if (t != ns_util::VIDEOFMT_RGB_PLANAR) {
        // RGB to RGB is supported only towards the planar layout.
        return code(0xFB7DFFFF);
    }
    rvcSplitStripes(in_planes, in_strides, s, w, h, stripe_count_, plan_[0]);
    int pictures = 1;
    if (middle == 1) {
        // At 640 x 480 the pivot planes start at 0, 307200 and 614400, with strides 640, 320 and
        // 320. The chroma planes fill only a quarter of the area set aside for them.
        uint8_t* p[4] = {scratch_, scratch_ + int64_t{w} * h, scratch_ + 2 * int64_t{w} * h, nullptr};
        const int64_t st[3] = {w, w / 2, w / 2};
        // Using the same stripe count makes stripe i cover the same rows in each picture, so
        // workers write separate parts of the middle picture.
        rvcSplitStripes(p, st, ns_util::VIDEOFMT_I420, w, h, stripe_count_, plan_[pictures++]);
    } else if (middle == 2) {
        // The packed part follows the pivot part when both exist; here only it.
        uint8_t* p[4] = {scratch_, nullptr, nullptr, nullptr};
        const int64_t st[3] = {4 * int64_t{w}, 0, 0};
        rvcSplitStripes(p, st, ns_util::VIDEOFMT_RGBA, w, h, stripe_count_, plan_[pictures++]);
    }
    rvcSplitStripes(out_planes, out_strides, t, w, h, stripe_count_, plan_[pictures++]);
    picture_count_ = pictures;
    return 0;
}

// Runs the stages of one stripe in order, each reading what the one before wrote. A stripe never
// needs rows from another, so stripes can run in any order.
rvcResult rvcCColorSpaceCvt::ConvertStripe(int32_t index) {
    for (int32_t k = 0; k + 1 < picture_count_; ++k)
        if (rvcResult r = ConvertStage(plan_[k][index], plan_[k + 1][index]); failed(r)) return r;
    return 0;
}

// The order of the tests matters. I420 targets are taken first, so an I420 to I420 copy goes to
// rvcConvertYuvToI420 and does not reach the later I420 source branch.
rvcResult rvcCColorSpaceCvt::ConvertStage(const rvcStripe& src, const rvcStripe& dst) {
    const int32_t s = src.format, t = dst.format;
    if (rvcIsYuvFormat(s) && t == ns_util::VIDEOFMT_I420) return rvcConvertYuvToI420(src, dst);
    if (rvcIsRgbFormat(s) && t == ns_util::VIDEOFMT_I420) return rvcConvertRgbToI420(src, dst);
    const int32_t rgb_mode = colour_mode_ == 0 ? 0 : 1;
    if (rvcIsRgbFormat(s) && t == ns_util::VIDEOFMT_xYUV) {
        const int32_t index = kernels::color::rgb_to_xyuv_index(s, rgb_mode);
        // A negative index means that no routine exists for this packed format, so it must be
        // caught before the table is read.
        if (index < 0) return code(0xFA93FFFF);
        // Plane 3 is passed straight after luma, ahead of the two chroma planes; both full-height
        // planes share stride 0.
        table_->rgb_to_xyuv[index](src.plane[0], src.stride[0], dst.plane[0], dst.plane[3], dst.plane[1], dst.plane[2],
                                   src.width, src.rows, dst.stride[0], dst.stride[1]);
        return 0;
    }
    if (rvcIsRgbFormat(s) && t == ns_util::VIDEOFMT_I444) {
        const int32_t index = kernels::color::rgb_to_i444_index(s, rgb_mode);
        if (index < 0) return code(0xFA4BFFFF);
        table_->rgb_to_i444[index](src.plane[0], src.stride[0], dst.plane[0], dst.plane[1], dst.plane[2], src.width,
                                   src.rows, dst.stride[0], dst.stride[1]);
        return 0;
    }
    if (s == ns_util::VIDEOFMT_I420 && rvcIsRgbFormat(t)) return ConvertI420ToRgb(src, dst);
    if (s == ns_util::VIDEOFMT_I420 && rvcIsYuvFormat(t)) return rvcConvertI420ToYuv(src, dst);
    if (s == ns_util::VIDEOFMT_I444 && rvcIsRgbFormat(t)) return rvcConvertI444ToRgb(src, dst);
    if (s == ns_util::VIDEOFMT_I444 && t == ns_util::VIDEOFMT_I444) {
        rvcCopyThreePlanes(src, dst);
        return 0;
    }
    if (rvcIsRgbFormat(s) && t == ns_util::VIDEOFMT_RGB_PLANAR) return ConvertRgbToPlanar(src, dst);
    // First stage of planar RGB to I444; the merged RGBA picture then takes the packed RGB to I444
    // branch above.
    if (s == ns_util::VIDEOFMT_RGB_PLANAR && t == ns_util::VIDEOFMT_RGBA) {
        table_->merge_rgba(src.plane[0], src.plane[1], src.plane[2], src.stride[0], dst.plane[0], dst.stride[0],
                           src.width, src.rows);
        return 0;
    }
    if ((s == ns_util::VIDEOFMT_NV12 || s == ns_util::VIDEOFMT_NV21) && t == ns_util::VIDEOFMT_RGB_PLANAR) {
        // Two modes per layout: NV12 uses slots 0 and 1, NV21 slots 2 and 3, so NV21 with rgb_mode
        // 1 gives 3.
        const int32_t index = 2 * (s == ns_util::VIDEOFMT_NV21) + rgb_mode;
        table_->nv_to_planar[index](dst.plane[0], dst.plane[1], dst.plane[2], dst.stride[0], src.plane[0],
                                    src.plane[1], src.width, src.rows, src.stride[0], src.stride[1]);
        return 0;
    }
    if ((s == ns_util::VIDEOFMT_NV12 && t == ns_util::VIDEOFMT_NV21) ||
        (s == ns_util::VIDEOFMT_NV21 && t == ns_util::VIDEOFMT_NV12))
        return rvcSwapNv12Nv21(src, dst);
    return code(0xFAE5FFFF);
}

rvcResult rvcCColorSpaceCvt::rvcConvertI444ToRgb(const rvcStripe& src, const rvcStripe& dst) {
    // The index function is shared with the I420 routines, so both tables must keep their entries
    // in the same order.
    const int32_t index = kernels::color::i420_to_rgb_index(dst.format, colour_mode_ == 0 ? 0 : 1);
    if (index < 0) return code(0xF9D3FFFF);
    table_->i444_to_rgb[index](dst.plane[0], dst.stride[0], src.plane[0], src.plane[1], src.plane[2], src.width,
                               src.rows, src.stride[0], src.stride[1]);
    return 0;
}

rvcResult rvcCColorSpaceCvt::rvcSwapNv12Nv21(const rvcStripe& src, const rvcStripe& dst) {
    if (dst.format != ns_util::VIDEOFMT_NV12 && dst.format != ns_util::VIDEOFMT_NV21) return code(0xF9ADFFFF);
    rvcCopyPlane(dst.plane[0], dst.stride[0], src.plane[0], src.stride[0], src.width, src.rows);
    // Chroma has half as many rows as luma, but each row still spans src.width bytes, as w / 2
    // pairs of two bytes.
    table_->swap_pairs(dst.plane[1], dst.stride[1], src.width, src.rows / 2, src.plane[1], src.stride[1]);
    return src.width < 16 ? code(0xF9B6FFBD) : 0;
}

rvcResult rvcCColorSpaceCvt::rvcConvertYuvToI420(const rvcStripe& s, const rvcStripe& d) {
    const int32_t w = s.width, rows = s.rows;
    if (is_packed422(s.format)) {
        table_->yuv422_to_i420[packed422_index(s.format)](s.plane[0], s.stride[0], d.plane[0], d.plane[1], d.plane[2],
                                                          w, rows, d.stride[0], d.stride[1]);
        return 0;
    }
    switch (s.format) {
        case ns_util::VIDEOFMT_I420: rvcCopyI420(s, d); return 0;
        case ns_util::VIDEOFMT_I444:
            rvcCopyPlane(d.plane[0], d.stride[0], s.plane[0], s.stride[0], w, rows);
            // The sizes passed are those of the output: a 640 x 480 chroma plane is averaged down
            // to 320 x 240.
            table_->average2x2(s.plane[1], s.stride[1], d.plane[1], d.stride[1], w / 2, rows / 2);
            table_->average2x2(s.plane[2], s.stride[1], d.plane[2], d.stride[1], w / 2, rows / 2);
            return 0;
        case ns_util::VIDEOFMT_NV12:
        case ns_util::VIDEOFMT_NV21: {
            rvcCopyPlane(d.plane[0], d.stride[0], s.plane[0], s.stride[0], w, rows);
            const int nv21 = s.format == ns_util::VIDEOFMT_NV21;
            // The input pointers name the U byte and then the V byte of the first pair. For NV12
            // they are plane + 0 and plane + 1, for NV21 plane + 1 and plane + 0. Outputs
            // therefore stay in U, V order for both, and the final 0 asks for a split.
            table_->semiplanar[nv21](d.plane[1], d.plane[2], s.plane[1] + nv21, s.plane[1] + 1 - nv21, w / 2,
                                     rows / 2, d.stride[1], s.stride[1], 0);
            return 0;
        }
        case ns_util::VIDEOFMT_YV12: rvcCopyYv12(s, d); return 0;
        default:
            return code(0xF8F2FFFF);
    }
}

rvcResult rvcCColorSpaceCvt::rvcConvertI420ToYuv(const rvcStripe& s, const rvcStripe& d) {
    const int32_t w = s.width, rows = s.rows;
    if (is_packed422(d.format)) {
        table_->i420_to_yuv422[packed422_index(d.format)](d.plane[0], d.stride[0], s.plane[0], s.plane[1], s.plane[2],
                                                          w, rows, s.stride[0], s.stride[1]);
        return 0;
    }
    switch (d.format) {
        case ns_util::VIDEOFMT_I420: rvcCopyI420(s, d); return 0;
        case ns_util::VIDEOFMT_NV12:
        case ns_util::VIDEOFMT_NV21: {
            rvcCopyPlane(d.plane[0], d.stride[0], s.plane[0], s.stride[0], w, rows);
            const int nv21 = d.format == ns_util::VIDEOFMT_NV21;
            // Slots 2 and 3 interleave. The output pointers follow the same U then V rule as in
            // the split, and the final 1 gives the opposite direction.
            table_->semiplanar[2 + nv21](d.plane[1] + nv21, d.plane[1] + 1 - nv21, s.plane[1], s.plane[2], w / 2,
                                         rows / 2, d.stride[1], s.stride[1], 1);
            return 0;
        }
        case ns_util::VIDEOFMT_YV12: rvcCopyYv12(s, d); return 0;
        case ns_util::VIDEOFMT_0YUV:
            for (int32_t r = 0; r < rows; ++r) {
                uint8_t* o = d.plane[0] + r * d.stride[0];
                const uint8_t* y = s.plane[0] + r * s.stride[0];
                // Each chroma sample is repeated over a 2 x 2 block. Rows are counted from the
                // start of the stripe, so this relies on stripes starting on even picture rows.
                const uint8_t* u = s.plane[1] + (r / 2) * s.stride[1];
                const uint8_t* v = s.plane[2] + (r / 2) * s.stride[1];
                for (int32_t x = 0; x < w; ++x) {
                    // Pixel 5 fills bytes 20 to 23 with 0, y[5], u[2] and v[2].
                    o[4 * x] = 0;
                    o[4 * x + 1] = y[x];
                    o[4 * x + 2] = u[x / 2];
                    o[4 * x + 3] = v[x / 2];
                }
            }
            return 0;
        default:
            return code(0xF8C9FFFF);
    }
}

rvcResult rvcCColorSpaceCvt::ConvertRgbToPlanar(const rvcStripe& s, const rvcStripe& d) {
    // The three planes of a planar picture share its first stride.
    const int32_t w = s.width, rows = s.rows;
    uint8_t* const* p = d.plane;
    switch (s.format) {
        case ns_util::VIDEOFMT_BGR888:
            table_->split_bgr888(p[0], p[1], p[2], d.stride[0], s.plane[0], s.stride[0], w, rows);
            return 0;
        case ns_util::VIDEOFMT_RGB888:
            table_->split_rgb888(p[0], p[1], p[2], d.stride[0], s.plane[0], s.stride[0], w, rows);
            return 0;
        case ns_util::VIDEOFMT_RGBA:
            table_->split_32bit(p[0], p[1], p[2], d.stride[0], s.plane[0], s.stride[0], w, rows);
            return 0;
        case ns_util::VIDEOFMT_BGRA:
            // The 32-bit split is reused with the first and third planes exchanged, so that the
            // output planes keep the same colour order as for RGBA.
            table_->split_32bit(p[2], p[1], p[0], d.stride[0], s.plane[0], s.stride[0], w, rows);
            return 0;
        case ns_util::VIDEOFMT_RGB_PLANAR:
            // Both pictures' strides were set to their first (as_stepped).
            rvcCopyThreePlanes(s, d);
            return 0;
        default:
            // Other packed layouts, such as ARGB and the 16-bit ones, have no split and end here.
            return code(0xFA74FFFF);
    }
}

rvcResult rvcCColorSpaceCvt::rvcConvertRgbToI420(const rvcStripe& s, const rvcStripe& d) {
    // Colour modes 2 and 3 have no converters; they are served by mode 1.
    const int32_t mode = colour_mode_ == 0 ? 0 : 1;
    // Planar input is handled before the index lookup because its routine takes three source
    // planes, which share one stride.
    if (s.format == ns_util::VIDEOFMT_RGB_PLANAR) {
        table_->planar_to_i420[mode](s.plane[0], s.plane[1], s.plane[2], s.stride[0], d.plane[0], d.plane[1],
                                     d.plane[2], s.width, s.rows, d.stride[0], d.stride[1]);
        return 0;
    }
    const int32_t index = kernels::color::rgb_to_i420_index(s.format, mode);
    if (index < 0) return code(0xFAACFFFF);
    table_->rgb_to_i420[index](s.plane[0], s.stride[0], d.plane[0], d.plane[1], d.plane[2], s.width, s.rows,
                               d.stride[0], d.stride[1]);
    return 0;
}

rvcResult rvcCColorSpaceCvt::ConvertI420ToRgb(const rvcStripe& s, const rvcStripe& d) {
    // Colour modes 2 and 3 have no converters; they are served by mode 1.
    const int32_t mode = colour_mode_ == 0 ? 0 : 1;
    // Planar output has a table of its own, indexed by mode alone; the lookup below covers the
    // packed formats.
    if (d.format == ns_util::VIDEOFMT_RGB_PLANAR) {
        table_->i420_to_planar[mode](d.plane[0], d.plane[1], d.plane[2], d.stride[0], s.plane[0], s.plane[1],
                                     s.plane[2], s.width, s.rows, s.stride[0], s.stride[1]);
        return 0;
    }
    const int32_t index = kernels::color::i420_to_rgb_index(d.format, mode);
    if (index < 0) return code(0xFA04FFFF);
    table_->i420_to_rgb[index](d.plane[0], d.stride[0], s.plane[0], s.plane[1], s.plane[2], s.width, s.rows,
                               s.stride[0], s.stride[1]);
    return 0;
}

}  // namespace ns_vpp
