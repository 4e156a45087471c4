/*
 * Blurs a small I420 copy of the picture under a weight mask and scales it back up, either
 * straight into the output or into a buffer that is then composited with the sharp input. SetParam
 * stores pointers and pending flags, and a later call can cancel an earlier one, so their order
 * matters. Process checks the descriptors, has Prepare allocate, fills small_ from the input or
 * the substitute source, and calls BlurStage. That stage fills the reduced masks, turns them into
 * weights, filters small_ in place and scales it up.
 */
#include "vpp/frame_blur.h"

#include "vpp/bilinear_kernels.h"
#include "vpp/bilinear_scaler.h"
#include "vpp/color_space_cvt.h"
#include "vpp/kernel_choice.h"
#include "vpp/matting.h"
#include "vpp/upsample_bilinear.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace ns_vpp {

void rvc_pad2_u16(uint16_t* array, int32_t w, int32_t h) {
    // Rows of w + 4 values, the w values at column 2 of rows 2 .. h + 1.
    const int32_t s = w + 4;
    // The side columns come first, because the row copies below take whole padded rows and so fill
    // the corners too.
    for (int32_t y = 0; y < h; ++y) {
        uint16_t* row = array + (y + 2) * s;
        row[0] = row[1] = row[2];
        row[w + 2] = row[w + 3] = row[w + 1];
    }
    // Row 2 goes to rows 0 and 1, and row h + 1 to the two after it; for h = 72 that is row 73 to
    // rows 74 and 75.
    for (int32_t k = 0; k < 2; ++k) {
        std::memcpy(array + k * s, array + 2 * s, sizeof(uint16_t) * s);
        std::memcpy(array + (h + 2 + k) * s, array + (h + 1) * s, sizeof(uint16_t) * s);
    }
}


