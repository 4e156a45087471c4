// Background compositing of the special method (special_method.h):
// sub-operations 1, 3, 9 and 11 and the steps they share.
//
// Every picture a step touches is checked before the first write: the
// person picture, the output and the background must be I420 with even
// crops inside them and rows as long as their width; the placement
// rectangle must be even, non-empty and inside both the output and the
// background; masks must hold their rows. The rectangle is read from the
// background's planes at the same position it takes in the output.
#include "vpp/blockmap_helper.h"
#include "vpp/composite_rows.h"
#include "vpp/picture_checks.h"
#include "vpp/special_method.h"
#include "vpp/special_pictures.h"

#include <algorithm>
#include <cstring>

namespace ns_vpp {

using ns_util::rvcFail;
using ns_util::rvcFailed;
namespace k = ns_util::kind;
using namespace special_pictures;

namespace {

// Failure sites of the compositing steps.
enum site : uint32_t {
    kSiteSegmentA = 0x2C0,
    kSiteSegmentB,
    kSitePlanes,
    kSiteReference,
    kSiteErode,
    kSiteNoBackground,
    kSitePersonGeometry,
    kSiteOutputGeometry,
    kSiteBackgroundGeometry,
    kSitePlacement,
    kSiteRectOutside,
    kSiteOutputSmall,
    kSiteMapGrid,
    kSiteBuffer,
    kSiteHelper,
    kSiteMaskRecord,
    kSiteMaskGeometry,
    kSiteAuxMask,
    kSiteMaskOut,
    kSiteLayers,
};

// Extension words: 5 holds a rvcVppMaskRecord, 8 a rvcVppSegmentInfo.
constexpr int32_t kMaskWord = 5;
constexpr int32_t kSegmentWord = 8;

// The pointer in extension word `word` of p, null when the extension does
// not hold that word.
const void* ext_word(const rvcVppPicDesc& p, int32_t word) {
    if (!p.ext || p.extSize < (word + 1) * static_cast<int32_t>(sizeof(uint64_t))) return nullptr;
    uint64_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(p.ext) + word * sizeof(uint64_t), sizeof v);
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(v));
}

// An I420 picture whose crop the compositing steps may read or write.
bool usable_i420(const rvcVppPicDesc& p) {
    return p.format == ns_util::VIDEOFMT_I420 && checks::sane_size(p) && checks::i420_planes(p) &&
           checks::crop_inside(p) && checks::crop_even(p) && p.cropWidth > 0 && p.cropHeight > 0;
}

// A mask plane of w x h samples a step may read.
bool usable_mask(const uint8_t* data, int32_t w, int32_t h, int64_t stride) {
    return data && w > 0 && h > 0 && w <= 16384 && h <= 16384 && stride >= w;
}

// The person picture is small against a rectangle `rect_w` wide: the refined
// block mask is meant for it.
bool small_against(int32_t person_w, int32_t rect_w) {
    if (rect_w <= 960) return int64_t{person_w} * 3 < rect_w;
    if (rect_w <= 1280) return int64_t{person_w} * 2 < rect_w;
    return person_w < int64_t{rect_w} * 2 / 3;
}

// Square blocks whose grid covers w x h with at most one block to spare in
// each direction.
bool map_covers(const rvcVppBlockMap& map, int32_t w, int32_t h) {
    const int64_t b = map.block_width;
    return b >= 1 && b == map.block_height && map.columns > 0 && map.rows > 0 && map.columns * b - w >= 0 &&
           map.columns * b - w <= b && map.rows * b - h >= 0 && map.rows * b - h <= b;
}

}  // namespace

// Stage B: an even, non-empty placement rectangle at a non-negative origin
// (sub-operation 11 takes an odd origin too).
rvcResult rvcCSpecialMethod::CheckPlacement(bool even_origin) const {
    const int32_t* r = placement_;
    const int32_t odd = (even_origin ? r[0] | r[1] : 0) | r[2] | r[3];
    if ((odd & 1) || r[0] < 0 || r[1] < 0 || r[2] <= 0 || r[3] <= 0 || r[2] > 16384 || r[3] > 16384)
        return rvcFail(kSitePlacement, k::out_of_range);
    return 0;
}

