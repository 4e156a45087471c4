/*
 * Turns each I420 picture into a luma pyramid and a list of faces, then either copies the picture
 * or hands it on for smoothing under a skin mask. Process drives everything: it checks the
 * descriptors, sizes the buffers, fills the quarter-resolution planes, gathers faces, measures
 * their colours, learns their models and paints the mask. The steps communicate through member
 * buffers and the face records rather than through return values, so their order matters. Faces
 * survive from one picture to the next in previous_, which supplies both the learned models and
 * the faces missing from the current list. Results other than 0 are errors.
 */
#include "vpp/face_beauty.h"

#include "vpp/kernel_choice.h"
#include "vpp/picture_checks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace ns_vpp {


namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

constexpr rvcResult kNotI420 = code(0xFEE9FFBA);
constexpr rvcResult kCropMismatch = code(0xFEE3FFBD);
constexpr rvcResult kTooSmall = code(0xFEDCFFBD);
constexpr rvcResult kNotMultipleOf4 = code(0xFED6FFBD);
constexpr rvcResult kNoTables = code(0xFDD8FFEF);
constexpr rvcResult kNoMemory = code(0xFE23FFEF);
constexpr rvcResult kNoDetector = code(0xFB03FFEE);
constexpr rvcResult kBadStrength = code(0xFEFDFFBA);
constexpr rvcResult kNullValue = code(0xFF07FFBF);
constexpr rvcResult kUnknownParam = code(0xFEF4FFBB);
// Our own: a descriptor whose planes cannot hold its crop, and an output
// that is neither I420 nor I444.
constexpr rvcResult kBadPicture = code(0xFED1FFBD);
constexpr rvcResult kBadOutput = code(0xFEE8FFBB);

// The face list's address sits at byte 32 of the extension block.
constexpr size_t kFacePointerAt = 32;
// The least extension size that holds the whole pointer: the 32 bytes ahead of it plus 8 for a
// 64-bit address.
constexpr int32_t kFaceExtBytes = 40;

// A falloff weight, kept inside int range before the conversion.
int32_t weight(float d2, float f) { return static_cast<int32_t>(std::min(d2 * f, 1.0e6f)); }

float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

rvcCFaceBeautification* rvcCFaceBeautification::Create(uint32_t cpu_word) {
    // The nothrow form makes a failed allocation of the object come back as null, so callers have
    // to test the result.
    return new (std::nothrow) rvcCFaceBeautification(cpu_word);
}

// The kernels are chosen once here and stay fixed for the life of the object. The processor word
// is kept as well because the face detector is created later, on demand.
rvcCFaceBeautification::rvcCFaceBeautification(uint32_t cpu_word)
    : rvcIVppAlgoBase(kTypeId),
      k_(rvcChooseForm(kernels::beauty::forms(), cpu_word).fn),
      guided_(rvcChooseForm(kernels::guided::forms(), cpu_word).fn),
      half_(rvcChooseFormOfLevels(kernels::bilinear::forms(), cpu_word, {"sse2", "avx2"}).fn->down2to1),
      quarter_(rvcChooseFormOfLevels(kernels::bilinear::forms(), cpu_word, {"sse2", "avx2"}).fn->down4to1),
      up2_(rvcChooseForm(kernels::special::forms(), cpu_word).fn->upsample2x),
      cpu_word_(cpu_word) {}

rvcResult rvcCFaceBeautification::SetParam(int32_t param, void* value) {
    if (param != kParamStrength) return kUnknownParam;
    if (!value) return kNullValue;
    // The caller has to pass the address of a double; the untyped pointer gives no way to check
    // that.
    const double s = *static_cast<const double*>(value);
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    // A rejected value leaves the earlier strength in place.
    if (!(s >= 0 && s <= 1)) return kBadStrength;
    strength_ = std::max(s, 0.01);
    return 0;
}