namespace {

// Zero is success; a nonzero word is a failure that callers pass up unchanged.
constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

constexpr int32_t kSinglePlane = 0xd00;
// Twice the working picture both ways, so the step from mid to small is exactly 2:1.
constexpr int32_t kMidW = 256, kMidH = 144;

constexpr rvcResult kNullValue = code(0xff75ffbf);
constexpr rvcResult kMaskFormat = code(0xff5fffbb);
constexpr rvcResult kWeightMaskFormat = code(0xff51ffbb);
constexpr rvcResult kSourceFormat = code(0xff43ffbb);
constexpr rvcResult kWholeFrameValue = code(0xff6affbf);
constexpr rvcResult kUnknownParam = code(0xff31ffbb);
constexpr rvcResult kNothingToDo = code(0xff24ffbf);
constexpr rvcResult kFullAlloc[2] = {code(0xfeeaffef), code(0xfee7ffef)};
constexpr rvcResult kNoConverter = code(0xfde0ffee);
constexpr rvcResult kNoDownScaler = code(0xfe0affee);
constexpr rvcResult kNoUpScaler = code(0xfe00ffee);
constexpr rvcResult kWeightMaskMissing = code(0xfe48ffbf);
constexpr rvcResult kNoMatting = code(0xfdd0ffee);
constexpr rvcResult kNullOutPlane = code(0xfdcaffbf);
// Checks the composite needs before it touches the caller's planes.
constexpr rvcResult kBadInput = code(0xfdc8ffbd);
constexpr rvcResult kMaskGeometry = code(0xfdc6ffbd);
constexpr rvcResult kOutputTooSmall = code(0xfdc4ffbd);
constexpr rvcResult kCompositeFormat = code(0xfdc2ffbb);
constexpr rvcResult kWeightMaskGeometry = code(0xfdc0ffbd);

constexpr int32_t kLumaPadW = kMidW / 2 + 4, kLumaPadH = kMidH / 2 + 4;      // 132 x 76
constexpr int32_t kChromaPadW = kMidW / 4 + 4, kChromaPadH = kMidH / 4 + 4;  // 68 x 40
// Room after a padded plane for the AVX2 row pass's reads.
constexpr size_t kSlack = 32;

// The working buffers in allocation order, with their failure words.
struct work_size {
    // Payload only; allocate adds the slack and the rounding.
    size_t bytes;
    uint32_t failure;
};
// The order must match the slots array in AllocWork, which pairs entries by index. The weight
// arrays are doubled because they hold 16-bit values, and 256 * 144 * 3 / 8 = 13824 is the 128 x
// 72 I420 picture.
constexpr work_size kWork[13] = {
    {size_t{kLumaPadW} * kLumaPadH, 0xfeccffef},     {size_t{kChromaPadW} * kChromaPadH, 0xfec9ffef},
    {size_t{kChromaPadW} * kChromaPadH, 0xfec6ffef}, {size_t{kLumaPadW} * kLumaPadH, 0xfec3ffef},
    {size_t{kChromaPadW} * kChromaPadH, 0xfec0ffef}, {size_t{kChromaPadW} * kChromaPadH, 0xfebdffef},
    {2 * size_t{kLumaPadW} * kLumaPadH, 0xfebaffef}, {2 * size_t{kChromaPadW} * kChromaPadH, 0xfeb7ffef},
    {size_t{kMidW} * kMidH * 3 / 8, 0xfeb4ffef},     {size_t{kMidW} * kMidH / 16, 0xfeb1ffef},
    {size_t{kMidW} * kMidH / 4, 0xfeaeffef},         {size_t{kMidW} * kMidH, 0xfeabffef},
    {size_t{kMidW} * kMidH * 3 / 2, 0xfea8ffef},
};

uint8_t* allocate(size_t bytes) {
    // std::aligned_alloc wants a size that is a multiple of the alignment. A padded luma plane of
    // 132 * 76 = 10032 bytes becomes 10080, which still leaves at least kSlack spare bytes.
    const size_t rounded = (bytes + kSlack + 31) / 32 * 32;
    return static_cast<uint8_t*>(std::aligned_alloc(32, rounded));
}

// An I420 picture of w x h over `base`, rows back to back.
rvcVppPicDesc i420(uint8_t* base, int32_t w, int32_t h) {
    rvcVppPicDesc d;
    d.format = ns_util::VIDEOFMT_I420;
    d.width = d.cropWidth = w;
    d.height = d.cropHeight = h;
    d.plane[0] = base;
    // U follows the luma plane and V follows a quarter-size U: for 128 x 72 they start at 9216 and
    // 11520. This layout needs even w and h, which Process enforces for the full-size pictures.
    d.plane[1] = base + size_t(w) * h;
    d.plane[2] = base + size_t(w) * h * 5 / 4;
    d.planeSize[0] = w * h;
    d.planeSize[1] = d.planeSize[2] = w * h / 4;
    d.stride[0] = w;
    d.stride[1] = d.stride[2] = w / 2;
    return d;
}

rvcVppPicDesc single(uint8_t* base, int32_t w, int32_t h) {
    rvcVppPicDesc d;
    d.format = kSinglePlane;
    d.width = d.cropWidth = w;
    d.height = d.cropHeight = h;
    d.plane[0] = base;
    d.planeSize[0] = w * h;
    d.stride[0] = w;
    return d;
}

// 256 - mask into a padded weight array (row stride w + 4) at (2, 2), then
// the borders repeat the nearest edge weight.
void fill_weights(uint16_t* wt, const uint8_t* mask, int32_t w, int32_t h) {
    const int32_t s = w + 4;
    for (int32_t y = 0; y < h; ++y) {
        uint16_t* row = wt + (y + 2) * s;
        // Weights run from 256 for mask 0 down to 1 for mask 255, so they need 16 bits, and a sum
        // of weights is never zero even where the mask is full.
        for (int32_t x = 0; x < w; ++x) row[x + 2] = static_cast<uint16_t>(256 - mask[y * w + x]);
    }
    rvc_pad2_u16(wt, w, h);
}

// The caller's input before the converter reads it: crop inside the
// picture, and every plane's pointer and stride enough for a row of it.
bool input_fits(const rvcVppPicDesc& p) {
    if (p.width <= 0 || p.height <= 0 || p.cropX < 0 || p.cropY < 0) return false;
    // The sums are made in 64 bits so that a large crop offset cannot overflow and pass the test.
    if (int64_t{p.cropX} + p.cropWidth > p.width || int64_t{p.cropY} + p.cropHeight > p.height) return false;
    // Chroma widths round up, so a picture 5 wide needs 3 chroma samples a row.
    const int64_t w = p.width, half = (w + 1) / 2;
    // Bytes a row needs in each plane; 0 means the format does not use that plane, and its pointer
    // and stride are not looked at.
    int64_t need[3] = {w, 0, 0};
    switch (p.format) {
        case ns_util::VIDEOFMT_I420:
        case ns_util::VIDEOFMT_YV12: need[1] = need[2] = half; break;
        case ns_util::VIDEOFMT_NV12:
        case ns_util::VIDEOFMT_NV21: need[1] = 2 * half; break;
        case ns_util::VIDEOFMT_I444: need[1] = need[2] = w; break;
        case ns_util::VIDEOFMT_YUY2:
        case ns_util::VIDEOFMT_YVYU:
        case ns_util::VIDEOFMT_UYVY:
        // Two pixels share four bytes, so a width of 5 needs 12 bytes.
        case ns_util::VIDEOFMT_YUYV: need[0] = 4 * half; break;
        case ns_util::VIDEOFMT_BGR888:
        case ns_util::VIDEOFMT_RGB888: need[0] = 3 * w; break;
        case ns_util::VIDEOFMT_BGRA:
        case ns_util::VIDEOFMT_ARGB:
        case ns_util::VIDEOFMT_RGBA:
        case ns_util::VIDEOFMT_ABGR:
        case ns_util::VIDEOFMT_PRGBA:
        case ns_util::VIDEOFMT_PBGRA: need[0] = 4 * w; break;
        default: return false;
    }
    // A negative stride is refused here as well, since it is below any need. Buffer lengths are
    // not known and so not checked.
    for (int k = 0; k < 3; ++k)
        if (need[k] && (!p.plane[k] || p.stride[k] < need[k])) return false;
    // The converter steps the second chroma plane with the first one's stride.
    if ((p.format == ns_util::VIDEOFMT_I420 || p.format == ns_util::VIDEOFMT_YV12) && p.stride[2] < p.stride[1])
        return false;
    return true;
}

}  // namespace

