/*
 * Combines pictures, masks and block maps for one video method object: it scales, crops, blends a
 * foreground over a background, erases by mask, turns masks into block maps and remaps face
 * rectangles. SetParam() stores inputs such as the background and the mask record, which later
 * Control() calls use, so they must be set first. Control() picks the operation; the private
 * methods behind it check their input, create helper objects on first use and reuse growing
 * buffers. Pixel loops go through the kernel table chosen at construction. The state is kept
 * without locking, so calls on one object must not overlap.
 */
#include "vpp/special_method.h"

#include "vpp/blend_local.h"
#include "vpp/blockmap_helper.h"
#include "vpp/composite_rows.h"
#include "vpp/face_list.h"
#include "vpp/kernel_choice.h"
#include "vpp/picture_checks.h"
#include "vpp/special_pictures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace ns_vpp {

using ns_util::rvcFail;
using ns_util::rvcFailed;
namespace k = ns_util::kind;
using namespace special_pictures;

namespace {

// Failure sites of this class.
enum site : uint32_t {
    // The values run from 0x260 to 0x27F. Checks that share a name add multiples of 0x100, which
    // cannot land on another name in the list. A new name in the middle renumbers those after it.
    kSiteSetNull = 0x260,
    kSiteBgPlanes,
    kSiteBgSize,
    kSiteBgBuffer,
    kSiteBgConverter,
    kSiteControlNull,
    kSiteScalers,
    kSiteMapNull,
    kSiteMapSize,
    kSiteMapBuffer,
    kSiteMapGrid,
    kSiteFitNull,
    kSiteFitLarge,
    kSiteFitSmall,
    kSitePictureNull,
    kSiteComposeFormat,
    kSiteComposeSize,
    kSiteComposeCrop,
    kSiteFillRecord,
    kSiteFillSize,
    kSiteFillBuffer,
    kSiteBarsFormat,
    kSiteFacesNull,
    kSiteFacesSize,
    kSiteAlphaFormat,
    kSiteAlphaSize,
    kSiteBlendLocal,
    kSiteSegment,
    kSiteConvert,
    kSiteHelper,
    kSiteFillGrid,
    kSiteErase,
};

// Extension words a picture must carry for word 8 to be read.
constexpr int32_t kSegmentWord = 8;

constexpr int32_t kFixedOne = 0x10000;

// min(num_w / den_w, num_h / den_h) in 16.16: 1.0 when a denominator is 0.
int64_t min_ratio(int64_t num_w, int64_t num_h, int64_t den_w, int64_t den_h) {
    if (den_w == 0 || den_h == 0) return kFixedOne;
    // Cross-multiplying compares the two ratios without losing precision to a division. Fitting
    // 1920 x 1080 into 640 x 480 compares 480 * 1920 with 640 * 1080, so the width decides and the
    // result is 640 * 65536 / 1920 = 21845.
    if (num_h * den_w < num_w * den_h) return num_h == den_h ? kFixedOne : num_h * kFixedOne / den_h;
    return num_w == den_w ? kFixedOne : num_w * kFixedOne / den_w;
}

// ((s x n + 0.5) >> 16) + 1, made even and kept within `limit` (even).
int32_t scaled_even(int64_t s, int32_t n, int32_t limit) {
    // Adding 1 before clearing the low bit rounds an odd size up and leaves an even one alone.
    // With s = 21845, 1920 becomes 640 and 1080 becomes 360; a rounded size of 359 would also
    // become 360.
    const int64_t v = (((s * n + 0x8000) >> 16) + 1) & ~int64_t{1};
    return static_cast<int32_t>(std::clamp<int64_t>(v, 0, limit & ~1));
}

uint8_t clamp_byte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

// The non-throwing new returns null when memory runs out, so the caller must test the result.
rvcCSpecialMethod* rvcCSpecialMethod::Create(uint32_t cpu_word) { return new (std::nothrow) rvcCSpecialMethod(cpu_word); }

rvcCSpecialMethod::rvcCSpecialMethod(uint32_t cpu_word) : rvcIVppAlgoBase(kTypeId), cpu_word_(cpu_word) {
    // The table is chosen once from the caller's CPU word and stays with the object; a later
    // reselect() in the kernel family does not change it.
    const auto& form = rvcChooseForm(kernels::special::forms(), cpu_word);
    table_ = form.fn;
    form_name_ = form.name;
    mask_record_.erodeRadius = 0;
}

rvcCSpecialMethod::~rvcCSpecialMethod() = default;

// Helpers that already exist are kept, so this is cheap to call before each operation. After a
// failure the ones created so far stay, and the next call carries on from the missing one.
rvcResult rvcCSpecialMethod::EnsureScalers() {
    if (!upsampler_) upsampler_.reset(rvcCUpsample::Create(cpu_word_));
    if (!upsampler_) return rvcFail(kSiteScalers, k::no_memory_object);
    if (!downscaler_) downscaler_.reset(rvcCBilinear::Create(cpu_word_));
    if (!downscaler_) return rvcFail(kSiteScalers + 0x100, k::no_memory_object);
    if (!matting_) matting_.reset(rvcCMatting::Create(cpu_word_));
    if (!matting_) return rvcFail(kSiteScalers + 0x200, k::no_memory_object);
    if (!upscaler_) upscaler_.reset(rvcCUpSampleBilinear::Create(cpu_word_));
    if (!upscaler_) return rvcFail(kSiteScalers + 0x300, k::no_memory_object);
    return 0;
}

rvcResult rvcCSpecialMethod::EnsureBlendLocal() {
    // Created apart from the scalers because only parameters 21 to 23 and operation 24 need it.
    if (!blend_local_) blend_local_.reset(rvcCBlendLocal::Create(cpu_word_));
    return blend_local_ ? 0 : rvcFail(kSiteBlendLocal, k::no_memory_object);
}

rvcResult rvcCSpecialMethod::Scale(const rvcVppPicDesc& in, const rvcVppPicDesc& out) {
    // The downscaler is used only when both sides shrink. 640 x 480 to 320 x 480 goes to the
    // upscaler, as do equal sizes. Both pointers are used unchecked, so EnsureScalers() must have
    // succeeded before.
    if (out.cropWidth < in.cropWidth && out.cropHeight < in.cropHeight) return downscaler_->Process(&in, &out);
    return upscaler_->Process(&in, &out);
}

rvcResult rvcCSpecialMethod::FitWithBars(const rvcVppPicDesc& in, const rvcVppPicDesc& out) {
    // The smaller of the two ratios makes the whole input fit inside the output. A 1920 x 1080
    // input in a 640 x 480 output gives a 640 x 360 picture with a bar of 60 rows above and below
    // it.
    const int64_t s = min_ratio(out.cropWidth, out.cropHeight, in.cropWidth, in.cropHeight);
    rvcVppPicDesc bar = out;
    bar.cropWidth = scaled_even(s, in.cropWidth, out.cropWidth);
    bar.cropHeight = scaled_even(s, in.cropHeight, out.cropHeight);
    bar.cropX = out.cropX + (out.cropWidth - bar.cropWidth) / 2;
    bar.cropY = out.cropY + (out.cropHeight - bar.cropHeight) / 2;
    // Clears whole rows of plane 0, including samples outside the crop, and has to come before the
    // scaling, which writes into the same plane. Only one plane is cleared, so this suits grey
    // pictures.
    std::memset(out.plane[0], 0, static_cast<size_t>(out.stride[0] * out.height));
    return Scale(in, bar);
}

rvcResult rvcCSpecialMethod::CropToFill(const rvcVppPicDesc& in, const rvcVppPicDesc& out) {
    // The roles are swapped against FitWithBars(): the output shape is enlarged until it touches
    // the input's nearer limit. For a 1920 x 1080 input and a 1080 x 1080 output the ratio is 1.0
    // and the part taken is 1080 x 1080 starting at x = 420.
    const int64_t s = min_ratio(in.cropWidth, in.cropHeight, out.cropWidth, out.cropHeight);
    rvcVppPicDesc part = in;
    part.cropWidth = scaled_even(s, out.cropWidth, in.cropWidth);
    part.cropHeight = scaled_even(s, out.cropHeight, in.cropHeight);
    part.cropX = in.cropX + (in.cropWidth - part.cropWidth) / 2;
    part.cropY = in.cropY + (in.cropHeight - part.cropHeight) / 2;
    return Scale(part, out);
}

rvcResult rvcCSpecialMethod::SetParam(int32_t param, void* value) {
    if (!value) return rvcFail(kSiteSetNull, k::null_pointer);
    switch (param) {
        case 2: {
            const auto* bg = static_cast<const rvcVppPicDesc*>(value);
            // A failed call leaves no background: an unconverted picture must
            // never be taken for I420 later.
            background_ = nullptr;
            // background_buf_ also holds the solid fill of CompositeOverFill(). No real area
            // equals -1, so this forces that fill to be drawn again after a conversion may have
            // overwritten it.
            fill_size_ = -1;
            if (!has_planes(*bg)) return rvcFail(kSiteBgPlanes, k::null_pointer);
            if (bg->format == ns_util::VIDEOFMT_I420) {
                // Only the pointer is kept for an I420 picture, so the caller's descriptor and
                // planes must outlive its use as background.
                background_ = bg;
                return 0;
            }
            if (!checks::sane_size(*bg) || !checks::rows_fit(*bg) || !checks::crop_inside(*bg))
                return rvcFail(kSiteBgSize, k::bad_size);
            // Chroma sizes round up so that an odd last column or row still has chroma: 5 x 3 luma
            // takes 3 x 2 samples in each chroma plane, 15 + 6 + 6 = 27 bytes in all.
            const int32_t w = bg->width, h = bg->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
            if (!background_buf_.reserve(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch, kSiteBgBuffer))
                return rvcFail(kSiteBgBuffer, k::no_memory_block);
            if (!converter_) converter_.reset(rvcCColorSpaceCvt::Create(cpu_word_));
            if (!converter_) return rvcFail(kSiteBgConverter, k::no_memory_object);
            // Starting from a copy keeps the crop rectangle, which stays valid because the whole
            // picture is converted at its own size.
            own_background_ = *bg;
            own_background_.format = ns_util::VIDEOFMT_I420;
            own_background_.plane[0] = background_buf_.data();
            own_background_.plane[1] = own_background_.plane[0] + static_cast<size_t>(w) * h;
            own_background_.plane[2] = own_background_.plane[1] + static_cast<size_t>(cw) * ch;
            own_background_.stride[0] = w;
            own_background_.stride[1] = own_background_.stride[2] = cw;
            own_background_.planeSize[0] = w * h;
            own_background_.planeSize[1] = own_background_.planeSize[2] = cw * ch;
            own_background_.ext = nullptr;
            own_background_.extSize = 0;
            const rvcResult r = converter_->Process(bg, &own_background_);
            if (rvcFailed(r)) return r;
            // Published only after the conversion has succeeded, so a failure leaves background_
            // null.
            background_ = &own_background_;
            return 0;
        }
        case 6:
            // The record is copied but its mask pointer still refers to the caller's samples,
            // which must stay valid until the operation that uses them has run.
            std::memcpy(&mask_record_, value, sizeof mask_record_);
            mask_record_set_ = true;
            return 0;
        case 12:
            // Reads as many bytes as placement_ holds, so value must point to at least that much.
            std::memcpy(placement_, value, sizeof placement_);
            return 0;
        case 13:
            // Keeps the pointer without a copy: the descriptor has to stay alive as long as it may
            // be used.
            aux_mask_ = static_cast<const rvcVppPicDesc*>(value);
            return 0;
        case 21:
        case 22:
        case 23: {
            const rvcResult r = EnsureBlendLocal();
            if (rvcFailed(r)) return r;
            // The blend helper numbers its parameters from 0, so 21, 22 and 23 arrive there as 0,
            // 1 and 2.
            return blend_local_->SetParam(param - 21, value);
        }
        default:
            // Unknown parameters are accepted and ignored, so success here does not prove that a
            // value was stored.
            return 0;
    }
}

rvcResult rvcCSpecialMethod::Control(int32_t op, void* a, void* b) {
    if (!a || !b) return rvcFail(kSiteControlNull, k::null_pointer);
    // b points to a pointer, not to the object itself. It must be non-null for each operation,
    // even for 24, which works on a alone; whether the inner pointer may be null is decided case
    // by case.
    void* second = *static_cast<void**>(b);
    const auto* pa = static_cast<const rvcVppPicDesc*>(a);
    const auto* pb = static_cast<const rvcVppPicDesc*>(second);
    switch (op) {
        case 0:
            if (!second) return rvcFail(kSiteMapNull, k::null_pointer);
            return BlockMapFromMask(*static_cast<const rvcVppMaskRecord*>(a), *static_cast<rvcVppBlockMap*>(second));
        case 4: {
            if (!second) return rvcFail(kSiteFitNull, k::null_pointer);
            const auto* frame = static_cast<const int32_t*>(a);
            auto* r = static_cast<int32_t*>(second);
            if (r[2] > 4096 || r[3] > 2196) return rvcFail(kSiteFitLarge, k::null_pointer);
            // Lower limits come before the division below: a height above 1 keeps the ratio
            // finite, and a frame side above 2 leaves at least 2 after rounding down to even.
            if (frame[0] <= 2 || frame[1] <= 2 || r[2] <= 1 || r[3] <= 1) return rvcFail(kSiteFitSmall, k::out_of_range);
            int32_t x = std::max(r[0], 0), y = std::max(r[1], 0);
            const int32_t fw = frame[0] & ~1, fh = frame[1] & ~1;
            const double ratio = static_cast<double>(r[2]) / r[3];
            int32_t w = r[2], h = r[3];
            // Width is limited first and height second, each time deriving the other side from the
            // original ratio. A 2000 x 1000 rectangle at (100, 50) in a 1280 x 720 frame becomes
            // 1280 x 640; it is then moved left to x = 0 and keeps y = 50.
            if (w > fw) w = fw, h = static_cast<int32_t>(fw / ratio);
            if (h > fh) h = fh, w = static_cast<int32_t>(fh * ratio);
            x &= ~1, y &= ~1, w &= ~1, h &= ~1;
            // The sum is taken in 64 bits because x comes from the caller and may be near the
            // int32 maximum. As w does not exceed fw, the new x cannot be negative.
            if (int64_t{x} + w > fw) x = fw - w;
            if (int64_t{y} + h > fh) y = fh - h;
            r[0] = x, r[1] = y, r[2] = w, r[3] = h;
            return 0;
        }
        case 14: {
            if (!pb) return rvcFail(kSitePictureNull, k::null_pointer);
            const rvcResult r = EnsureScalers();
            return rvcFailed(r) ? r : CropToFill(*pa, *pb);
        }
        case 15:
            if (!pb) return rvcFail(kSitePictureNull + 0x100, k::null_pointer);
            return AlphaComposite(pa, *pb);
        case 16:
            if (!pb) return rvcFail(kSitePictureNull + 0x200, k::null_pointer);
            return CompositeOverFill(*pa, *pb);
        case 17: {
            if (!pb) return rvcFail(kSitePictureNull + 0x300, k::null_pointer);
            auto* in = static_cast<rvcVppPicDesc*>(a);
            if (in->format != kFormatGrey || pb->format != kFormatGrey) return rvcFail(kSiteBarsFormat, k::null_pointer);
            if (!checks::single_plane(*in) || !checks::single_plane(*pb) || !checks::sane_size(*pb) ||
                !checks::crop_inside(*in) || !checks::crop_inside(*pb))
                return rvcFail(kSiteBarsFormat + 0x100, k::null_pointer);
            const rvcResult r = EnsureScalers();
            if (rvcFailed(r)) return r;
            // The rounding is written back into the caller's input descriptor. Rounding both
            // position and size down keeps the crop inside the picture that was checked above.
            in->cropX &= ~1, in->cropY &= ~1, in->cropWidth &= ~1, in->cropHeight &= ~1;
            return FitWithBars(*in, *pb);
        }
        case 18:
        case 19: {
            if (!second) return 0;
            const auto* c = static_cast<const uint8_t*>(a);
            // The input bytes are taken in the order red, green, blue. Operation 18 produces
            // limited range, where white gives luma (56228 >> 8) + 16 = 235, and operation 19 full
            // range, where white gives 255.
            const int r = c[0], g = c[1], bl = c[2];
            auto* out = static_cast<uint8_t*>(second);
            if (op == 18) {
                out[0] = clamp_byte(((66 * r + 129 * g + 25 * bl + 128) >> 8) + 16);
                // The chroma weights in each formula add up to 0, so greys give exactly 128.
                out[1] = clamp_byte(((-38 * r - 74 * g + 112 * bl + 128) >> 8) + 128);
                out[2] = clamp_byte(((112 * r - 94 * g - 18 * bl + 128) >> 8) + 128);
            } else {
                out[0] = clamp_byte((77 * r + 150 * g + 29 * bl + 128) >> 8);
                // The clamp matters here: pure blue gives (32768 >> 8) + 128 = 256.
                out[1] = clamp_byte(((128 * bl - 43 * r - 85 * g + 128) >> 8) + 128);
                out[2] = clamp_byte(((128 * r - 107 * g - 21 * bl + 128) >> 8) + 128);
            }
            return 0;
        }
        case 20:
            if (!second) return rvcFail(kSiteFacesNull, k::null_pointer);
            return RemapFaces(static_cast<const int32_t*>(a), second);
        case 24: {
            const rvcResult r = EnsureBlendLocal();
            // The same descriptor is passed as source and destination, so the picture is changed
            // in place.
            return rvcFailed(r) ? r : blend_local_->Process(pa, pa);
        }
        case 29:
            if (!pb) return rvcFail(kSiteAlphaFormat, k::null_pointer);
            return Unpremultiply(*pa, *pb);
        case 10:
            if (!pb) return rvcFail(kSitePictureNull + 0x400, k::null_pointer);
            return BlockMapFill(*pa, *pb);
        case 7:
            if (!pb) return rvcFail(kSitePictureNull + 0x500, k::null_pointer);
            return EraseOutsideMask(*pa, *pb);
        case 1:
        case 9:
            if (!pb) return rvcFail(kSitePictureNull + 0x600, k::null_pointer);
            return CompositeSegmented(*pa, *static_cast<rvcVppPicDesc*>(second), op);
        case 3:
            if (!pb) return rvcFail(kSitePictureNull + 0x700, k::null_pointer);
            return CompositeWithMask(*pa, *pb);
        case 11:
            if (!pb) return rvcFail(kSitePictureNull + 0x800, k::null_pointer);
            return CompositeAuxMask(*pa, *pb);
        case 8:
            if (!pb) return rvcFail(kSitePictureNull + 0x900, k::null_pointer);
            return MaskAndPicture(*pa, *pb);
        default:
            return 0;
    }
}

rvcResult rvcCSpecialMethod::BlockMapFromMask(const rvcVppMaskRecord& rec, rvcVppBlockMap& map) {
    if (!rec.mask || !map.data) return rvcFail(kSiteMapNull + 0x100, k::null_pointer);
    // The rectangle's width and height are the size the mask is brought to, and the block grid is
    // laid over that size. Its position is not used here.
    const int32_t W = rec.rect[2], H = rec.rect[3];
    if (W <= 0 || H <= 0 || W > 16384 || H > 16384 || rec.mask_width <= 0 || rec.mask_height <= 0 ||
        rec.mask_width > 16384 || rec.mask_height > 16384 || rec.mask_stride < rec.mask_width)
        return rvcFail(kSiteMapSize, k::bad_size);
    if (!mask_buf_.reserve(static_cast<size_t>(W) * H, kSiteMapBuffer)) return rvcFail(kSiteMapBuffer, k::no_memory_block);
    const rvcResult ready = EnsureScalers();
    if (rvcFailed(ready)) return ready;
    const uint8_t* mask = rec.mask;
    int64_t stride = rec.mask_stride;
    if (rec.mask_width != W || rec.mask_height != H) {
        const rvcVppPicDesc src = grey_plane(rec.mask, rec.mask_width, rec.mask_height, rec.mask_stride);
        const rvcVppPicDesc dst = grey_plane(mask_buf_.data(), W, H, W);
        // Mode 2 keeps the mask's proportions and surrounds it with zeros; other modes stretch it
        // over the whole rectangle.
        const rvcResult r = rec.mode == 2 ? FitWithBars(src, dst) : Scale(src, dst);
        if (rvcFailed(r)) return r;
        mask = mask_buf_.data(), stride = W;
    }
    const int64_t cols = map.columns, rows = map.rows, bw = map.block_width, bh = map.block_height;
    if (cols <= 0 || rows <= 0 || bw <= 0 || bh <= 0) return rvcFail(kSiteMapGrid, k::out_of_range);
    const int64_t over_w = cols * bw - W, over_h = rows * bh - H;
    // The grid must reach the edge and may overshoot by up to one full block. With a width of 96
    // and blocks of 16, both 6 and 7 columns pass; the seventh is then 0 wide and its blocks get
    // the value 0.
    if (over_w < 0 || over_w > bw || over_h < 0 || over_h > bh) return rvcFail(kSiteMapGrid + 0x100, k::out_of_range);
    uint8_t* out = map.data;
    for (int64_t c = 0; c < cols; ++c)
        for (int64_t i = 0; i < rows; ++i) {
            // Bytes are written down even columns and up odd ones. With 3 rows, the second column
            // is visited as rows 2, 1, 0. ReorderMap() undoes this order.
            const int64_t r = (c & 1) ? rows - 1 - i : i;
            const int32_t x = static_cast<int32_t>(c * bw), y = static_cast<int32_t>(r * bh);
            const int32_t w = static_cast<int32_t>(std::min<int64_t>(bw, W - x));
            const int32_t h = static_cast<int32_t>(std::min<int64_t>(bh, H - y));
            const uint32_t sum = w > 0 && h > 0 ? table_->plane_sum(mask + y * stride + x, stride, w, h) : 0;
            // Mode 2 has three classes: 0 for a sum up to 16, 2 when each sample is 255, and 1 for
            // the rest. A complete 16 x 16 block is full at 65280; a block cut by the edge is
            // compared with its clipped size. Both sides wrap modulo 2^32, so they stay
            // comparable.
            if (rec.mode == 2) {
                const uint32_t full = 255u * static_cast<uint32_t>(std::max(w, 0)) * static_cast<uint32_t>(std::max(h, 0));
                *out++ = sum <= 16 ? 0 : sum == full ? 2 : 1;
            } else {
                *out++ = sum > 0 ? 1 : 0;
            }
        }
    return 0;
}

rvcResult rvcCSpecialMethod::AlphaComposite(const rvcVppPicDesc* three, const rvcVppPicDesc& out) {
    // three points to an array of descriptors in fixed order: foreground, grey mask, background.
    const rvcVppPicDesc& fg = three[0];
    const rvcVppPicDesc& al = three[1];
    const rvcVppPicDesc& bg = three[2];
    if (fg.format != ns_util::VIDEOFMT_I420 || al.format != kFormatGrey || bg.format != ns_util::VIDEOFMT_I420 ||
        out.format != ns_util::VIDEOFMT_I420)
        return rvcFail(kSiteComposeFormat, k::null_pointer);
    if (!checks::i420_planes(fg) || !checks::single_plane(al) || !checks::i420_planes(bg) || !checks::i420_planes(out))
        return rvcFail(kSiteComposeFormat + 0x100, k::null_pointer);
    // Nothing is scaled here: the output crop sets the size and the three inputs must match it
    // exactly.
    const int32_t w = out.cropWidth, h = out.cropHeight;
    for (const rvcVppPicDesc* p : {&fg, &al, &bg})
        if (p->cropWidth != w || p->cropHeight != h) return rvcFail(kSiteComposeSize, k::null_pointer);
    // Crops of the I420 pictures must be even because chroma has half the resolution. The grey
    // mask has no chroma, so it is only checked for staying inside its picture.
    for (const rvcVppPicDesc* p : {&fg, &bg, &out})
        if (!checks::crop_inside(*p) || !checks::crop_even(*p)) return rvcFail(kSiteComposeCrop, k::bad_size);
    if (!checks::crop_inside(al)) return rvcFail(kSiteComposeCrop + 0x100, k::bad_size);
    // The blend routine comes from the matting helper's table, which exists only after this call.
    const rvcResult ready = EnsureScalers();
    if (rvcFailed(ready)) return ready;
    rvcBlendRowPairs(matting_->table().matteI420OnI420, al.plane[0] + al.cropY * al.stride[0] + al.cropX, al.stride[0],
                     rvcI420At(fg, fg.cropX, fg.cropY), rvcI420At(bg, bg.cropX, bg.cropY),
                     rvcI420At(out, out.cropX, out.cropY), w, h);
    return 0;
}

rvcResult rvcCSpecialMethod::CompositeOverFill(const rvcVppPicDesc& in, const rvcVppPicDesc& out) {
    const rvcVppMaskRecord& rec = mask_record_;
    // Needs a mode 2 record from parameter 6. The record is not consumed, so the same one serves
    // repeated calls.
    if (!mask_record_set_ || rec.mode != 2 || !rec.mask) return rvcFail(kSiteFillRecord, k::null_pointer);
    if (rec.mask_width <= 0 || rec.mask_height <= 0 || rec.mask_width > 16384 || rec.mask_height > 16384 ||
        rec.mask_stride < rec.mask_width)
        return rvcFail(kSiteFillRecord + 0x100, k::bad_size);
    if (in.format != ns_util::VIDEOFMT_I420 || !checks::i420_planes(in))
        return rvcFail(kSiteComposeFormat + 0x200, k::null_pointer);
    if (!checks::crop_inside(in) || !checks::crop_even(in)) return rvcFail(kSiteComposeCrop + 0x200, k::bad_size);
    const int32_t w = in.cropWidth, h = in.cropHeight;
    if (w <= 0 || h <= 0) return rvcFail(kSiteFillSize, k::bad_size);
    const rvcResult ready = EnsureScalers();
    if (rvcFailed(ready)) return ready;
    // The work picture, sizes rounded up to 16.
    const int32_t ws = (w + 15) & ~15, hs = (h + 15) & ~15;
    if (!work_buf_.reserve(static_cast<size_t>(ws) * hs * 3 / 2, kSiteFillBuffer))
        return rvcFail(kSiteFillBuffer, k::no_memory_block);
    // The fill picture in the background's buffer, drawn again only when
    // the colour or the size changes.
    const int64_t total = int64_t{w} * h;
    if (!background_buf_.reserve(static_cast<size_t>(total * 3 / 2), kSiteFillBuffer + 0x100))
        return rvcFail(kSiteFillBuffer + 0x100, k::no_memory_block);
    // The fill now becomes the current background, so a picture set earlier through parameter 2 is
    // no longer in use.
    own_background_ = i420_in(background_buf_.data(), w, h, w, h);
    background_ = &own_background_;
    const uint8_t colour[3] = {rec.fill_y, rec.fill_u, rec.fill_v};
    // Comparing the area is enough, since each plane holds a single value and its size depends on
    // the area alone: 640 x 360 and 480 x 480 both have 230400 luma samples and can share one
    // drawing.
    if (total != fill_size_ || std::memcmp(colour, fill_colour_, 3) != 0) {
        std::memset(own_background_.plane[0], colour[0], static_cast<size_t>(total));
        std::memset(own_background_.plane[1], colour[1], static_cast<size_t>(total / 4));
        std::memset(own_background_.plane[2], colour[2], static_cast<size_t>(total / 4));
        std::memcpy(fill_colour_, colour, 3);
        fill_size_ = total;
        ++fills_drawn_;
    }
    rvcVppPicDesc mask = grey_plane(rec.mask, rec.mask_width, rec.mask_height, rec.mask_stride);
    if (rec.mask_width != w || rec.mask_height != h) {
        // The fitted mask goes to the work buffer, so the caller's mask samples are left
        // untouched. Its bars hold 0.
        rvcVppPicDesc fitted = grey_plane(work_buf_.data(), w, h, ws);
        const rvcResult r = FitWithBars(mask, fitted);
        if (rvcFailed(r)) return r;
        mask = fitted;
    }
    // Darkens bright luma directly in the input picture, so the caller's samples change. Running
    // it again on the same picture darkens further: 255 becomes 224, then 206.
    table_->highlight_rolloff(in.plane[0] + in.cropY * in.stride[0] + in.cropX, in.stride[0], w, h);
    const rvcVppPicDesc three[3] = {in, mask, own_background_};
    return AlphaComposite(three, out);
}

rvcResult rvcCSpecialMethod::RemapFaces(const int32_t* rects, void* list_ptr) {
    // Three rectangles of x, y, width, height lie one after the other: source, destination and
    // frame. Only the frame's width and height are used.
    const int32_t* S = rects;
    const int32_t* D = rects + 4;
    const int32_t* F = rects + 8;
    // When source and destination are equal the list is left as it is, without the visibility test
    // or the rescaling to the frame.
    if (std::equal(S, S + 4, D) && S[2] != 0 && S[3] != 0 && F[2] != 0 && F[3] != 0) return 0;
    // Frame sizes of 0, source sizes of 0 or below and negative destination
    // sizes (the region arithmetic would overflow for them).
    if (S[2] <= 0 || S[3] <= 0 || F[2] == 0 || F[3] == 0 || D[2] < 0 || D[3] < 0)
        return rvcFail(kSiteFacesSize, k::null_pointer);
    auto& list = *static_cast<rvcVppFaceList*>(list_ptr);
    // Finds the visible source part with the arithmetic of CropToFill(), so faces follow the same
    // crop as the picture. A 1920 x 1080 source at the origin and a 540 x 540 destination give s =
    // 2.0, t = v = 1080 and u = 420, so x0 is 420 / 1920 = 0.21875.
    const int64_t s = min_ratio(S[2], S[3], D[2], D[3]);
    const int64_t t = (((s * D[2] + 0x8000) >> 16) + 1) & ~int64_t{1};
    const int64_t v = (((s * D[3] + 0x8000) >> 16) + 1) & ~int64_t{1};
    const int64_t u = S[0] + (S[2] - t) / 2, m = S[1] + (S[3] - v) / 2;
    const float sw = static_cast<float>(S[2]), sh = static_cast<float>(S[3]);
    const float x0 = static_cast<float>(u) / sw, x1 = static_cast<float>(u + t) / sw;
    const float y0 = static_cast<float>(m) / sh, y1 = static_cast<float>(m + v) / sh;
    const float tf = static_cast<float>(t), vf_ = static_cast<float>(v);
    const float uf = static_cast<float>(u), mf = static_cast<float>(m);
    // The count comes from the caller; clamping keeps the loop inside the array.
    const int32_t count = std::clamp(list.count, 0, rvcVppFaceList::kCapacity);
    int32_t kept = 0;
    // An empty visible region keeps no face (and divides by nothing).
    if (t > 0 && v > 0)
        for (int32_t i = 0; i < count; ++i) {
            // Works on a copy because kept faces are packed to the front of the same array. kept
            // never passes i, so no unread entry is overwritten.
            const rvcVppFaceRecord f = list.face[i];
            // Comparisons with a non-finite coordinate fail: such a face is dropped.
            if (!(f.left >= x0 && f.right <= x1 && f.top >= y0 && f.bottom <= y1)) continue;
            rvcVppFaceRecord g;
            // Inside the region these stay within 0..t (0..v): the truncation is defined.
            g.left = std::trunc(f.left * sw - uf) / tf;
            g.right = std::trunc(f.right * sw - uf) / tf;
            g.top = std::trunc(f.top * sh - mf) / vf_;
            g.bottom = std::trunc(f.bottom * sh - mf) / vf_;
            g.id = f.id;
            // Maps from the visible part to the frame. In the example above, a left edge of 0.5
            // first becomes (960 - 420) / 1080 = 0.5; with a destination at x = 540 in a frame
            // 1080 wide it ends as 0.5 * 0.5 + 0.5 = 0.75.
            const float fx = static_cast<float>(D[2]) / F[2], ox = static_cast<float>(D[0]) / F[2];
            const float fy = static_cast<float>(D[3]) / F[3], oy = static_cast<float>(D[1]) / F[3];
            g.left = fx * g.left + ox, g.right = fx * g.right + ox;
            g.top = fy * g.top + oy, g.bottom = fy * g.bottom + oy;
            list.face[kept++] = g;
        }
    // Entries past the new count keep their old contents and must not be read.
    list.count = kept;
    return 0;
}

rvcResult rvcCSpecialMethod::Unpremultiply(const rvcVppPicDesc& in, const rvcVppPicDesc& out) {
    // Channel order has to match on both sides, because the kernel copies byte positions and does
    // not swap red and blue.
    const bool pair = (in.format == ns_util::VIDEOFMT_PBGRA && out.format == ns_util::VIDEOFMT_BGRA) ||
                      (in.format == ns_util::VIDEOFMT_PRGBA && out.format == ns_util::VIDEOFMT_RGBA);
    if (!pair || !in.plane[0] || !out.plane[0]) return rvcFail(kSiteAlphaFormat + 0x100, k::out_of_range);
    // Only the size of the input crop counts: rows start at the first pixel of each plane, and the
    // crop positions are not applied.
    const int32_t w = in.cropWidth, h = in.cropHeight;
    if (w < 0 || h < 0 || w > in.width || h > in.height || w > out.width || h > out.height ||
        !checks::single_plane(in, 4) || !checks::single_plane(out, 4))
        return rvcFail(kSiteAlphaSize, k::bad_size);
    table_->unpremultiply(out.plane[0], out.stride[0], in.plane[0], in.stride[0], w, h);
    return 0;
}

}  // namespace ns_vpp