// The rectangle inside the output and inside the background it is read from.
rvcResult rvcCSpecialMethod::CheckRectInside(const rvcVppPicDesc& out) const {
    const int64_t right = int64_t{placement_[0]} + placement_[2], bottom = int64_t{placement_[1]} + placement_[3];
    if (right > out.width || bottom > out.height) return rvcFail(kSiteRectOutside, k::out_of_range);
    if (background_ && (right > background_->width || bottom > background_->height))
        return rvcFail(kSiteRectOutside + 0x100, k::out_of_range);
    // Stage C's own condition, checked before anything is written.
    if (background_ && (out.cropWidth < background_->cropWidth || out.cropHeight < background_->cropHeight))
        return rvcFail(kSiteOutputSmall + 0x100, k::out_of_range);
    return 0;
}

// Stage C: the background's crop into the output at the output's crop origin.
rvcResult rvcCSpecialMethod::CopyBackground(const rvcVppPicDesc& out) {
    const rvcVppPicDesc& bg = *background_;
    if (out.cropWidth < bg.cropWidth || out.cropHeight < bg.cropHeight)
        return rvcFail(kSiteOutputSmall, k::out_of_range);
    const rvcPlanes3 from = rvcI420At(bg, bg.cropX, bg.cropY);
    const rvcPlanes3 to = rvcI420At(out, out.cropX, out.cropY);
    for (int i = 0; i < 3; ++i) {
        const int32_t w = i ? bg.cropWidth / 2 : bg.cropWidth, h = i ? bg.cropHeight / 2 : bg.cropHeight;
        for (int32_t y = 0; y < h; ++y)
            std::memmove(to.p[i] + y * to.stride[i], from.p[i] + y * from.stride[i], static_cast<size_t>(w));
    }
    return 0;
}

// Stage D: the green key of the person's crop at half resolution, eroded by
// `radius` (0..3), enlarged 2x into dst (crop size, dst_stride).
rvcResult rvcCSpecialMethod::KeyMask(const rvcVppPicDesc& p, uint8_t* dst, int64_t dst_stride, int32_t radius) {
    const int32_t w = p.cropWidth, h = p.cropHeight, hw = w / 2, hh = h / 2;
    if (!key_buf_.reserve(static_cast<size_t>(hw) * hh, kSiteBuffer)) return rvcFail(kSiteBuffer, k::no_memory_block);
    uint8_t* hm = key_buf_.data();
    const rvcPlanes3 at = rvcI420At(p, p.cropX, p.cropY);
    // One mask row a call, so that each chroma plane follows its own stride.
    for (int32_t r = 0; r < hh; ++r)
        table_->green_key(hm + static_cast<size_t>(r) * hw, hw, at.p[0] + 2 * r * at.stride[0],
                          at.p[1] + r * at.stride[1], at.p[2] + r * at.stride[2], at.stride[0], w, 2);
    if (radius)
        if (const rvcResult r = ErodeHalf(hm, hw, hh, radius); rvcFailed(r)) return r;
    table_->upsample2x(dst, dst_stride, hm, hw, hw, hh);
    return 0;
}

// Stage E: a w x h mask, 255 over every block whose map byte is set.
// Blocks are square; the map must cover the mask with at most one block to
// spare in each direction.
rvcResult rvcCSpecialMethod::BlockMask(const rvcVppBlockMap& map, uint8_t* dst, int32_t w, int32_t h) {
    const int64_t b = map.block_width;
    std::memset(dst, 0, static_cast<size_t>(w) * h);
    for (int64_t r = 0; r < map.rows; ++r)
        for (int64_t c = 0; c < map.columns; ++c) {
            if (!map.data[r * map.columns + c]) continue;
            const int64_t x0 = c * b, y0 = r * b, x1 = std::min<int64_t>(x0 + b, w), y1 = std::min<int64_t>(y0 + b, h);
            for (int64_t y = y0; y < y1; ++y)
                if (x1 > x0) std::memset(dst + y * w + x0, 255, static_cast<size_t>(x1 - x0));
        }
    return 0;
}