// Matches std::aligned_alloc in allocate; delete would be wrong for these blocks.
void rvcCFrameBlur::free_block::operator()(void* p) const { std::free(p); }

// Gives null when the object cannot be allocated. The picture buffers are not touched until the
// first Process.
rvcCFrameBlur* rvcCFrameBlur::Create(uint32_t cpu_word) { return new (std::nothrow) rvcCFrameBlur(cpu_word); }

// The kernels are chosen once here, while cpu_word_ is kept for the scalers, converter and
// matting, which are created on first use.
rvcCFrameBlur::rvcCFrameBlur(uint32_t cpu_word)
    : rvcIVppAlgoBase(kTypeId),
      table_(rvcChooseForm(kernels::frame_blur::forms(), cpu_word).fn),
      cpu_word_(cpu_word),
      down2_(rvcChooseForm(kernels::bilinear::forms(), cpu_word).fn->down2to1) {}

// The buffers first, then the owned algorithms: down-scaler, converter,
// up-scaler, matting.
rvcCFrameBlur::~rvcCFrameBlur() {
    // The resets fix the order of release; left to the language, members would go in reverse order
    // of declaration.
    full_blur_.reset();
    input_copy_.reset();
    block* const work[13] = {&luma_pass_,    &u_pass_,         &v_pass_, &luma_padded_, &u_padded_, &v_padded_,
                             &luma_weights_, &chroma_weights_, &small_,  &mask64_,      &mask128_,  &mask256_,
                             &mid_};
    for (block* b : work) b->reset();
    work_ready_ = false;
    down_.reset();
    cvt_.reset();
    up_.reset();
    matting_.reset();
}