// Sizes every per-picture buffer for a w x h picture. An unchanged size returns at once and leaves
// the buffer contents alone, so steps that need cleared memory must clear it themselves.
bool rvcCFaceBeautification::prepare(int32_t w, int32_t h) {
    if (w == w_ && h == h_) return true;
    // Forgetting the old size first means that a failure below cannot be mistaken for a finished
    // set-up: the next call allocates again.
    w_ = h_ = 0;
    w4_ = w / 4, h4_ = h / 4;
    // Sixteenth-resolution sizes round up so that the last samples are covered: w = 180 gives w4_
    // = 45 and w16_ = 12.
    w16_ = (w4_ + 3) / 4, h16_ = (h4_ + 3) / 4;
    // Room for one border sample on each side of a row, so 45 samples take a stride of 47. The
    // chroma and mask planes share this stride but start at offset 0, without the border.
    qs_ = w4_ + 2;
    const size_t q = size_t(qs_) * (h4_ + 2), h2 = size_t(w / 2) * (h / 2), s16 = size_t(w16_) * h16_;
    const size_t integral = size_t(w4_ + 3) * (h4_ + 3), t = size_t(w4_) * h4_;
    try {
        for (auto* v : {&yh_, &a2_, &b2_, &mean2_, &g2_, &detail2_}) v->assign(h2, 0);
        for (auto* v : {&lq_, &uq_, &vq_, &mean3_, &flat_, &prob_, &skin_, &a_, &b_, &smooth_}) v->assign(q, 0);
        var3_.assign(q, 0);
        sum_.assign(integral, 0);
        sq_.assign(integral, 0);
        gt_.assign(t, 0);
        for (auto* v : {&c0_, &c1_, &d0_, &d1_}) v->assign(t, 0);
        for (auto* v : {&y16_, &u16_, &v16_, &flat16_, &soft16_}) v->assign(s16, 0);
        pad_.assign(16 * s16, 0);
        detail_.assign(size_t(w) * h, 0);
        // Scratch weights shared by colour_model at sixteenth resolution and skin_mask_of at
        // quarter resolution, hence the larger of the two sizes.
        cols_.assign(std::max(w4_, w16_) + 1, 0);
        rows_.assign(std::max(h4_, h16_) + 1, 0);
    } catch (const std::bad_alloc&) {
        // Swapping with an empty vector gives the memory back, whereas clear() would keep the
        // capacity.
        for (auto* v : {&yh_, &a2_, &b2_, &mean2_, &g2_, &detail2_, &lq_, &uq_, &vq_, &mean3_, &flat_, &prob_, &skin_,
                        &a_, &b_, &smooth_, &gt_, &y16_, &u16_, &v16_, &flat16_, &soft16_, &pad_, &detail_})
            std::vector<uint8_t>().swap(*v);
        std::vector<uint16_t>().swap(var3_);
        std::vector<uint32_t>().swap(sum_);
        std::vector<uint64_t>().swap(sq_);
        for (auto* v : {&c0_, &c1_, &d0_, &d1_}) std::vector<int16_t>().swap(*v);
        return false;
    }
    // The size is recorded only once all the buffers exist, which is what the early return above
    // relies on.
    w_ = w, h_ = h;
    return true;
}

// The caller's list, or the detector's. False with rc set when the detector
// fails. A list with a count outside 1..50, or with a coordinate that is not
// a finite number inside -1..2, holds no faces.
bool rvcCFaceBeautification::read_faces(const rvcVppPicDesc& in, rvcVppFaceList& list, rvcResult& rc) {
    const void* pointer = nullptr;
    // The pointer is copied out bytewise because the extension block need not be aligned for it. A
    // missing or short block leaves it null and selects the detector.
    if (in.ext && in.extSize >= kFaceExtBytes)
        std::memcpy(&pointer, static_cast<const uint8_t*>(in.ext) + kFacePointerAt, sizeof pointer);
    if (pointer) {
        // Working on a copy lets the checks below reset the count without touching the caller's
        // list.
        std::memcpy(&list, pointer, sizeof list);
    } else {
        if (!detector_) {
            // Created on the first picture that brings no list, then kept, so its tracking can run
            // across pictures.
            detector_.reset(rvcCFaceDetect::Create(cpu_word_));
            if (!detector_) {
                rc = kNoDetector;
                return false;
            }
            int32_t one = 1;
            detector_->SetParam(rvcCFaceDetect::kParamTracking, &one);
        }
        if ((rc = detector_->Process(&in, &in)) != 0) return false;
        if ((rc = detector_->GetParam(rvcCFaceDetect::kParamFaceList, &list)) != 0) return false;
    }
    if (list.count < 1 || list.count > kMaxFaces) list.count = 0;
    for (int32_t i = 0; i < list.count; ++i) {
        const rvcVppFaceRecord& f = list.face[i];
        // One bad coordinate empties the whole list, and the zero count also ends the outer loop.
        // The bounds keep the products in new_records, at most twice the plane size, well inside
        // int range.
        for (float c : {f.left, f.top, f.right, f.bottom})
            if (!std::isfinite(c) || c < -1.0f || c > 2.0f) list.count = 0;
    }
    return true;
}