// The person picture at the rectangle's size: its own crop when it already
// has that size, else scaled into the person buffer.
rvcResult rvcCSpecialMethod::PersonAtRect(const rvcVppPicDesc& person, rvcVppPicDesc& at) {
    const int32_t w = placement_[2], h = placement_[3];
    if (person.cropWidth == w && person.cropHeight == h) {
        at = person;
        return 0;
    }
    const int32_t ws = (w + 15) & ~15, hs = (h + 15) & ~15;
    if (!person_buf_.reserve(static_cast<size_t>(ws) * hs * 3 / 2, kSiteBuffer + 0x100))
        return rvcFail(kSiteBuffer + 0x100, k::no_memory_block);
    at = i420_in(person_buf_.data(), w, h, ws, hs);
    return Scale(person, at);
}

// Stage G (and sub-operation 11): the background copied into the output
// (when asked), then over the rectangle
// out = (background x (255 - m) + person x m + 128) >> 8, with the person
// and the mask scaled to the rectangle and chroma taking the rounded mean
// of its four mask samples.
rvcResult rvcCSpecialMethod::SoftComposite(const rvcVppPicDesc& person, const rvcVppPicDesc& mask,
                                           const rvcVppPicDesc& out, bool copy_background) {
    const int32_t w = placement_[2], h = placement_[3];
    if (!rect_mask_buf_.reserve(static_cast<size_t>(w) * h, kSiteBuffer + 0x200))
        return rvcFail(kSiteBuffer + 0x200, k::no_memory_block);
    if (copy_background)
        if (const rvcResult r = CopyBackground(out); rvcFailed(r)) return r;
    rvcVppPicDesc at;
    if (const rvcResult r = PersonAtRect(person, at); rvcFailed(r)) return r;
    const uint8_t* m = mask.plane[0] + mask.cropY * mask.stride[0] + mask.cropX;
    int64_t m_stride = mask.stride[0];
    if (mask.cropWidth != w || mask.cropHeight != h) {
        const rvcVppPicDesc scaled = grey_plane(rect_mask_buf_.data(), w, h, w);
        if (const rvcResult r = Scale(mask, scaled); rvcFailed(r)) return r;
        m = scaled.plane[0], m_stride = w;
    }
    rvcBlendRowPairs(matting_->table().matteI420OnI420, m, m_stride, rvcI420At(at, at.cropX, at.cropY),
                     rvcI420At(*background_, placement_[0], placement_[1]),
                     rvcI420At(out, placement_[0], placement_[1]), w, h);
    return 0;
}

// Stage H: the background copied into the output (unless the output is the
// background), then every block whose map byte is set copied whole from the
// person picture at the rectangle's size.
rvcResult rvcCSpecialMethod::BlockComposite(const rvcVppBlockMap& map, const rvcVppPicDesc& person,
                                            const rvcVppPicDesc& out) {
    if (out.plane[0] != background_->plane[0])
        if (const rvcResult r = CopyBackground(out); rvcFailed(r)) return r;
    rvcVppPicDesc at;
    if (const rvcResult r = PersonAtRect(person, at); rvcFailed(r)) return r;
    const int32_t w = placement_[2], h = placement_[3];
    const rvcPlanes3 from = rvcI420At(at, at.cropX, at.cropY);
    const rvcPlanes3 to = rvcI420At(out, placement_[0], placement_[1]);
    const int64_t b = map.block_width;
    for (int64_t r = 0; r < map.rows; ++r)
        for (int64_t c = 0; c < map.columns; ++c) {
            if (!map.data[r * map.columns + c]) continue;
            const int64_t x0 = c * b, y0 = r * b, x1 = std::min<int64_t>(x0 + b, w), y1 = std::min<int64_t>(y0 + b, h);
            if (x1 <= x0 || y1 <= y0) continue;
            for (int64_t y = y0; y < y1; ++y)
                std::memcpy(to.p[0] + y * to.stride[0] + x0, from.p[0] + y * from.stride[0] + x0,
                            static_cast<size_t>(x1 - x0));
            const int64_t cx0 = x0 / 2, cx1 = (x1 + 1) / 2, cy0 = y0 / 2, cy1 = (y1 + 1) / 2;
            for (int i = 1; i < 3; ++i)
                for (int64_t y = cy0; y < cy1; ++y)
                    std::memcpy(to.p[i] + y * to.stride[i] + cx0, from.p[i] + y * from.stride[i] + cx0,
                                static_cast<size_t>(cx1 - cx0));
        }
    return 0;
}

