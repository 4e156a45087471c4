// The core's frame step: checks, the frame store, the ring, the intake of
// the current frame into the ring and its 256 x 144 copy, the pass-through
// rule, and the order of the stages.
#include "vpp/temporal_spatial_denoise.h"

#include "codec/util/result.h"
#include "vpp/kernel_choice.h"
#include "vpp/picture_checks.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ns_vpp {


namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

constexpr rvcResult kBadPicture = code(0xf8afffbd);
constexpr rvcResult kNoFixedBlocks = code(0xf721fff0);
constexpr rvcResult kNoFrameStore = code(0xf82ffff0);
constexpr rvcResult kNoUpsampler = code(0xf885ffee);
constexpr rvcResult kBadCarving = code(0xf83cfff0);

// A descriptor the core can work on: I420 with three planes whose strides
// hold their rows, the crop inside the picture, sizes within the core's
// range.
bool acceptable(const rvcVppPicDesc* d, bool output) {
    if (!d || d->format != ns_util::VIDEOFMT_I420 || !d->plane[0] || !d->plane[1] || !d->plane[2]) return false;
    if (d->cropWidth < 256 || d->cropWidth > 4096 || d->cropHeight < 144 || d->cropHeight > 4096) return false;
    if (output && (d->width < 256 || d->width > 4096 || d->height < 144 || d->height > 4096)) return false;
    if (!checks::sane_size(*d) || !checks::crop_inside(*d)) return false;
    return checks::i420_planes(*d);
}

}  // namespace

void tsd::bordered_map::set_border(int32_t v) {
    for (int32_t c = 0; c < 18; ++c) cells[c] = cells[10 * 18 + c] = v;
    for (int32_t r = 0; r < 11; ++r) cells[r * 18] = cells[r * 18 + 17] = v;
}

rvcCTemporalSpatialDenoise::rvcCTemporalSpatialDenoise(uint32_t cpu_word)
    : rvcIVppAlgoBase(kTypeId), cpu_word_(cpu_word) {
    const auto& form = rvcChooseForm(kernels::temporal_denoise::forms(), cpu_word);
    k_ = form.fn;
    form_name_ = form.name;
}

rvcCTemporalSpatialDenoise::~rvcCTemporalSpatialDenoise() = default;

bool rvcCTemporalSpatialDenoise::AllocFixedBlocks() {
    if (a_) return true;
    a_.reset(new (std::nothrow) tsd::analysis());
    if (!a_) return false;
    BuildTables();
    return true;
}

void rvcCTemporalSpatialDenoise::FreeFixedBlocks() { a_.reset(); }

rvcResult rvcCTemporalSpatialDenoise::EnsureBuffers(int32_t w, int32_t h) {
    if (w != width_ || h != height_) {
        if (!AllocFixedBlocks()) {
            FreeFixedBlocks();
            return kNoFixedBlocks;
        }
        if (const rvcResult rc = BuildFrameStore(w, h); rc != 0) return rc;
    }
    if (!upsampler_) {
        upsampler_.reset(new (std::nothrow) rvcCUpSampleBilinear(cpu_word_));
        if (!upsampler_) return kNoUpsampler;
    }
    return 0;
}

void rvcCTemporalSpatialDenoise::BuildTables() {
    tsd::analysis& a = *a_;
    for (int32_t i = 0; i < tsd::kBlocks; ++i) {
        const int32_t r = i >> 4, c = i & 15;
        const bool top = r == 0, bottom = r == 8, left = c == 0, right = c == 15;
        auto id = [](bool none, int32_t v) { return none ? tsd::kNoBlock : static_cast<uint8_t>(v); };
        a.nb[0][i] = id(top, i - 16);
        a.nb[1][i] = id(bottom, i + 16);
        a.nb[2][i] = id(left, i - 1);
        a.nb[3][i] = id(right, i + 1);
        a.nb[4][i] = id(top || left, i - 17);
        a.nb[5][i] = id(top || right, i - 15);
        a.nb[6][i] = id(bottom || left, i + 15);
        a.nb[7][i] = id(bottom || right, i + 17);
    }
    for (int32_t j = 0; j < tsd::kCells; ++j) {
        const int32_t r = j >> 6, c = j & 63;
        a.cell_nb[0][j] = static_cast<uint16_t>(r == 0 ? 10000 : j - 64);
        a.cell_nb[1][j] = static_cast<uint16_t>(r == 35 ? 10000 : j + 64);
        a.cell_nb[2][j] = static_cast<uint16_t>(c == 0 ? 10000 : j - 1);
        a.cell_nb[3][j] = static_cast<uint16_t>(c == 63 ? 10000 : j + 1);
    }
}