// Rebuilds faces_ from the list, whose coordinates are fractions of the picture, in
// quarter-resolution samples. Listed faces come first; faces of previous_ that no listed face
// accounts for are appended after them.
void rvcCFaceBeautification::new_records(const rvcVppFaceList& list) {
    faces_.clear();
    for (int32_t i = 0; i < list.count; ++i) {
        const rvcVppFaceRecord& r = list.face[i];
        face f;
        // Edges are rounded to samples: with w4_ = 160, left 0.25 and right 0.5 give 40 and 80, so
        // the centre is 60 and the width 41.
        const int32_t c = static_cast<int32_t>(w4_ * r.left + 0.5f), g = static_cast<int32_t>(w4_ * r.right + 0.5f);
        const int32_t d = static_cast<int32_t>(h4_ * r.top + 0.5f), e = static_cast<int32_t>(h4_ * r.bottom + 0.5f);
        // The centre in whole samples.
        f.cx = static_cast<float>((c + g) / 2);
        f.cy = static_cast<float>((d + e) / 2);
        // Both edges belong to the face, so equal edges make a width of 1. These sizes stay
        // unclamped, unlike the box below, so a face cut by the picture edge keeps its true
        // extent.
        f.m = g - c + 1;
        f.o = e - d + 1;
        // An inverted box is no face.
        if (f.m < 1 || f.o < 1) continue;
        // A box wholly outside the picture collapses onto the nearest edge, so it is still at
        // least one sample wide and high and its reads stay inside the plane.
        const int32_t l = std::clamp(c, 0, w4_ - 1), t = std::clamp(d, 0, h4_ - 1);
        const int32_t rt = std::clamp(g, 0, w4_ - 1), b = std::clamp(e, 0, h4_ - 1);
        f.box[0] = l, f.box[1] = t, f.box[2] = rt - l + 1, f.box[3] = b - t + 1;

        // The box in sixteenth-resolution samples, widened by a quarter of its width on each side
        // and extended downwards by half its width, but not upwards. Columns 40 to 80 become 10 to
        // 20, which is 11 wide, and the region then spans 8 to 22.
        const int32_t x0 = l / 4, x1 = std::min((rt + 3) / 4, w16_ - 1), a = x1 - x0 + 1;
        const int32_t y0 = t / 4, y1 = std::min((b + 3) / 4, h16_ - 1), bh = y1 - y0 + 1;
        const int32_t rx0 = std::max(0, x0 - a / 4), rx1 = std::min(w16_ - 1, x1 + a / 4);
        const int32_t ry1 = std::min(h16_ - 1, y1 + a / 2);
        f.region[0] = rx0, f.region[1] = y0, f.region[2] = rx1 - rx0 + 1, f.region[3] = ry1 - y0 + 1;
        // Too few samples for measured spreads; colour_model then derives the model from the
        // window statistics alone.
        f.small = a < 8 || bh < 10;

        // The mask reaches one face width to either side of the centre, 1.4 widths up and two face
        // heights down. Centre 60 and width 41 give columns 19 to 101.
        const int32_t t14 = static_cast<int32_t>(1.4 * f.m);
        const int32_t mx0 = std::clamp(static_cast<int32_t>(std::floor(f.cx - f.m)), 0, w4_ - 1);
        const int32_t mx1 = std::clamp(static_cast<int32_t>(std::floor(f.cx + f.m)), 0, w4_ - 1);
        const int32_t my0 = std::clamp(static_cast<int32_t>(std::floor(f.cy - t14)), 0, h4_ - 1);
        const int32_t my1 = std::clamp(static_cast<int32_t>(std::floor(f.cy + 2 * f.o)), 0, h4_ - 1);
        f.mask[0] = mx0, f.mask[1] = my0, f.mask[2] = mx1 - mx0 + 1, f.mask[3] = my1 - my0 + 1;
        // Such a face is dropped before it enters faces_, so it does not stop an earlier record
        // with the same id from being carried over below.
        if (f.mask[2] <= 15) continue;
        // The lower limit of 1 keeps the divisions below defined, even when the centre lies at or
        // beyond the mask's last row.
        const int32_t P = std::clamp(f.m, 1, 480), Q = std::clamp(t14, 1, 270);
        const int32_t R = std::clamp(static_cast<int32_t>(my1 - f.cy), 1, 270);
        // Scaled so that the squared distance times this factor reaches 512 at distance P. In
        // colour_model that is where the weight hits 0: 168 - ((512 * 42) >> 7) = 0.
        f.fall_x = 512.0f / float(P * P);
        f.fall_up = 512.0f / float(Q * Q);
        f.fall_down = 512.0f / float(R * R);
        f.id = r.id;
        // A face seen before inherits only its model; position and size come from the new list.
        // The tracked flag makes colour_model ease towards the new colours instead of jumping to
        // them.
        for (const face& p : previous_)
            if (p.id == f.id) {
                f.tracked = true;
                f.has_model = p.has_model;
                std::copy(p.model, p.model + 9, f.model);
                break;
            }
        faces_.push_back(f);
    }
    // Taken before anything is appended, so old faces are compared with listed ones only and
    // cannot suppress each other.
    const size_t listed = faces_.size();
    for (const face& p : previous_) {
        bool keep = true;
        for (size_t i = 0; i < listed && keep; ++i) {
            const face& n = faces_[i];
            // Half the summed sizes in whole samples.
            const bool overlap = std::fabs(p.cx - n.cx) <= static_cast<float>((p.m + n.m) / 2) &&
                                 std::fabs(p.cy - n.cy) <= static_cast<float>((p.o + n.o) / 2);
            if (overlap || p.id == n.id) keep = false;
        }
        if (keep && faces_.size() < size_t(kMaxFaces)) {
            faces_.push_back(p);
            // The carried record keeps its old geometry, model and colour history; Process uses
            // the history to decide when to let it go.
            faces_.back().tracked = true;
            faces_.back().carried = true;
        }
    }
}