// Sub-operations 1 and 9.
rvcResult rvcCSpecialMethod::CompositeSegmented(const rvcVppPicDesc& a, rvcVppPicDesc& out, int32_t op) {
    const auto* seg = static_cast<const rvcVppSegmentInfo*>(ext_word(a, kSegmentWord));
    if (!seg) return rvcFail(kSiteSegmentA, k::null_pointer);
    const bool mask_only = op == 9;
    if (!has_planes(a) || !(mask_only ? out.plane[0] != nullptr : has_planes(out)))
        return rvcFail(kSitePlanes, k::null_pointer);
    const auto* seg_b = static_cast<const rvcVppSegmentInfo*>(ext_word(out, kSegmentWord));
    if (!seg_b) return rvcFail(kSiteSegmentB, k::null_pointer);
    const bool same_reference =
        seg->reference_width == seg_b->reference_width && seg->reference_height == seg_b->reference_height;
    if (!same_reference && !mask_only) return rvcFail(kSiteReference, k::bad_size);
    const rvcVppBlockMap& map = seg->map;
    const bool no_map = map.block_width == -1 && map.block_height == -1;
    const bool same_map = seg->mapId != -1 && seg->mapId == seg_b->mapId;
    // Sub-operation 1 takes the block map helper's mask when the fill flag is
    // set; sub-operation 9 has no such path.
    const bool helper = !mask_only && seg->fill == 1;
    const bool uses_mask = helper || no_map || same_map;

    if (mask_only && !uses_mask) {
        // Different segmentations: the whole plane says all person or none.
        const int64_t held = out.stride[0] > 0 && out.height > 0 ? out.stride[0] * out.height : 0;
        const int64_t n = out.planeSize[0] > 0 ? std::min<int64_t>(out.planeSize[0], held) : held;
        std::memset(out.plane[0], same_reference ? 255 : 0, static_cast<size_t>(n));
        return 0;
    }
    // J = 2 x radius above 6 fails; a radius below 1 does not erode.
    if (seg->erodeRadius > 3) return rvcFail(kSiteErode, k::null_pointer);
    const int32_t radius = std::max(seg->erodeRadius, 0);
    if (!background_) return rvcFail(kSiteNoBackground, k::null_pointer);
    if (!mask_only && !usable_i420(out)) return rvcFail(kSiteOutputGeometry, k::bad_size);
    // The mask alone reads the background only for the refined mask (below).
    if (!mask_only && !usable_i420(*background_)) return rvcFail(kSiteBackgroundGeometry, k::bad_size);

    // Stage A: the person picture in I420, the segmentation's rectangle.
    if (const rvcResult r = ConvertInput(a); rvcFailed(r)) return r;
    if (!usable_i420(current_)) return rvcFail(kSitePersonGeometry, k::bad_size);
    std::memcpy(placement_, seg->rect, sizeof placement_);
    if (const rvcResult r = CheckPlacement(); rvcFailed(r)) return r;
    if (!mask_only)
        if (const rvcResult r = CheckRectInside(out); rvcFailed(r)) return r;
    if (const rvcResult r = EnsureScalers(); rvcFailed(r)) return r;
    const int32_t pw = current_.cropWidth, ph = current_.cropHeight, rw = placement_[2], rh = placement_[3];

    if (!uses_mask) {
        // No common segmentation: the person scaled into the rectangle, no mask.
        if (const rvcResult r = CopyBackground(out); rvcFailed(r)) return r;
        rvcVppPicDesc at = out;
        at.cropX = placement_[0], at.cropY = placement_[1], at.cropWidth = rw, at.cropHeight = rh;
        return Scale(current_, at);
    }

    if (!helper && no_map) {
        // The green key of the person picture.
        if (mask_only) {
            if (out.width < pw || out.height < ph || out.stride[0] < std::max(out.width, pw))
                return rvcFail(kSiteMaskOut, k::bad_size);
            return KeyMask(current_, out.plane[0], out.stride[0], radius);
        }
        // The key mask lives beside the rectangle's mask: both are needed at once.
        work_buffer& full = key_full_buf_;
        if (!full.reserve(static_cast<size_t>(pw) * ph, kSiteBuffer + 0x400))
            return rvcFail(kSiteBuffer + 0x400, k::no_memory_block);
        if (const rvcResult r = KeyMask(current_, full.data(), pw, radius); rvcFailed(r)) return r;
        return SoftComposite(current_, grey_plane(full.data(), pw, ph, pw), out, true);
    }

    // Both remaining paths read the block map: square blocks covering the
    // rectangle (the helper's mask covers the person picture instead).
    if (!map.data) return rvcFail(kSiteMapGrid, k::null_pointer);
    const int32_t gw = helper ? pw : rw, gh = helper ? ph : rh;
    if (!map_covers(map, gw, gh)) return rvcFail(kSiteMapGrid + 0x100, k::out_of_range);
    rvcVppBlockMap row_major;
    if (const rvcResult r = ReorderMap(map, row_major); rvcFailed(r)) return r;

    if (helper) {
        // The block map helper's mask of the person against the fill colour.
        if (!block_map_helper_) block_map_helper_.reset(rvcCBlockMapHelper::Create(cpu_word_));
        if (!block_map_helper_) return rvcFail(kSiteHelper, k::no_memory_object);
        if (!key_full_buf_.reserve(static_cast<size_t>(pw) * ph, kSiteBuffer + 0x500))
            return rvcFail(kSiteBuffer + 0x500, k::no_memory_block);
        const rvcVppPicDesc mask = grey_plane(key_full_buf_.data(), pw, ph, pw);
        block_map_helper_->SetInputs(&row_major, &current_, seg->fill_y, seg->fill_u, seg->fill_v);
        if (const rvcResult r = block_map_helper_->Run(&mask); rvcFailed(r)) return r;
        return SoftComposite(current_, mask, out, true);
    }

    // The same segmentation on both sides.
    if (small_against(pw, rw)) {
        // The refined mask, read against the background under the rectangle.
        if (!usable_i420(*background_)) return rvcFail(kSiteBackgroundGeometry + 0x400, k::bad_size);
        if (int64_t{placement_[0]} + rw > background_->width || int64_t{placement_[1]} + rh > background_->height)
            return rvcFail(kSiteRectOutside + 0x200, k::out_of_range);
        if (mask_only && (out.width < pw || out.height < ph || out.stride[0] < std::max(out.width, pw)))
            return rvcFail(kSiteMaskOut + 0x200, k::bad_size);
        if (!key_full_buf_.reserve(static_cast<size_t>(pw) * ph, kSiteBuffer + 0x700))
            return rvcFail(kSiteBuffer + 0x700, k::no_memory_block);
        uint8_t* refined = key_full_buf_.data();
        if (const rvcResult r = RefinedMask(row_major, current_, refined); rvcFailed(r)) return r;
        if (!mask_only) return SoftComposite(current_, grey_plane(refined, pw, ph, pw), out, true);
        for (int32_t y = 0; y < ph; ++y)
            std::memcpy(out.plane[0] + y * out.stride[0], refined + static_cast<size_t>(y) * pw,
                        static_cast<size_t>(pw));
        return 0;
    }
    if (!mask_only) return BlockComposite(row_major, current_, out);
    // Mask only: the block mask at the rectangle's size, scaled into *b as a
    // single plane.
    rvcVppPicDesc grey = out;
    grey.format = kFormatGrey;
    if (!checks::sane_size(grey) || !checks::crop_inside(grey) || !checks::rows_fit(grey) || grey.cropWidth <= 0 ||
        grey.cropHeight <= 0)
        return rvcFail(kSiteMaskOut + 0x100, k::bad_size);
    if (!rect_mask_buf_.reserve(static_cast<size_t>(rw) * rh, kSiteBuffer + 0x600))
        return rvcFail(kSiteBuffer + 0x600, k::no_memory_block);
    BlockMask(row_major, rect_mask_buf_.data(), rw, rh);
    out.format = kFormatGrey;
    return Scale(grey_plane(rect_mask_buf_.data(), rw, rh, rw), out);
}