void rvcCTemporalSpatialDenoise::FreeFrameStore() {
    store_ = work_buffer{};
    block_origins_ = work_buffer{};
    luma_map_ = chroma_map_ = box_luma_ = nullptr;
    for (auto& frame : ring_) frame[0] = frame[1] = frame[2] = nullptr;
    colsum_ = nullptr;
    width_ = height_ = 0;
}

rvcResult rvcCTemporalSpatialDenoise::BuildFrameStore(int32_t w, int32_t h) {
    FreeFrameStore();
    const int64_t pw = int64_t{w} + 32, ph = int64_t{h} + 32;
    const int64_t P = pw * ph, Q = P / 4;
    // Maps, four frames, the box-filtered luma, the column sums, and slack
    // for the box filter's reads two rows past the padded frame t.
    const int64_t colsum_bytes = 2 * (pw + 64);
    const int64_t bytes = P + Q + 4 * (P + 2 * Q) + P + 32 + colsum_bytes + 4 * pw + 64;
    const int32_t bx = (w + 63) >> 6, by = (h + 15) >> 4;
    if (!store_.reserve(static_cast<size_t>(bytes), 0x2e0) ||
        !block_origins_.reserve(sizeof(block_origin) * static_cast<size_t>(bx * by), 0x2e1)) {
        FreeFrameStore();
        return kNoFrameStore;
    }
    uint8_t* p = store_.data();
    pad_stride_ = pw;
    const int64_t cstride = pw >> 1;
    luma_map_ = p, p += P;
    chroma_map_ = p, p += Q;
    for (auto& frame : ring_) {
        frame[0] = p + 16 * pw + 16, p += P;
        frame[1] = p + 8 * cstride + 8, p += Q;
        frame[2] = p + 8 * cstride + 8, p += Q;
    }
    box_luma_ = p + 16 * pw + 16, p += P;
    p = store_.data() + ((p - store_.data() + 31) & ~int64_t{31});
    colsum_ = reinterpret_cast<uint16_t*>(p);
    p += colsum_bytes;
    // The carving must stay inside what was allocated (the slack after the
    // column sums is the box filter's overread).
    if (p - store_.data() > bytes) {
        FreeFrameStore();
        return kBadCarving;
    }
    width_ = w, height_ = h;
    blocks_x_ = bx, blocks_y_ = by;
    shift_x_ = (64 - w % 64) % 64, shift_y_ = (16 - h % 16) % 16;
    for (int32_t j = 0; j < 256; ++j) col_table_[j] = static_cast<int32_t>(j * (w * 0.00390625));
    for (int32_t i = 0; i < 144; ++i) row_table_[i] = static_cast<int32_t>(i * (h / 144.0));
    frame_idx_ = -1;
    seg_thresh_[0] = seg_thresh_[1] = seg_thresh_[2] = 12.f;
    SetBlockPointers();
    return 0;
}

void rvcCTemporalSpatialDenoise::SetBlockPointers() {
    // Block (i, j) starts at (64 j, 16 i); the last column and row move left
    // and up so that they end at the picture's edge.
    auto* o = reinterpret_cast<block_origin*>(block_origins_.data());
    for (int32_t i = 0; i < blocks_y_; ++i)
        for (int32_t j = 0; j < blocks_x_; ++j, ++o) {
            o->x = j == blocks_x_ - 1 ? 64 * j - shift_x_ : 64 * j;
            o->y = i == blocks_y_ - 1 ? 16 * i - shift_y_ : 16 * i;
        }
}

const rvcCTemporalSpatialDenoise::block_origin* rvcCTemporalSpatialDenoise::block_origins() const {
    return reinterpret_cast<const block_origin*>(block_origins_.data());
}

void rvcCTemporalSpatialDenoise::SetSlotsForTest(int64_t n) {
    frame_idx_ = n - 1;
    AdvanceRing();
}

void rvcCTemporalSpatialDenoise::AdvanceRing() {
    const int64_t n = ++frame_idx_;
    slot_ = static_cast<int32_t>(n & 3);
    slot_prev1_ = static_cast<int32_t>((n - 1) & 3);
    slot_prev2_ = static_cast<int32_t>((n - 2) & 3);
    slot_prev3_ = static_cast<int32_t>((n + 1) & 3);
    static constexpr int32_t kD[3][3] = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}};
    const int32_t r = static_cast<int32_t>(n % 3);
    dslot_ = kD[r][0], dslot_prev1_ = kD[r][1], dslot_prev2_ = kD[r][2];
}