// Finds the dense part of a histogram around its mean. A window as wide as the middle half of the
// weight slides to where it holds most, grows until it holds 75 percent, and is then widened by a
// bin at each end for the statistics. An empty histogram yields the full range 0 to 255 with zero
// mean and spreads.
rvcCFaceBeautification::window_stats rvcCFaceBeautification::histogram_window(const float* h) {
    double total = 0, moment = 0;
    for (int32_t i = 0; i < 256; ++i) total += h[i], moment += double(i) * h[i];
    window_stats s{0, 255, 0, 0, 0};
    if (total <= 0) return s;
    // The mean bin, truncated (only the window's own mean is rounded).
    const int32_t mean = static_cast<int32_t>(moment / total);
    int32_t q1 = 255, q3 = 0;
    double cum = 0;
    bool found = false;
    for (int32_t i = 0; i < 256; ++i) {
        cum += h[i];
        // q1 is the first bin past a quarter of the weight, q3 the last one short of three
        // quarters. With all the weight in bin 100 they are 100 and 99, a difference of -1, which
        // the clamp below turns into a width of 3.
        if (!found && cum > total / 4) q1 = i, found = true;
        if (cum < 3 * total / 4) q3 = i;
    }
    const int32_t width = std::clamp(q3 - q1, 3, 255);
    // The candidate starts run from a window ending at the mean to one starting at the mean or q1,
    // whichever is higher, and none may run past bin 255. For the single bin 100 they are 97 to
    // 100.
    int32_t lo = mean - width < 0 ? 0 : std::min(q1, mean - width);
    const int32_t hi = std::min(std::max(q1, mean), 255 - width);
    lo = std::min(lo, hi);
    int32_t best = lo;
    double best_w = -1;
    for (int32_t st = lo; st <= hi; ++st) {
        double wsum = 0;
        for (int32_t i = st; i <= st + width; ++i) wsum += h[i];
        const double centre = st + width / 2.0, best_centre = best + width / 2.0;
        // Equal weights go to the window centred nearer the mean, and to the lower one if that
        // ties as well. For bin 100 all four windows hold everything, and 98 to 101 wins.
        if (wsum > best_w || (wsum == best_w && std::fabs(centre - mean) < std::fabs(best_centre - mean)))
            best = st, best_w = wsum;
    }
    int32_t a = best, b = best + width;
    double held = best_w;
    while (held < 0.75 * total && !(a == 0 && b == 255)) {
        // With one end at the limit of the histogram, only the other can grow.
        if (a == 0) {
            held += h[++b];
            continue;
        }
        if (b == 255) {
            held += h[--a];
            continue;
        }
        // Both ends look as far ahead as both have room, up to 4 bins.
        const int32_t ahead = std::min({4, a, 255 - b});
        double below = 0, above = 0;
        for (int32_t i = a - ahead; i < a; ++i) below += h[i];
        for (int32_t i = b + 1; i <= b + ahead; ++i) above += h[i];
        // Nothing close by on either side: the window stops short of 75 percent rather than
        // crossing a gap to reach distant colours.
        if (below <= 0 && above <= 0) break;
        // Growth goes towards the heavier side, one bin at a time; a tie grows both ends so that
        // neither is favoured.
        const bool grow_a = below >= above, grow_b = above >= below;
        if (grow_a) held += h[--a];
        if (grow_b) held += h[++b];
    }
    s.low = std::max(0, a - 1);
    s.high = std::min(255, b + 1);
    double ws = 0, wm = 0;
    for (int32_t i = s.low; i <= s.high; ++i) ws += h[i], wm += double(i) * h[i];
    s.mean = ws > 0 ? static_cast<int32_t>(std::lround(wm / ws)) : mean;
    double sb = 0, nb = 0, sa = 0, na = 0;
    for (int32_t i = s.low; i <= s.high; ++i) {
        const double d = double(s.mean - i);
        if (i < s.mean) sb += d * d * h[i], nb += h[i];
        if (i > s.mean) sa += d * d * h[i], na += h[i];
    }
    // The spreads are root-mean-square distances from the mean, taken separately on each side
    // because the colours need not be symmetric. A side without weight gives 0.
    s.below = nb > 0 ? static_cast<int32_t>(std::ceil(std::sqrt(sb / nb))) : 0;
    s.above = na > 0 ? static_cast<int32_t>(std::ceil(std::sqrt(sa / na))) : 0;
    return s;
}