namespace ns_vpp {

// Stage A: the current input in I420, the caller's planes when it already is.
rvcResult rvcCSpecialMethod::ConvertInput(const rvcVppPicDesc& in) {
    // For I420 input the planes still belong to the caller, so current_ is valid only as long as
    // they are, and writing through it would change the caller's picture.
    current_ = in;
    if (in.format == ns_util::VIDEOFMT_I420) return 0;
    if (!checks::sane_size(in) || !checks::rows_fit(in) || !checks::crop_inside(in))
        return rvcFail(kSiteConvert, k::bad_size);
    // The whole picture is converted, not just the crop, so the crop rectangle copied above still
    // fits.
    const int32_t w = in.width, h = in.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    if (!convert_buf_.reserve(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch, kSiteConvert + 0x100))
        return rvcFail(kSiteConvert + 0x100, k::no_memory_block);
    if (!converter_) converter_.reset(rvcCColorSpaceCvt::Create(cpu_word_));
    if (!converter_) return rvcFail(kSiteConvert + 0x200, k::no_memory_object);
    current_.format = ns_util::VIDEOFMT_I420;
    current_.plane[0] = convert_buf_.data();
    current_.plane[1] = current_.plane[0] + static_cast<size_t>(w) * h;
    current_.plane[2] = current_.plane[1] + static_cast<size_t>(cw) * ch;
    current_.stride[0] = w;
    current_.stride[1] = current_.stride[2] = cw;
    current_.planeSize[0] = w * h;
    current_.planeSize[1] = current_.planeSize[2] = cw * ch;
    // The converted copy carries no extension data. Code that needs it has to read it from the
    // original descriptor, as BlockMapFill() does.
    current_.ext = nullptr;
    current_.extSize = 0;
    return converter_->Process(&in, &current_);
}

// Sub-operation 10: the block map helper's mask of the picture against the
// record's fill colour.
rvcResult rvcCSpecialMethod::BlockMapFill(const rvcVppPicDesc& in, const rvcVppPicDesc& out) {
    // Word 8 is read only from an extension that holds it.
    if (!in.ext || in.extSize < (kSegmentWord + 1) * static_cast<int32_t>(sizeof(uint64_t)))
        return rvcFail(kSiteSegment, k::null_pointer);
    uint64_t word;
    // Copied byte by byte because ext may not be aligned for a 64-bit read. The word holds the
    // address of the segment data, which must still be alive.
    std::memcpy(&word, static_cast<const uint8_t*>(in.ext) + kSegmentWord * sizeof(uint64_t), sizeof word);
    const auto* seg = reinterpret_cast<const rvcVppSegmentInfo*>(static_cast<uintptr_t>(word));
    if (!seg || !has_planes(in) || !out.plane[0]) return rvcFail(kSiteSegment + 0x100, k::null_pointer);
    if (const rvcResult r = ConvertInput(in); rvcFailed(r)) return r;
    // The placement is stored before the map is looked at, so it is updated even when there is no
    // map to process.
    std::memcpy(placement_, seg->rect, sizeof placement_);
    const rvcVppBlockMap& map = seg->map;
    // A block size of -1 marks a segment without a map: the call succeeds and the output stays
    // untouched.
    if (map.block_width == -1 || map.block_height == -1) return 0;
    if (!map.data) return rvcFail(kSiteSegment + 0x200, k::null_pointer);
    // The map must cover the picture before its bytes are read.
    const int64_t b = map.block_width;
    // Blocks must be square, and the spare part must be smaller than one block, stricter than in
    // BlockMapFromMask(). For a 1920 x 1080 crop with blocks of 16, a grid of 120 x 68 leaves 8
    // spare rows and passes; 69 rows would not.
    if (b < 2 || b != map.block_height || map.columns <= 0 || map.rows <= 0 || !checks::crop_inside(current_) ||
        map.columns * b - current_.cropWidth < 0 || map.columns * b - current_.cropWidth >= b ||
        map.rows * b - current_.cropHeight < 0 || map.rows * b - current_.cropHeight >= b)
        return rvcFail(kSiteFillGrid, k::out_of_range);
    rvcVppBlockMap row_major;
    if (const rvcResult r = ReorderMap(map, row_major); rvcFailed(r)) return r;
    if (!block_map_helper_) block_map_helper_.reset(rvcCBlockMapHelper::Create(cpu_word_));
    if (!block_map_helper_) return rvcFail(kSiteHelper, k::no_memory_object);
    // The helper receives the address of a local map, so Run() has to follow before this method
    // returns.
    block_map_helper_->SetInputs(&row_major, &current_, seg->fill_y, seg->fill_u, seg->fill_v);
    return block_map_helper_->Run(&out);
}

// The map from column-serpentine order (down the first column, up the
// second, ...) into row-major order in the working copy.
rvcResult rvcCSpecialMethod::ReorderMap(const rvcVppBlockMap& map, rvcVppBlockMap& row_major) {
    const int32_t cols = map.columns, rows = map.rows;
    if (!map_buf_.reserve(static_cast<size_t>(cols) * static_cast<size_t>(rows), kSiteFillGrid + 0x100))
        return rvcFail(kSiteFillGrid + 0x100, k::no_memory_block);
    uint8_t* ordered = map_buf_.data();
    for (int32_t c = 0, i = 0; c < cols; ++c)
        for (int32_t k2 = 0; k2 < rows; ++k2, ++i) {
            // For 2 columns and 3 rows, the input a b c d e f becomes the rows a f, b e and c d.
            const int32_t r = (c & 1) ? rows - 1 - k2 : k2;
            ordered[static_cast<size_t>(r) * cols + c] = map.data[i];
        }
    // The result points into map_buf_, so the next call overwrites it.
    row_major = rvcVppBlockMap{cols, rows, map.block_width, map.block_height, ordered};
    return 0;
}

// A half-resolution mask eroded in place by the minimum filter of `radius`
// (1..3): its edges repeated out to whole tiles plus the radius, then
// filtered tile by tile.
rvcResult rvcCSpecialMethod::ErodeHalf(uint8_t* hm, int32_t hw, int32_t hh, int32_t radius) {
    // For a 100 x 50 mask and radius 2, the tiles cover 128 x 64 and the padded source 132 x 68.
    // The filter handles only whole tiles, hence the rounding up.
    const int32_t tw = (hw + 31) & ~31, th = (hh + 15) & ~15, pw = tw + 2 * radius, ph = th + 2 * radius;
    const size_t padded = static_cast<size_t>(pw) * ph, tiles = static_cast<size_t>(tw) * th;
    if (!erode_buf_.reserve(padded + tiles, kSiteErase + 0x500)) return rvcFail(kSiteErase + 0x500, k::no_memory_block);
    uint8_t* src = erode_buf_.data();
    // Source and result need separate areas: filtering in place would feed already reduced samples
    // into the windows of their neighbours.
    uint8_t* dst = src + padded;
    for (int32_t y = 0; y < ph; ++y) {
        // Repeating the edge keeps the border from eroding just because nothing lies beyond it;
        // zeros there would eat into the mask from each side.
        const int32_t sy = std::clamp(y - radius, 0, hh - 1);
        for (int32_t x = 0; x < pw; ++x)
            src[static_cast<size_t>(y) * pw + x] = hm[static_cast<size_t>(sy) * hw + std::clamp(x - radius, 0, hw - 1)];
    }
    for (int32_t y = 0; y < th; y += kernels::special::kTileHeight)
        for (int32_t x = 0; x < tw; x += kernels::special::kTileWidth)
            table_->min_filter[radius](dst + static_cast<size_t>(y) * tw + x, tw,
                                       src + static_cast<size_t>(y + radius) * pw + x + radius, pw);
    for (int32_t y = 0; y < hh; ++y)
        std::memcpy(hm + static_cast<size_t>(y) * hw, dst + static_cast<size_t>(y) * tw, static_cast<size_t>(hw));
    return 0;
}

}  // namespace ns_vpp