// Descriptors are kept by pointer, not copied, and only their format is checked here; geometry is
// checked when Process uses them.
rvcResult rvcCFrameBlur::SetParam(int32_t param, void* value) {
    if (!value) return kNullValue;
    switch (param) {
        case kParamMask: {
            const auto* d = static_cast<const rvcVppPicDesc*>(value);
            if (d->format != kSinglePlane) return kMaskFormat;
            // A new mask also cancels a pending weight mask and whole-frame mode, so a weight mask
            // has to be set after the mask it accompanies.
            mask_ = d;
            whole_frame_ = 0;
            weight_mask_pending_ = false;
            weight_mask_ = nullptr;
            return 0;
        }
        case kParamWeightMask: {
            const auto* d = static_cast<const rvcVppPicDesc*>(value);
            if (d->format != kSinglePlane) return kWeightMaskFormat;
            // This replaces only the mask used for the blur weights. Process still needs mask_ for
            // the composite and returns kNothingToDo without it.
            weight_mask_ = d;
            weight_mask_pending_ = true;
            whole_frame_ = 0;
            return 0;
        }
        case kParamSource: {
            const auto* d = static_cast<const rvcVppPicDesc*>(value);
            if (d->format != ns_util::VIDEOFMT_I420) return kSourceFormat;
            source_ = d;
            source_pending_ = true;
            // Leaves whole-frame mode, so to blur a substitute source over the whole frame, the
            // whole-frame parameter must be set after this one.
            whole_frame_ = 0;
            return 0;
        }
        case kParamWholeFrame: {
            const int32_t v = *static_cast<const int32_t*>(value);
            // A refused value leaves the mode as it was.
            if (v != 1) return kWholeFrameValue;
            whole_frame_ = v;
            return 0;
        }
        case kParamRotation: rotation_ = *static_cast<const int32_t*>(value); return 0;
        default: return kUnknownParam;
    }
}

rvcResult rvcCFrameBlur::Prepare(int32_t w, int32_t h) {
    // Buffers are reused while the crop size stays the same; a missing buffer after an earlier
    // failure also leads back here.
    if (w != w_ || h != h_ || !full_blur_ || !input_copy_) {
        full_blur_.reset();
        input_copy_.reset();
        // Size and descriptors are cleared before allocating, so a failure midway leaves no stale
        // size and no descriptor pointing at freed memory.
        w_ = h_ = 0;
        pictures_.input_copy = pictures_.full_blur = rvcVppPicDesc{};
        const size_t bytes = size_t(w) * h * 3 / 2;
        full_blur_.reset(allocate(bytes));
        if (!full_blur_) return kFullAlloc[0];
        input_copy_.reset(allocate(bytes));
        if (!input_copy_) return kFullAlloc[1];
        pictures_.input_copy = i420(input_copy_.get(), w, h);
        pictures_.full_blur = i420(full_blur_.get(), w, h);
        w_ = w, h_ = h;
    }
    // Called even when the size is unchanged, because an earlier attempt may have failed part way
    // through the working buffers.
    return AllocWork();
}