// Fills the colour window of each plane from a weighted histogram over the clamped box. Needs the
// quarter-resolution planes of the current picture.
void rvcCFaceBeautification::colour_statistics(face& f) {
    float hist[3][256] = {};
    // Only the luma plane has a border, so only its origin is shifted by one row and one column.
    const uint8_t* planes[3] = {lq_.data() + qs_ + 1, uq_.data(), vq_.data()};
    const float m2 = float(f.m) * float(f.m), o2 = float(f.o) * float(f.o);
    for (int32_t y = f.box[1]; y < f.box[1] + f.box[3]; ++y) {
        const float dy = static_cast<float>(static_cast<int32_t>(y - f.cy));
        for (int32_t x = f.box[0]; x < f.box[0] + f.box[2]; ++x) {
            const float dx = static_cast<float>(static_cast<int32_t>(x - f.cx));
            // An elliptical weight: 1 near the centre, 0 from the ellipse inscribed in the face
            // box outwards, which keeps the box corners out. On the centre row of a face 41 wide,
            // dx = 10 still gives 1 and dx = 18 gives about 0.46.
            const float w = clampf(2 - 2 * (4 * dx * dx / m2 + 4 * dy * dy / o2), 0, 1);
            for (int c = 0; c < 3; ++c) hist[c][planes[c][y * qs_ + x]] += w;
        }
    }
    for (int c = 0; c < 3; ++c) {
        const window_stats s = histogram_window(hist[c]);
        f.low[c] = s.low, f.high[c] = s.high, f.mean[c] = s.mean, f.below[c] = s.below, f.above[c] = s.above;
    }
}