namespace ns_vpp {

// Sub-operation 7: *b cleared wherever the stored mask, scaled to half
// resolution into the visible part, inverted, eroded and enlarged again, is
// full; the record is used once.
rvcResult rvcCSpecialMethod::EraseOutsideMask(const rvcVppPicDesc& a, const rvcVppPicDesc& out) {
    if (!has_planes(a) || !has_planes(out)) return rvcFail(kSiteErase, k::null_pointer);
    // The first picture serves only as a size check: the mask must be at least as large as its
    // crop. A failure up to here leaves the record in place.
    if (!mask_record_set_ || !mask_record_.mask || mask_record_.mask_width < a.cropWidth ||
        mask_record_.mask_height < a.cropHeight)
        return rvcFail(kSiteErase + 0x100, k::null_pointer);
    // The record is taken and cleared before the remaining checks, so a later failure uses it up
    // as well and parameter 6 must be set again.
    const rvcVppMaskRecord rec = mask_record_;
    mask_record_ = rvcVppMaskRecord{};
    mask_record_set_ = false;
    if (rec.mask_width <= 0 || rec.mask_height <= 0 || rec.mask_width > 16384 || rec.mask_height > 16384 ||
        rec.mask_stride < rec.mask_width)
        return rvcFail(kSiteErase + 0x200, k::bad_size);
    // The output is cleared from the start of its planes over its crop size.
    if (out.format != ns_util::VIDEOFMT_I420 || !checks::sane_size(out) || !checks::i420_planes(out) ||
        !checks::crop_inside(out) || out.cropWidth < 2 || out.cropHeight < 2 || ((out.cropWidth | out.cropHeight) & 1))
        return rvcFail(kSiteErase + 0x300, k::bad_size);
    const int32_t w = out.cropWidth, h = out.cropHeight, hw = w / 2, hh = h / 2;
    // Other radii turn erosion off, which also keeps the index into min_filter[] within its filled
    // entries.
    const int32_t radius = (rec.erodeRadius >= 1 && rec.erodeRadius <= 3) ? rec.erodeRadius : 0;
    const rvcResult ready = EnsureScalers();
    if (rvcFailed(ready)) return ready;
    // Half mask, then full mask.
    const size_t half = static_cast<size_t>(hw) * hh, full = static_cast<size_t>(w) * h;
    if (!erase_buf_.reserve(half + full, kSiteErase + 0x400)) return rvcFail(kSiteErase + 0x400, k::no_memory_block);
    uint8_t* hm = erase_buf_.data();
    uint8_t* fm = hm + half;

    // The visible part: centred with the record's aspect ratio when the
    // picture's differs from it by 0.01 or more.
    int32_t vx = 0, vy = 0, vw = w, vh = h;
    if (rec.aspect_width >= 2 && rec.aspect_height >= 2) {
        const double aspect = static_cast<double>(rec.aspect_width) / rec.aspect_height;
        const double ratio = static_cast<double>(w) / h;
        if (std::fabs(ratio - aspect) >= 0.01) {
            // A 1920 x 1080 output with a 4:3 record gives vw = 1440 and vx = 240. Widths round up
            // to a multiple of 8 and heights to an even number, neither beyond the output.
            if (ratio > aspect)
                vw = std::min<int32_t>((static_cast<int32_t>(h * aspect) + 7) & ~7, w);
            else
                vh = std::min<int32_t>((static_cast<int32_t>(w / aspect) + 1) & ~1, h);
            vx = (w - vw) / 2, vy = (h - vh) / 2;
        }
    }
    // Samples outside the visible part stay 0, turn into 255 in the inversion and so mark areas to
    // be cleared.
    std::memset(hm, 0, half);
    const int32_t hx = (vx + 1) / 2, hy = (vy + 1) / 2;
    // Rounding the start up could push the area past the edge; the minimum keeps the scaler's
    // writes inside the half mask.
    const int32_t sw = std::min(vw / 2, hw - hx), sh = std::min(vh / 2, hh - hy);
    if (sw > 0 && sh > 0) {
        const rvcVppPicDesc from = grey_plane(rec.mask, rec.mask_width, rec.mask_height, rec.mask_stride);
        const rvcVppPicDesc to = grey_plane(hm + static_cast<size_t>(hy) * hw + hx, sw, sh, hw);
        const rvcResult r = Scale(from, to);
        if (rvcFailed(r)) return r;
    }
    // From here 255 means erase. The minimum filter therefore shrinks the erased area and widens
    // what is kept: a sample stays 255 only if its whole window is 255.
    for (size_t i = 0; i < half; ++i) hm[i] = static_cast<uint8_t>(255 - hm[i]);
    if (radius)
        if (const rvcResult r = ErodeHalf(hm, hw, hh, radius); rvcFailed(r)) return r;
    // The enlarged mask is exactly w x h because both sides were checked to be even. Along an edge
    // the blend drops below 255: one diagonal neighbour of 0 among full ones gives 3833 >> 4 =
    // 239, and that luma sample is kept.
    table_->upsample2x(fm, w, hm, hw, hw, hh);
    table_->clear_full_mask(out.plane[0], out.stride[0], fm, w, w, h);
    // Chroma has the half mask's resolution, so it uses the mask before enlargement.
    table_->clear_full_mask(out.plane[1], out.stride[1], hm, hw, hw, hh);
    table_->clear_full_mask(out.plane[2], out.stride[2], hm, hw, hw, hh);
    return 0;
}

}  // namespace ns_vpp