// Sub-operation 8: plane 0 of *b holds two layers of stride x height bytes,
// the mask in the first (at *b's crop) and the person picture's luma in the
// second; the picture's chroma goes to *b's planes 1 and 2.
rvcResult rvcCSpecialMethod::MaskAndPicture(const rvcVppPicDesc& a, const rvcVppPicDesc& out) {
    const auto* seg = static_cast<const rvcVppSegmentInfo*>(ext_word(a, kSegmentWord));
    if (!seg) return rvcFail(kSiteSegmentA + 0x100, k::null_pointer);
    if (!has_planes(a) || !has_planes(out)) return rvcFail(kSitePlanes + 0x200, k::null_pointer);
    const auto* seg_b = static_cast<const rvcVppSegmentInfo*>(ext_word(out, kSegmentWord));
    if (!seg_b) return rvcFail(kSiteSegmentB + 0x100, k::null_pointer);
    const bool same_reference =
        seg->reference_width == seg_b->reference_width && seg->reference_height == seg_b->reference_height;
    const rvcVppBlockMap& map = seg->map;
    const bool no_map = map.block_width == -1 && map.block_height == -1;
    const bool same_map = seg->mapId != -1 && seg->mapId == seg_b->mapId;
    if (!usable_i420(out)) return rvcFail(kSiteOutputGeometry + 0x300, k::bad_size);
    const int64_t layer = out.stride[0] * out.height;
    if (out.planeSize[0] < 2 * layer) return rvcFail(kSiteLayers, k::bad_size);
    rvcVppPicDesc second = out;
    second.plane[0] += layer;
    rvcVppPicDesc first = grey_plane(out.plane[0], out.width, out.height, out.stride[0]);
    first.cropX = out.cropX, first.cropY = out.cropY, first.cropWidth = out.cropWidth,
    first.cropHeight = out.cropHeight;

    if (!no_map && !same_map) {
        // Different segmentations: all person or none, and the picture.
        if (const rvcResult r = ConvertInput(a); rvcFailed(r)) return r;
        if (!usable_i420(current_)) return rvcFail(kSitePersonGeometry + 0x300, k::bad_size);
        if (const rvcResult r = EnsureScalers(); rvcFailed(r)) return r;
        std::memset(out.plane[0], same_reference ? 255 : 0, static_cast<size_t>(layer));
        return Scale(current_, second);
    }
    if (seg->erodeRadius > 3) return rvcFail(kSiteErode + 0x100, k::null_pointer);
    const int32_t radius = std::max(seg->erodeRadius, 0);
    if (!background_) return rvcFail(kSiteNoBackground + 0x100, k::null_pointer);
    if (const rvcResult r = ConvertInput(a); rvcFailed(r)) return r;
    if (!usable_i420(current_)) return rvcFail(kSitePersonGeometry + 0x400, k::bad_size);
    std::memcpy(placement_, seg->rect, sizeof placement_);
    // The key mask covers the person picture: only the block map's paths
    // read the rectangle.
    if (!no_map)
        if (const rvcResult r = CheckPlacement(); rvcFailed(r)) return r;
    if (const rvcResult r = EnsureScalers(); rvcFailed(r)) return r;
    const int32_t pw = current_.cropWidth, ph = current_.cropHeight, rw = placement_[2], rh = placement_[3];
    if (!key_full_buf_.reserve(static_cast<size_t>(pw) * ph, kSiteBuffer + 0x800))
        return rvcFail(kSiteBuffer + 0x800, k::no_memory_block);
    rvcVppPicDesc mask = grey_plane(key_full_buf_.data(), pw, ph, pw);
    if (no_map) {
        if (const rvcResult r = KeyMask(current_, mask.plane[0], pw, radius); rvcFailed(r)) return r;
    } else {
        if (!map.data) return rvcFail(kSiteMapGrid + 0x200, k::null_pointer);
        if (!map_covers(map, rw, rh)) return rvcFail(kSiteMapGrid + 0x300, k::out_of_range);
        rvcVppBlockMap row_major;
        if (const rvcResult r = ReorderMap(map, row_major); rvcFailed(r)) return r;
        if (small_against(pw, rw)) {
            // Only the refined mask reads the background.
            if (!usable_i420(*background_)) return rvcFail(kSiteBackgroundGeometry + 0x300, k::bad_size);
            if (int64_t{placement_[0]} + rw > background_->width || int64_t{placement_[1]} + rh > background_->height)
                return rvcFail(kSiteRectOutside + 0x300, k::out_of_range);
            if (const rvcResult r = RefinedMask(row_major, current_, mask.plane[0]); rvcFailed(r)) return r;
        } else {
            if (!rect_mask_buf_.reserve(static_cast<size_t>(rw) * rh, kSiteBuffer + 0x900))
                return rvcFail(kSiteBuffer + 0x900, k::no_memory_block);
            BlockMask(row_major, rect_mask_buf_.data(), rw, rh);
            mask = grey_plane(rect_mask_buf_.data(), rw, rh, rw);
        }
    }
    if (const rvcResult r = Scale(mask, first); rvcFailed(r)) return r;
    return Scale(current_, second);
}