void rvcCFaceBeautification::colour_model(face& f, bool) {
    const float Y = float(f.mean[0]), U = float(f.mean[1]), V = float(f.mean[2]);
    float nm[9];
    if (f.small) {
        // The lower limits keep a very uniform face from getting a model with almost no tolerance.
        const float e = clampf(1.438f * f.above[2] + 2.0f * f.above[1], 20, 255);
        const float g = clampf(1.438f * f.below[2] + 2.0f * f.below[1], 20, 255);
        const float t = clampf(4.0f * f.above[0], 40, 255), v = clampf(float(f.below[0]), 10, 255);
        // The last entry equals -226.816 / C of the branch below for C = 24; the others have the
        // same form in both branches, with different spreads.
        const float m[9] = {Y, U, V, -e / 1.772f, g / 1.772f, U - 0.791f * V, -0.564f * Y - U - 0.564f * t,
                            0.564f * Y + 0.791f * V - 0.564f * v, -9.450666f};
        std::copy(m, m + 9, nm);
    } else {
        const int32_t rx = f.region[0], ry = f.region[1], rw = f.region[2], rh = f.region[3];
        const float cx = f.cx / 4, cy = f.cy / 4;
        for (int32_t x = 0; x < rw; ++x) {
            const float dx = rx + x - cx;
            // One sixteenth-resolution step is four quarter-resolution samples, so the squared
            // distance is multiplied by 16 to match the factors, which are in quarter-resolution
            // units.
            cols_[x] = weight(dx * dx * 16, f.fall_x);
        }
        for (int32_t y = 0; y < rh; ++y) {
            const float dy = ry + y - cy;
            rows_[y] = weight(dy * dy * 16, dy <= 0 ? f.fall_up : f.fall_down);
        }
        // Rates a sample from 0 to 128: full inside the colour window, then falling linearly to 0
        // at distance j outside it. A chroma spread of 15 gives j = 30, so a value 10 beyond the
        // window rates 85.
        auto membership = [&](int c, int32_t s) {
            int32_t dist = 0, j = 1;
            if (s > f.high[c]) {
                dist = s - f.high[c];
                j = c == 0 ? std::max(80, 2 * f.above[0]) : std::clamp(2 * f.above[c], 20, 80);
            } else if (s < f.low[c]) {
                dist = f.low[c] - s;
                // At least 1, since a spread of 0 would otherwise divide by zero.
                j = c == 0 ? std::max(1, 2 * f.below[0]) : std::clamp(2 * f.below[c], 20, 80);
            } else {
                return 128;
            }
            return std::clamp(static_cast<int32_t>(128.0f / float(j) * float(j - dist)), 0, 128);
        };
        for (int32_t y = 0; y < rh; ++y)
            for (int32_t x = 0; x < rw; ++x) {
                const int64_t i = int64_t{ry + y} * w16_ + rx + x;
                // Stays at 128 out to roughly half the falloff distance, then drops to 0 at the
                // full distance.
                const int32_t G = std::clamp(168 - (((cols_[x] + rows_[y]) * 42) >> 7), 0, 128);
                const int32_t cy_ = membership(0, y16_[i]), cu = membership(1, u16_[i]), cv = membership(2, v16_[i]);
                // The shifts keep the product on the 0 to 128 scale: three full ratings give 2^21
                // >> 14 = 128, and G is folded in the same way.
                const int32_t soft = (G * ((cv * cu * cy_) >> 14)) >> 7;
                // Where the regions of several faces overlap, the strongest rating stays, and a
                // later face reads it as well.
                soft16_[i] = static_cast<uint8_t>(std::max<int32_t>(soft16_[i], soft));
            }
        const float aref = 1.402f * V - 1.772f * U, bref = 2 * Y + 1.772f * U + 1.402f * V;
        double sum[4] = {0, 0, 0, 0};
        int64_t n[4] = {0, 0, 0, 0};
        for (int32_t y = 0; y < rh; ++y)
            for (int32_t x = 0; x < rw; ++x) {
                const int64_t i = int64_t{ry + y} * w16_ + rx + x;
                const int32_t soft = soft16_[i];
                // Only samples that are almost certainly skin shape the spreads: a full rating, or
                // one above 120 where flat16_ is also above 11.
                if (!((flat16_[i] > 11 && soft > 120) || soft >= 128)) continue;
                const float a = 1.402f * v16_[i] - 1.772f * u16_[i] - aref;
                const float b = 2.0f * y16_[i] + 1.772f * u16_[i] + 1.402f * v16_[i] - bref;
                // Deviations above and below the mean colour are summed apart because the model
                // has separate limits for each direction. A deviation of exactly 0 counts on
                // neither side.
                if (a > 0) sum[0] += double(a) * a, ++n[0];
                if (a < 0) sum[1] += double(a) * a, ++n[1];
                if (b > 0) sum[2] += double(b) * b, ++n[2];
                if (b < 0) sum[3] += double(b) * b, ++n[3];
            }
        float rms[4];
        // A side without samples yields 0 instead of a division by zero, and the limits below then
        // supply its minimum.
        for (int k = 0; k < 4; ++k) rms[k] = static_cast<float>(std::sqrt(sum[k] / double(std::max<int64_t>(n[k], 1))));
        const float A = clampf(5 * rms[0], 20, 255), B = clampf(2.5f * rms[1], 20, 255);
        // A and B are at least 20, so C lies between 20 and 45 and is fit to divide by.
        const float C = std::min(std::max(A, B), 45.0f);
        const float c = clampf(123 - 0.417f * Y, 40, 100);
        const float D = std::min(std::max(2 * rms[2], c), 255.0f);
        const float E = std::min(std::max(rms[3], clampf(0.3f * Y, 10, 100)), 255.0f);
        const float m[9] = {Y, U, V, -A / 1.772f, B / 1.772f, U - 0.791f * V, -0.564f * Y - U - 0.564f * D,
                            0.564f * Y + 0.791f * V - 0.564f * E, -226.816f / C};
        std::copy(m, m + 9, nm);
    }
    if (f.tracked && f.has_model) {
        // A known face moves one thirty-second of the way per picture, which keeps the mask from
        // flickering: 100 with a new value of 132 becomes 101.
        for (int i = 0; i < 9; ++i) f.model[i] = (nm[i] - f.model[i]) / 32 + f.model[i];
    } else {
        std::copy(nm, nm + 9, f.model);
    }
    f.has_model = true;
}