rvcResult rvcCFrameBlur::AllocWork() {
    if (work_ready_) return 0;
    block* const slots[13] = {&luma_pass_,    &u_pass_,         &v_pass_, &luma_padded_, &u_padded_, &v_padded_,
                              &luma_weights_, &chroma_weights_, &small_,  &mask64_,      &mask128_,  &mask256_,
                              &mid_};
    for (int i = 0; i < 13; ++i) {
        // After a failure work_ready_ stays false, so the next call starts again at the first
        // buffer and reset frees what the earlier attempt had obtained.
        slots[i]->reset(allocate(kWork[i].bytes));
        if (!*slots[i]) return code(kWork[i].failure);
    }
    // The descriptors are laid out only once all buffers exist. Their sizes are fixed, so a change
    // of picture size does not touch them.
    pictures_.mid = i420(mid_.get(), kMidW, kMidH);
    pictures_.small = i420(small_.get(), kSmallW, kSmallH);
    pictures_.mask256 = single(mask256_.get(), kMidW, kMidH);
    pictures_.mask128 = single(mask128_.get(), kSmallW, kSmallH);
    work_ready_ = true;
    return 0;
}

rvcResult rvcCFrameBlur::Scale(const rvcVppPicDesc& src, const rvcVppPicDesc& dst) {
    // Both scalers are created on the first call whichever one is needed, so a pure down-scale can
    // also fail with kNoUpScaler.
    if (!down_) {
        down_.reset(rvcCBilinear::Create(cpu_word_));
        if (!down_) return kNoDownScaler;
    }
    if (!up_) {
        up_.reset(rvcCUpSampleBilinear::Create(cpu_word_));
        if (!up_) return kNoUpScaler;
    }
    // Only a target smaller both ways goes to the down-scaler. 1920 x 1080 to 256 x 144 does; 200
    // x 1080 to 256 x 144 goes to the up-sampler, as do equal sizes.
    if (src.cropWidth > dst.cropWidth && src.cropHeight > dst.cropHeight) return down_->Process(&src, &dst);
    return up_->Process(&src, &dst);
}

void rvcCFrameBlur::rvcCFrameBlur_filter_plane(uint8_t* plane, int32_t w, int32_t h, const uint16_t* weights,
                                               uint8_t* padded, uint8_t* pass) {
    const int32_t s = w + 4;
    // The plane is copied into the middle of padded first, which is what lets the column pass
    // write its result back over plane.
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = padded + (y + 2) * s;
        std::memcpy(row + 2, plane + y * w, size_t(w));
        row[0] = row[1] = row[2];
        row[w + 2] = row[w + 3] = row[w + 1];
    }
    // Whole padded rows are copied, so this must follow the loop above or the corners would hold
    // old data.
    for (int32_t k = 0; k < 2; ++k) {
        std::memcpy(padded + k * s, padded + 2 * s, size_t(s));
        std::memcpy(padded + (h + 2 + k) * s, padded + (h + 1) * s, size_t(s));
    }
    // The row pass reads padded and leaves its result in pass, which the column pass then reads,
    // so the two cannot be swapped.
    table_->row_pass(padded, pass, weights, w, h);
    table_->column_pass(plane, pass, weights, w, h);
}

// Needs small_, mask128_ and mask64_ to be filled already; U and V share one weight array made
// from mask64_.
void rvcCFrameBlur::rvcCFrameBlur_make_weights() {
    auto* lw = reinterpret_cast<uint16_t*>(luma_weights_.get());
    auto* cw = reinterpret_cast<uint16_t*>(chroma_weights_.get());
    fill_weights(lw, mask128_.get(), kSmallW, kSmallH);
    fill_weights(cw, mask64_.get(), kSmallW / 2, kSmallH / 2);
    uint8_t* y = small_.get();
    uint8_t* u = y + kSmallW * kSmallH;
    uint8_t* v = u + kSmallW * kSmallH / 4;
    rvcCFrameBlur_filter_plane(y, kSmallW, kSmallH, lw, luma_padded_.get(), luma_pass_.get());
    // The second call pads the result of the first anew, so luma is reached from up to 4 pixels
    // away. One chroma pass reaches 2 samples, the same distance at half resolution.
    rvcCFrameBlur_filter_plane(y, kSmallW, kSmallH, lw, luma_padded_.get(), luma_pass_.get());
    rvcCFrameBlur_filter_plane(u, kSmallW / 2, kSmallH / 2, cw, u_padded_.get(), u_pass_.get());
    rvcCFrameBlur_filter_plane(v, kSmallW / 2, kSmallH / 2, cw, v_padded_.get(), v_pass_.get());
}