void rvcCTemporalSpatialDenoise::CopyPicture() {
    const int32_t w = width_, h = height_;
    const int64_t ps = pad_stride_, cps = ps >> 1;
    uint8_t* const* dst = ring_[slot_];
    for (int32_t y = 0; y < h; ++y)
        std::memcpy(dst[0] + y * ps, in_plane_[0] + y * in_stride_[0], static_cast<size_t>(w));
    if (h < 2) return;
    for (int p = 1; p < 3; ++p)
        for (int32_t y = 0; y < (h >> 1); ++y)
            std::memcpy(dst[p] + y * cps, in_plane_[p] + y * in_stride_[p], static_cast<size_t>(w >> 1));
}

void rvcCTemporalSpatialDenoise::PadPlane(uint8_t* base, int64_t stride, int32_t width, int32_t height,
                                          int32_t border) {
    // The edge samples repeated sideways, then the edge rows (borders
    // included) up and down.
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = base + y * stride;
        std::memset(row - border, row[0], static_cast<size_t>(border));
        std::memset(row + width, row[width - 1], static_cast<size_t>(border));
    }
    const size_t span = static_cast<size_t>(width + 2 * border);
    for (int32_t y = 1; y <= border; ++y) {
        std::memcpy(base - y * stride - border, base - border, span);
        std::memcpy(base + (height - 1 + y) * stride - border, base + (height - 1) * stride - border, span);
    }
}

void rvcCTemporalSpatialDenoise::Downscale() {
    // The 256 x 144 copy: box-filtered luma, plain chroma, both through the
    // same tables (their first halves span the chroma plane).
    const int64_t ps = pad_stride_, cps = ps >> 1;
    tsd::small_picture& cur = a_->ring[slot_];
    for (int32_t i = 0; i < tsd::kSmallH; ++i)
        for (int32_t j = 0; j < tsd::kSmallW; ++j)
            cur.plane(0)[i * 260 + j] = box_luma_[row_table_[i] * ps + col_table_[j]];
    for (int p = 1; p < 3; ++p)
        for (int32_t i = 0; i < 72; ++i)
            for (int32_t j = 0; j < 128; ++j)
                cur.plane(p)[i * 130 + j] = ring_[slot_][p][row_table_[i] * cps + col_table_[j]];
}

rvcResult rvcCTemporalSpatialDenoise::Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) {
    if (!acceptable(in, false) || !acceptable(out, true) || in->cropWidth != out->cropWidth ||
        in->cropHeight != out->cropHeight)
        return kBadPicture;
    in_ = in, out_ = out;
    if (const rvcResult rc = EnsureBuffers(in->cropWidth, in->cropHeight); rc != 0) return rc;
    AdvanceRing();
    for (int p = 0; p < 3; ++p) {
        const int32_t x = p ? in->cropX >> 1 : in->cropX, y = p ? in->cropY >> 1 : in->cropY;
        in_stride_[p] = in->stride[p];
        in_plane_[p] = in->plane[p] + y * in->stride[p] + x;
        const int32_t ox = p ? out->cropX >> 1 : out->cropX, oy = p ? out->cropY >> 1 : out->cropY;
        out_stride_[p] = out->stride[p];
        out_plane_[p] = out->plane[p] + oy * out->stride[p] + ox;
    }
    CopyPicture();
    PadPlane(ring_[slot_][0], pad_stride_, width_, height_, 16);
    PadPlane(ring_[slot_][1], pad_stride_ >> 1, width_ >> 1, height_ >> 1, 8);
    PadPlane(ring_[slot_][2], pad_stride_ >> 1, width_ >> 1, height_ >> 1, 8);
    k_->box5(ring_[slot_][0], box_luma_, colsum_, (width_ + 15) & ~15, (height_ + 15) & ~15, pad_stride_);
    Downscale();
    EstimateNoise();

    const float* n = noise_sigma_[dslot_];
    const float s = std::max(std::max(std::max(n[0], 0.f), n[1]), n[2]);
    const bool low = s <= 0.5f || (width_ > 1920 && height_ > 1920 && s <= 1.5f);
    if (low) {
        ++low_noise_run_, high_noise_run_ = 0;
        if (low_noise_run_ >= 32) pass_through_ = 1;
    } else {
        ++high_noise_run_, low_noise_run_ = 0;
        if (high_noise_run_ >= 32) pass_through_ = 0;
    }

    rvcResult rc = 0;
    if (!pass_through_) {
        if (frame_idx_ >= 1) DecideTemporal();
        if (frame_idx_ >= 3) {
            rc = BuildMotionMap();
            if (ns_util::rvcFailed(rc)) return rc;
        }
    }
    WriteOutput();
    return rc;
}

}  // namespace ns_vpp