// Sub-operation 3: the mask record of extension word 5, of the person's
// crop size, blends the person over the background at its rectangle.
rvcResult rvcCSpecialMethod::CompositeWithMask(const rvcVppPicDesc& a, const rvcVppPicDesc& out) {
    const auto* rec = static_cast<const rvcVppMaskRecord*>(ext_word(a, kMaskWord));
    if (!rec) return rvcFail(kSiteMaskRecord, k::null_pointer);
    if (!has_planes(a) || !has_planes(out)) return rvcFail(kSitePlanes + 0x100, k::null_pointer);
    if (!rec->mask || !background_) return rvcFail(kSiteMaskRecord + 0x100, k::null_pointer);
    if (rec->mask_width != a.cropWidth || rec->mask_height != a.cropHeight)
        return rvcFail(kSiteMaskRecord + 0x200, k::null_pointer);
    if (!usable_mask(rec->mask, rec->mask_width, rec->mask_height, rec->mask_stride))
        return rvcFail(kSiteMaskGeometry, k::bad_size);
    if (!usable_i420(out)) return rvcFail(kSiteOutputGeometry + 0x100, k::bad_size);
    if (!usable_i420(*background_)) return rvcFail(kSiteBackgroundGeometry + 0x100, k::bad_size);
    if (const rvcResult r = ConvertInput(a); rvcFailed(r)) return r;
    if (!usable_i420(current_)) return rvcFail(kSitePersonGeometry + 0x100, k::bad_size);
    std::memcpy(placement_, rec->rect, sizeof placement_);
    if (const rvcResult r = CheckPlacement(); rvcFailed(r)) return r;
    if (const rvcResult r = CheckRectInside(out); rvcFailed(r)) return r;
    if (const rvcResult r = EnsureScalers(); rvcFailed(r)) return r;
    return SoftComposite(current_, grey_plane(rec->mask, rec->mask_width, rec->mask_height, rec->mask_stride), out,
                         true);
}