rvcResult rvcCFrameBlur::BlurStage(const rvcVppPicDesc* out) {
    // There are three ways to fill mask128_: from the pending weight mask, with zeros for the
    // whole frame, or by scaling the caller's mask.
    if (weight_mask_pending_) {
        if (!weight_mask_ || !weight_mask_->plane[0]) return kWeightMaskMissing;
        // The weight mask is read as 256 x 144 at its own stride.
        const rvcVppPicDesc& m = *weight_mask_;
        if (m.width < kMidW || m.height < kMidH || m.stride[0] < kMidW) return kWeightMaskGeometry;
        // Reads 256 x 144 samples from the plane's origin, whatever its crop, and halves them to
        // 128 x 72.
        down2_(m.plane[0], m.stride[0], mask128_.get(), kSmallW, kSmallW, kSmallH);
        weight_mask_pending_ = false;
        weight_mask_ = nullptr;
    } else if (whole_frame_) {
        // A zero mask gives each pixel the weight 256, which makes the weighted mean a plain one.
        std::memset(mask128_.get(), 0, size_t(kSmallW) * kSmallH);
        std::memset(mask64_.get(), 0, size_t(kSmallW) * kSmallH / 4);
    } else {
        // mask_ is not null here, since Process returns early when there is neither a mask nor
        // whole-frame mode.
        if (const rvcResult r = Scale(*mask_, pictures_.mask256)) return r;
        if (const rvcResult r = Scale(pictures_.mask256, pictures_.mask128)) return r;
    }
    // The chroma mask is halved from the luma one so both planes weigh the same area; the
    // whole-frame branch has already zeroed it.
    if (!whole_frame_) down2_(mask128_.get(), kSmallW, mask64_.get(), kSmallW / 2, kSmallW / 2, kSmallH / 2);
    rvcCFrameBlur_make_weights();
    // Whole-frame mode scales straight into the caller's picture, while mask mode needs the
    // full-size blur in a buffer for the composite.
    return Scale(pictures_.small, whole_frame_ ? *out : pictures_.full_blur);
}