// Writes the face's part of skin_: the kernel rates the colours against the model into prob_, then
// the distance weights are applied. The model has to be up to date, so colour_model runs first.
void rvcCFaceBeautification::skin_mask_of(const face& f) {
    const int32_t mx = f.mask[0], my = f.mask[1], mw = f.mask[2], mh = f.mask[3];
    const int64_t off = int64_t{my} * qs_ + mx;
    k_->skinProbability(lq_.data() + qs_ + 1 + off, uq_.data() + off, vq_.data() + off, qs_, prob_.data() + off, qs_,
                        mw, mh, f.model);
    for (int32_t x = 0; x < mw; ++x) {
        const float dx = mx + x - f.cx;
        cols_[x] = weight(dx * dx, f.fall_x);
    }
    for (int32_t y = 0; y < mh; ++y) {
        // Rows above the centre and rows below it use different factors, since the mask reaches a
        // different distance each way.
        const float dy = my + y - f.cy;
        rows_[y] = weight(dy * dy, dy <= 0 ? f.fall_up : f.fall_down);
    }
    k_->maskFalloff(prob_.data() + off, qs_, cols_.data(), rows_.data(), skin_.data() + off, qs_, mw, mh);
}

rvcResult rvcCFaceBeautification::Process(const rvcVppPicDesc* in_desc, const rvcVppPicDesc* out_desc) {
    if (!in_desc || !out_desc) return kBadPicture;
    const rvcVppPicDesc& in = *in_desc;
    const rvcVppPicDesc& out = *out_desc;
    if (in.format != ns_util::VIDEOFMT_I420) return kNotI420;
    const int32_t w = in.cropWidth, h = in.cropHeight;
    if (out.cropWidth != w || out.cropHeight != h) return kCropMismatch;
    if (w < kMinSize || h < kMinSize) return kTooSmall;
    // Either size having a low bit set is enough to fail: 180 | 182 leaves bit 1 set. Multiples of
    // 4 make the quarter-resolution sizes exact.
    if ((w | h) & 3) return kNotMultipleOf4;
    if (out.format != ns_util::VIDEOFMT_I420 && out.format != ns_util::VIDEOFMT_I444) return kBadOutput;
    if (!checks::sane_size(in) || !checks::sane_size(out) || !checks::crop_inside(in) || !checks::crop_inside(out) ||
        !checks::rows_fit(in) || !checks::rows_fit(out) || !checks::crop_even(in) || !checks::crop_even(out))
        return kBadPicture;

    // The table is built on the first valid picture and then reused. If the allocation fails it
    // stays empty, so the next call tries again.
    if (sqrt_.empty()) {
        try {
            sqrt_.resize(65536);
        } catch (const std::bad_alloc&) {
            return kNoTables;
        }
        // Rounded square roots of all 16-bit values, capped to fit a byte: 100 gives 10, while
        // 65535 would round to 256 and is stored as 255.
        for (int32_t i = 0; i < 65536; ++i)
            sqrt_[i] = static_cast<uint8_t>(std::min<int64_t>(255, std::lround(std::sqrt(double(i)))));
    }
    if (!prepare(w, h)) return kNoMemory;

    const uint8_t* y = in.plane[0] + int64_t{in.cropY} * in.stride[0] + in.cropX;
    const uint8_t* u = in.plane[1] + int64_t{in.cropY / 2} * in.stride[1] + in.cropX / 2;
    const uint8_t* v = in.plane[2] + int64_t{in.cropY / 2} * in.stride[2] + in.cropX / 2;
    const int32_t w2 = w / 2, h2 = h / 2;

    // Pyramid.
    half_(y, in.stride[0], yh_.data(), w2, w2, h2);
    // I420 chroma is already half size, so one halving brings it to the quarter resolution that
    // luma reaches in two.
    half_(u, in.stride[1], uq_.data(), qs_, w4_, h4_);
    half_(v, in.stride[2], vq_.data(), qs_, w4_, h4_);
    uint8_t* lq = lq_.data() + qs_ + 1;
    half_(yh_.data(), w2, lq, qs_, w4_, h4_);
    // The side borders repeat the edge samples. They have to be filled before the top and bottom
    // rows are copied, because those whole-row copies also supply the corners.
    for (int32_t r = 0; r < h4_; ++r) {
        lq[r * qs_ - 1] = lq[r * qs_];
        lq[r * qs_ + w4_] = lq[r * qs_ + w4_ - 1];
    }
    std::memcpy(lq_.data(), lq_.data() + qs_, qs_);
    std::memcpy(lq_.data() + (h4_ + 1) * qs_, lq_.data() + h4_ * qs_, qs_);

    rvcVppFaceList list{};
    rvcResult rc = 0;
    // A detector failure leaves before any output is written and before previous_ is replaced.
    if (!read_faces(in, list, rc)) return rc;
    new_records(list);
    for (face& f : faces_) colour_statistics(f);
    // A carried face that keeps changing colour for 32 pictures is gone.
    std::vector<face> kept;
    kept.reserve(faces_.size());
    for (face& f : faces_) {
        if (f.carried) {
            // A carried face has no fresh detection to confirm it, so its place is checked by
            // colour: at least two of the three means must have moved away from the model to count
            // as a change.
            const int changed = (std::abs(f.mean[0] - f.model[0]) > 5) + (std::abs(f.mean[1] - f.model[1]) > 2) +
                                (std::abs(f.mean[2] - f.model[2]) > 2);
            // The newest picture enters at bit 0. One picture without a change shifts in a 0, and
            // 32 changed ones in a row are then needed to fill the word again.
            f.history = (f.history << 1) | (changed >= 2 ? 1u : 0u);
            if (f.history == 0xFFFFFFFFu) continue;
        } else {
            f.history = 0;
        }
        kept.push_back(f);
    }
    faces_.swap(kept);

    uint8_t* oy = out.plane[0] + int64_t{out.cropY} * out.stride[0] + out.cropX;
    if (faces_.empty()) {
        // The input and output may be the same picture, so the rows are moved with memmove, which
        // allows overlap.
        for (int32_t r = 0; r < h; ++r) std::memmove(oy + r * out.stride[0], y + r * in.stride[0], w);
    } else {
        noise_and_settings();
        sixteenth_planes();
        // Cleared for each picture, because skin_mask_of writes only inside the mask regions and
        // the last picture's mask would otherwise remain around them.
        std::fill(skin_.begin(), skin_.end(), 0);
        // All the models are finished before any mask is painted, and all the masks before the
        // blend reads them.
        for (face& f : faces_) colour_model(f, true);
        for (const face& f : faces_) skin_mask_of(f);
        smooth_and_blend(y, in.stride[0], oy, out.stride[0]);
    }

    // Chroma: copied, or repeated 2x2 into an I444 output.
    for (int c = 1; c < 3; ++c) {
        const uint8_t* src = c == 1 ? u : v;
        if (out.format == ns_util::VIDEOFMT_I420) {
            uint8_t* dst = out.plane[c] + int64_t{out.cropY / 2} * out.stride[c] + out.cropX / 2;
            for (int32_t r = 0; r < h2; ++r) std::memmove(dst + r * out.stride[c], src + r * in.stride[c], w2);
        } else {
            uint8_t* dst = out.plane[c] + int64_t{out.cropY} * out.stride[c] + out.cropX;
            // Each chroma sample covers a 2x2 block: output column 5 of row 3 reads source column
            // 2 of row 1.
            for (int32_t r = 0; r < h; ++r)
                for (int32_t x = 0; x < w; ++x) dst[r * out.stride[c] + x] = src[(r / 2) * in.stride[c] + x / 2];
        }
    }
    // Reached only when the picture succeeded. Every face stored here has been through
    // colour_model, so a carried face has a model to be compared with.
    previous_ = faces_;
    return 0;
}

}  // namespace ns_vpp