// Sub-operation 11: a over the background at the rectangle of SetParam 12,
// blended through the auxiliary mask of SetParam 13.
rvcResult rvcCSpecialMethod::CompositeAuxMask(const rvcVppPicDesc& a, const rvcVppPicDesc& out) {
    if (!background_ || !aux_mask_) return rvcFail(kSiteAuxMask, k::null_pointer);
    if (const rvcResult r = CheckPlacement(false); rvcFailed(r)) return r;
    const rvcVppPicDesc& m = *aux_mask_;
    if (m.format != kFormatGrey || a.format != ns_util::VIDEOFMT_I420 || out.format != ns_util::VIDEOFMT_I420)
        return rvcFail(kSiteAuxMask + 0x100, k::null_pointer);
    if (!checks::sane_size(m) || !checks::rows_fit(m) || !checks::crop_inside(m) || m.cropWidth <= 0 ||
        m.cropHeight <= 0)
        return rvcFail(kSiteMaskGeometry + 0x100, k::bad_size);
    if (!usable_i420(a)) return rvcFail(kSitePersonGeometry + 0x200, k::bad_size);
    if (!usable_i420(out)) return rvcFail(kSiteOutputGeometry + 0x200, k::bad_size);
    if (!usable_i420(*background_)) return rvcFail(kSiteBackgroundGeometry + 0x200, k::bad_size);
    if (const rvcResult r = CheckRectInside(out); rvcFailed(r)) return r;
    if (const rvcResult r = EnsureScalers(); rvcFailed(r)) return r;
    return SoftComposite(a, m, out, out.plane[0] != background_->plane[0]);
}

}  // namespace ns_vpp