rvcResult rvcCFrameBlur::Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) {
    if (!mask_ && whole_frame_ == 0) return kNothingToDo;
    // Odd crops are refused because chroma is held at half size: OR-ing the two sizes has bit 0
    // set if either is odd.
    if (!in || !out || !in->plane[0] || in->cropWidth <= 0 || in->cropHeight <= 0 ||
        (in->cropWidth | in->cropHeight) & 1)
        return kBadInput;
    if (!input_fits(*in)) return kBadInput;
    const int32_t w = in->cropWidth, h = in->cropHeight;
    // Decided once, before any stage runs, and used for the checks, the early return and the
    // composite.
    const bool mask_mode = whole_frame_ == 0;
    if (mask_mode) {
        // The composite reads the mask at its own stride over the input's
        // crop, and writes the output's planes from their origins over W x H
        // with chroma rows at half the luma stride.
        const rvcVppPicDesc& m = *mask_;
        // The mask's crop must equal the input's in size but may lie elsewhere in its own plane.
        // The sums are 64-bit to avoid overflow.
        if (!m.plane[0] || m.cropWidth != w || m.cropHeight != h || m.cropX < 0 || m.cropY < 0 ||
            int64_t{m.cropX} + w > m.width || int64_t{m.cropY} + h > m.height || m.stride[0] < m.width)
            return kMaskGeometry;
        if (in->format != ns_util::VIDEOFMT_I420 && in->format != ns_util::VIDEOFMT_NV12) return kCompositeFormat;
        if (out->format != ns_util::VIDEOFMT_I420) return kCompositeFormat;
        // The composite steps planar chroma rows by half the luma stride and
        // NV12's interleaved rows by the luma stride.
        if (out->width < w || out->height < h || out->stride[0] < w || out->stride[1] < out->stride[0] / 2 ||
            out->stride[2] < out->stride[0] / 2)
            return kOutputTooSmall;
        if (in->format == ns_util::VIDEOFMT_NV12
                ? in->stride[1] < in->stride[0]
                : in->stride[1] < in->stride[0] / 2 || in->stride[2] < in->stride[0] / 2)
            return kBadInput;
        if (in->width < w || in->height < h || in->stride[0] < w || !in->plane[1] ||
            (in->format == ns_util::VIDEOFMT_I420 && !in->plane[2]))
            return kBadInput;
    } else if (out->format != ns_util::VIDEOFMT_I420 || !input_fits(*out)) {
        // The scaled-up blur lands in the output's crop.
        return kOutputTooSmall;
    }
    // Comes after the geometry checks, so a refused call neither frees nor resizes the buffers.
    if (const rvcResult r = Prepare(w, h)) return r;
    const rvcVppPicDesc& mid = pictures_.mid;
    const rvcVppPicDesc& small = pictures_.small;
    // The substitute source feeds the blur alone; in mask mode the sharp pixels still come from
    // in.
    if (source_pending_) {
        if (const rvcResult r = Scale(*source_, small)) return r;
        // Cleared only after the scale succeeds, so a failed call keeps the source pending.
        source_pending_ = false;
        source_ = nullptr;
    } else {
        if (!cvt_) {
            cvt_.reset(rvcCColorSpaceCvt::Create(cpu_word_));
            if (!cvt_) return kNoConverter;
        }
        // The chain is input to I420 at full size, then 256 x 144, then 128 x 72. Each step reads
        // what the one before it wrote.
        if (const rvcResult r = cvt_->Process(in, &pictures_.input_copy)) return r;
        if (const rvcResult r = Scale(pictures_.input_copy, mid)) return r;
        if (const rvcResult r = Scale(mid, small)) return r;
    }
    if (const rvcResult r = BlurStage(out)) return r;
    if (!mask_mode) {
        // The mode lasts for one successful Process; after an error it stays set.
        whole_frame_ = 0;
        return 0;
    }
    if (!matting_) {
        matting_.reset(rvcCMatting::Create(cpu_word_));
        if (!matting_) return kNoMatting;
    }
    // Whole-frame output had its planes checked by input_fits; mask mode checks them here, before
    // the composite writes.
    if (!out->plane[0] || !out->plane[1] || !out->plane[2]) return kNullOutPlane;
    const rvcVppPicDesc& m = *mask_;
    // Moves to the first mask sample of the crop; rows then advance by the mask's own stride.
    const uint8_t* alpha = m.plane[0] + m.cropY * m.stride[0] + m.cropX;
    const rvcVppPicDesc& blur = pictures_.full_blur;
    const uint8_t* by = blur.plane[0];
    const uint8_t* bu = blur.plane[1];
    const uint8_t* bv = blur.plane[2];
    const auto& k = matting_->table();
    if (in->format == ns_util::VIDEOFMT_NV12)
        k.matteNv12OnI420(alpha, m.stride[0], in->plane[0], in->plane[1], in->stride[0], by, bu, bv, w, out->plane[0],
                          out->plane[1], out->plane[2], out->stride[0], w, h);
    else
        k.matteI420OnI420(alpha, m.stride[0], in->plane[0], in->plane[1], in->plane[2], in->stride[0], by, bu, bv, w,
                          out->plane[0], out->plane[1], out->plane[2], out->stride[0], w, h);
    // Reached only on success, so after an error the mask is still set for another try.
    mask_ = nullptr;
    whole_frame_ = 0;
    return 0;
}

}  // namespace ns_vpp
