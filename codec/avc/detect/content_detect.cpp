/*
 * Turns a picture and a region list into per-macroblock classes and one screen-content flag.
 * SetParam stores the regions, reference, mode and comparison kernels; Process then pads the
 * planes, sizes the maps, aligns the regions and runs the work as one job or, through RunJobs, as
 * several. Both paths end in Run, which picks the loop of the mode. Jobs share planes, regions and
 * maps but count into their own Job, and Process adds those counts to classified_, which carries
 * over between pictures. A successful Process empties the region list, so regions must be set
 * again before the next one.
 */
#include "codec/avc/detect/content_detect.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ns_codec {

using ns_util::rvcFailed;
using ns_util::rvcResult;
using ns_util::rvcVppPicDesc;

namespace {

constexpr rvcResult Code(uint32_t pattern) { return static_cast<rvcResult>(pattern); }
// Width in the low 32 bits, height in the high 32 bits, the same packing EnsureMaps uses for the
// picture size.
constexpr uint64_t kReferenceSize = 640 | uint64_t(360) << 32;

// Rounds up to a multiple of 16: 16 stays 16, 17 becomes 32.
int32_t Align16(int64_t v) { return int32_t((v + 15) & ~int64_t{15}); }

}  // namespace

rvcCContentDetect* rvcCContentDetect::Create(uint32_t cpu_word, rvcResult* result) {
    std::unique_ptr<rvcCContentDetect> d(new (std::nothrow) rvcCContentDetect(cpu_word));
    // A failed allocation and missing kernels give the same code. In the second case the
    // unique_ptr destroys the half-made object on return.
    const rvcResult r = d && d->distortion_ ? 0 : Code(0xFFAEFFF0);
    if (result) *result = r;
    return r == 0 ? d.release() : nullptr;
}

rvcCContentDetect::rvcCContentDetect(uint32_t cpu_word)
    : rvcIVppAlgoBase(kAlgoId),
      cpu_word_(cpu_word),
      kernels_(contk::SelectKernels(cpu_word)),
      distortion_(ns_util::rvcCreateDistortion(cpu_word)) {
    // SetParam(3) reads the kernel table through distortion_, so it must not run without one;
    // Create sees the null pointer and reports it.
    if (!distortion_) return;
    int64_t exact = 0;
    // Fills the four comparison pointers, so that they are set even if the caller never chooses a
    // tolerance.
    SetParam(3, &exact);
}

rvcCContentDetect::~rvcCContentDetect() = default;

rvcResult rvcCContentDetect::SetParam(int32_t type, const void* data) {
    if (!data) return Code(0xFF61FFBF);
    switch (type) {
        case 0: {
            // The new list replaces the old one. A null or empty list leaves no regions, and the
            // next Process then judges no macroblock.
            const auto& list = *static_cast<const rvcRegionList*>(data);
            regions_.clear();
            if (list.regions && list.count > 0) regions_.assign(list.regions, list.regions + list.count);
            return 0;
        }
        case 1: {
            const int32_t mode = *static_cast<const int32_t*>(data);
            if (mode != 1 && mode != 2) return Code(0xFF4AFFBA);
            mode_ = mode;
            // Setting the mode also decides whether a reference is in use, from the descriptor
            // held at this moment. Set the reference (type 2) first: a first reference given after
            // the mode stays unused until the mode is set again.
            no_reference_ = reference_ && reference_->plane[0] ? 0 : 1;
            return 0;
        }
        case 2:
            // Only the pointer is stored and Process reads through it, so the descriptor and its
            // planes must stay valid until the last Process that uses them.
            reference_ = static_cast<const rvcVppPicDesc*>(data);
            return 0;
        case 3: {
            tolerance_ = *static_cast<const int64_t*>(data);
            const ns_util::rvcCDistortion& d = *distortion_;
            // The four pointers must change together, because mode 1 uses the single-block kernels
            // and mode 2 mixes them with the pair kernels inside one picture.
            if (tolerance_ == 1) {
                equal8x8_ = d.Same8x8Tol1;
                equal16x16_ = d.Same16x16Tol1;
                pairs16x8_ = d.DiffMask16x8Tol1;
                pairs32x16_ = d.DiffMask32x16Tol1;
            } else if (tolerance_ == 2) {
                equal8x8_ = d.Same8x8Tol2;
                equal16x16_ = d.Same16x16Tol2;
                pairs16x8_ = d.DiffMask16x8Tol2;
                pairs32x16_ = d.DiffMask32x16Tol2;
            } else {
                // Any index other than 1 or 2 selects the exact comparison; no value is refused.
                equal8x8_ = d.Same8x8;
                equal16x16_ = d.Same16x16;
                pairs16x8_ = d.DiffMask16x8;
                pairs32x16_ = d.DiffMask32x16;
            }
            return 0;
        }
        case 0x70001: return threads_.Share(*static_cast<ns_util::rvcCThreadMgrWrapper*>(const_cast<void*>(data)));
        default:
            return Code(0xFF26FFBB);
    }
}

// Until a Process has succeeded the flag keeps its initial value, 1.
rvcResult rvcCContentDetect::GetParam(int32_t type, void* out) {
    if (!out) return Code(0xFF1DFFBF);
    if (type != 4) return Code(0xFF12FFBB);
    *static_cast<int32_t*>(out) = screen_flag_;
    return 0;
}

rvcResult rvcCContentDetect::GetResult(int32_t type, void* out) {
    if (type != 5) return Code(0xFF00FFBB);
    // The block is a member, so its address stays the same for the life of the object. The map
    // pointers inside it can change when a picture of another size arrives.
    if (out) *static_cast<const rvcContentResult**>(out) = &result_;
    return 0;
}

rvcResult rvcCContentDetect::EnsureMaps(int32_t columns, int32_t rows, int64_t w, int64_t h) {
    // The maps are rebuilt only when the macroblock dimensions change. Otherwise class, edge and
    // colour entries keep their earlier results, which skipped macroblocks rely on.
    if (columns != columns_ || rows != rows_) {
        // The thread count depends on the picture size, so it is worked out here and then kept for
        // later pictures of the same dimensions.
        thread_count_ = threading_ ? std::max(1, threads_.ThreadsForJob(8, kReferenceSize, uint64_t(w) | uint64_t(h) << 32))
                                   : 1;
        const size_t n = size_t(columns) * size_t(rows);
        try {
            class_.assign(n, 255);
            edge_.assign(n, 0);
            colour_.assign(n, 0);
            static_.assign(n, 1);
        } catch (const std::bad_alloc&) {
            class_.clear();
            edge_.clear();
            colour_.clear();
            static_.clear();
            // With zero dimensions the next call cannot match and allocates again. The result
            // block is reset as well, since its pointers would refer to the cleared maps.
            columns_ = rows_ = 0;
            result_ = rvcContentResult{};
            return Code(0xFBA8FFF0);
        }
        columns_ = columns;
        rows_ = rows;
        // Each class entry is back at 255, which counts as unclassified, so the running total
        // restarts at 0 with them.
        classified_ = 0;
        result_.class_map = class_.data();
        result_.edge_map = edge_.data();
        result_.colour_map = colour_.data();
        result_.mb_columns = columns;
        result_.mb_rows = rows;
    }
    if (!no_reference_) {
        // Macroblocks outside the regions are not visited and must read as unchanged, so each
        // picture starts from all 1 and the jobs clear the entries that differ.
        std::fill(static_.begin(), static_.end(), uint8_t(1));
        result_.static_map = static_.data();
    } else {
        result_.static_map = nullptr;
    }
    return 0;
}

namespace {

// The crop area of a picture as planes whose size is a multiple of 16: the
// picture's own planes when it already is, else a copy with the last column
// and row repeated. False when the descriptor does not hold the area.
bool PreparePlanes(const rvcVppPicDesc& pic, int32_t columns, int32_t rows, std::vector<uint8_t>* copy,
                   const uint8_t* planes[3], int64_t strides[3]) {
    const int32_t W = pic.cropWidth, H = pic.cropHeight;
    // Chroma has half the resolution, so an odd crop origin would fall between two chroma samples.
    if (pic.cropX < 0 || pic.cropY < 0 || (pic.cropX | pic.cropY) & 1) return false;
    // The sum is made in 64 bits to avoid overflow. A descriptor width or height of 0 or less
    // means this check is skipped.
    if (pic.width > 0 && int64_t(pic.cropX) + W > pic.width) return false;
    if (pic.height > 0 && int64_t(pic.cropY) + H > pic.height) return false;
    for (int i = 0; i < 3; ++i) {
        const int64_t s = pic.stride[i];
        // Samples a row must hold up to the right end of the crop; chroma rounds up, so 321 luma
        // samples need 161.
        const int64_t need = i == 0 ? int64_t(pic.cropX) + W : (int64_t(pic.cropX) + W + 1) / 2;
        if (!pic.plane[i] || s < need) return false;
    }
    const int32_t W16 = 16 * columns, H16 = 16 * rows;
    if (W == W16 && H == H16) {
        for (int i = 0; i < 3; ++i) {
            const int32_t shift = i == 0 ? 0 : 1;
            planes[i] = pic.plane[i] + (pic.cropY >> shift) * pic.stride[i] + (pic.cropX >> shift);
            strides[i] = pic.stride[i];
        }
        return true;
    }
    // One luma plane and two quarter-size chroma planes, back to back. A 100x50 crop becomes
    // 112x64: 7168 + 2 * 1792 = 10752 bytes.
    copy->resize(size_t(W16) * H16 * 3 / 2);
    uint8_t* dst = copy->data();
    for (int i = 0; i < 3; ++i) {
        const int32_t shift = i == 0 ? 0 : 1;
        const int32_t w = (W + shift) >> shift, h = (H + shift) >> shift;
        const int32_t dw = W16 >> shift, dh = H16 >> shift;
        const uint8_t* src = pic.plane[i] + (pic.cropY >> shift) * pic.stride[i] + (pic.cropX >> shift);
        for (int32_t y = 0; y < dh; ++y) {
            // Rows from h on read row h - 1 again and pad it on the right in the same way, so the
            // bottom right corner is filled too.
            const uint8_t* s = src + std::min(y, h - 1) * pic.stride[i];
            uint8_t* d = dst + int64_t(y) * dw;
            std::memcpy(d, s, size_t(w));
            std::memset(d + w, s[w - 1], size_t(dw - w));
        }
        // These pointers lead into the copy and hold until it is next resized, which is why the
        // picture and the reference each have their own buffer.
        planes[i] = dst;
        strides[i] = dw;
        dst += int64_t(dw) * dh;
    }
    return true;
}

}  // namespace

// Replaces the caller's regions by clipped ones on macroblock borders. It needs columns_, rows_
// and thread_count_ from EnsureMaps.
void rvcCContentDetect::SetRegions(int32_t w, int32_t h) {
    const int32_t W16 = 16 * columns_, H16 = 16 * rows_;
    std::vector<rvcRegion> out;
    for (const rvcRegion& r : regions_) {
        // Regions are clipped to the picture (they come from the caller).
        const int64_t x0 = std::clamp<int64_t>(r.x, 0, w), y0 = std::clamp<int64_t>(r.y, 0, h);
        // The 64-bit sum keeps a start plus a huge width from overflowing before the clamp; a
        // negative width counts as 0.
        const int64_t x1 = std::clamp<int64_t>(int64_t(r.x) + std::max(r.width, 0), 0, w);
        const int64_t y1 = std::clamp<int64_t>(int64_t(r.y) + std::max(r.height, 0), 0, h);
        if (x1 <= x0 || y1 <= y0) continue;
        rvcRegion a;
        a.x = x0 < 16 ? 0 : int32_t(x0 & ~int64_t{15});
        a.y = y0 < 16 ? 0 : int32_t(y0 & ~int64_t{15});
        // The end is rounded outward and the start inward to 0: samples 20 to 50 become x = 16 and
        // width 64 - 16 = 48.
        a.width = std::min(Align16(x1), W16) - a.x;
        a.height = std::min(Align16(y1), H16) - a.y;
        out.push_back(a);
    }
    // Several jobs must not write the same macroblocks: overlapping regions
    // become the whole picture.
    bool overlap = false;
    // Tested after alignment, because regions that are apart in samples may still share a
    // macroblock. With one thread an overlap only means that a macroblock is judged twice.
    if (thread_count_ > 1 && out.size() > 1)
        for (size_t k = 1; k < out.size() && !overlap; ++k)
            for (size_t j = 0; j < k && !overlap; ++j)
                overlap = out[k].x < out[j].x + out[j].width && out[j].x < out[k].x + out[k].width &&
                          out[k].y < out[j].y + out[j].height && out[j].y < out[k].y + out[k].height;
    if (overlap) out.assign(1, rvcRegion{0, 0, W16, H16});
    regions_ = std::move(out);
}

rvcResult rvcCContentDetect::Process(const rvcVppPicDesc* picture, rvcVppPicDesc*) {
    if (!picture) return Code(0xFEF0FFBF);
    const int32_t W = picture->cropWidth, H = picture->cropHeight;
    if (W <= 0 || H <= 0) return Code(0xFEEDFFBA);
    // Rounded up, so a partly covered last column or row counts as a full macroblock.
    const int32_t columns = (W + 15) / 16, rows = (H + 15) / 16;
    const uint8_t* planes[3];
    int64_t strides[3];
    if (!PreparePlanes(*picture, columns, rows, &padded_cur_, planes, strides)) return Code(0xFEEAFFBA);
    // Copied now because the same local arrays are filled again for the reference below.
    for (int i = 0; i < 3; ++i) {
        cur_.p[i] = planes[i];
        cur_.stride[i] = strides[i];
    }
    // A reference of another size cannot be compared: the picture is
    // judged without one.
    const bool was_without = no_reference_ != 0;
    if (!no_reference_ && (reference_->cropWidth != W || reference_->cropHeight != H ||
                           !PreparePlanes(*reference_, columns, rows, &padded_ref_, planes, strides)))
        no_reference_ = 1;
    if (!no_reference_)
        for (int i = 0; i < 3; ++i) {
            ref_.p[i] = planes[i];
            ref_.stride[i] = strides[i];
        }
    rvcResult r = EnsureMaps(columns, rows, W, H);
    if (rvcFailed(r)) {
        no_reference_ = was_without ? 1 : 0;
        return r;
    }
    SetRegions(W, H);
    int64_t area = 0;
    for (const rvcRegion& g : regions_) area += int64_t(g.width) * g.height;
    job_count_ = thread_count_;
    if (threading_ && area > 0) {
        // An equal share of the area per thread, but no less than 12 macroblock rows of full width
        // (12 * 256 samples per column). For a whole 1280x720 picture and 8 threads the share of
        // 115200 is raised to 245760, which gives 4 jobs on the next lines.
        const int64_t target = std::max<int64_t>((area + job_count_ - 1) / job_count_, int64_t(columns) * 3072);
        target_samples_ = int32_t(std::min<int64_t>(target, INT32_MAX));
        // Rounded up so the remainder gets a job, and capped at the 8 entries of jobs_.
        job_count_ = int32_t(std::min<int64_t>((area + target - 1) / target, 8));
    }
    if (regions_.empty()) {
        job_count_ = 1;
    } else if (job_count_ <= 1) {
        job_count_ = 1;
        // One job takes all regions: it starts at row 0 of the first and ends at the full height
        // of the last.
        jobs_[0] = Job{0, int32_t(regions_.size()), 0, regions_.back().height, 0, 0};
        r = Run(&jobs_[0]);
    } else {
        r = RunJobs();
    }
    no_reference_ = was_without ? 1 : 0;
    if (rvcFailed(r)) return r;
    // Without regions no job ran, and jobs_[0].counter would still hold the value of an earlier
    // picture.
    if (!regions_.empty())
        for (int32_t j = 0; j < job_count_; ++j) classified_ += jobs_[j].counter;
    // Integer form of "more than 5 %": with 3600 macroblocks, 18000 < 100 * classified_ holds from
    // 181 on.
    screen_flag_ = int64_t(columns_) * rows_ * 5 < int64_t(classified_) * 100 ? 1 : 0;
    regions_.clear();
    return 0;
}

rvcResult rvcCContentDetect::RunJobs() {
    // Split the regions into jobs of about target_samples_ samples; a job
    // ends inside a region on a macroblock row when the region overshoots by
    // 16 rows or more, and the rest of that region starts the next job.
    int32_t n = 0;
    int64_t acc = 0;
    Job cur{0, 0, 0, 0, 0, 0};
    const int32_t count = int32_t(regions_.size());
    for (int32_t k = 0; k < count && n < 8;) {
        const rvcRegion& g = regions_[k];
        // Rows of this region that the previous job already took; they must not be weighed twice.
        const int32_t start = k == cur.first_region ? cur.first_row : 0;
        acc += int64_t(g.width) * (g.height - start);
        const bool last = k + 1 == count;
        // The job closes when it holds the target. It stays open when the last region meets the
        // target exactly, as nothing would remain, and when only one job is left, as that one
        // takes all the rest.
        if (acc >= target_samples_ && !(last && acc == target_samples_) && n + 1 < job_count_) {
            // Sample rows of this region beyond the target. The second test below requires the cut
            // to lie after start, so the job gets at least one row of the region.
            const int64_t over = (acc - target_samples_) / g.width;
            cur.region_count = k - cur.first_region + 1;
            if (over >= 16 && g.height - (over / 16) * 16 > start) {
                // Cuts off whole macroblock rows. With a 1280x720 region and a target of 245760:
                // over = (921600 - 245760) / 1280 = 528, so the first job ends at row 192. The
                // next two end at 384 and 576, and the fourth takes the last 144 rows.
                const int32_t end = g.height - int32_t(over / 16) * 16;
                cur.end_row = end;
                jobs_[n++] = cur;
                // The next job starts with the rest of region k, which is
                // weighed again (a large region is split as often as it
                // holds the target).
                cur = Job{k, 0, end, 0, 0, 0};
                acc = 0;
                continue;
            }
            // The overshoot is too small to split, so the job takes the region to its end and the
            // next one starts with the following region.
            cur.end_row = g.height;
            jobs_[n++] = cur;
            cur = Job{k + 1, 0, 0, 0, 0, 0};
            acc = 0;
            ++k;
            continue;
        }
        ++k;
    }
    // What is left goes to the last job.
    if (cur.first_region < count && n < 8) {
        cur.region_count = count - cur.first_region;
        cur.end_row = regions_.back().height;
        jobs_[n++] = cur;
    }
    // The split may yield fewer jobs than planned; Process sums the counters of exactly this many.
    job_count_ = n;
    rvcResult r = 0;
    ns_util::rvcCThreadMgr* pool = threads_.Acquire(n, &r);
    if (!pool || rvcFailed(r)) {
        // Without workers the jobs run here.
        for (int32_t j = 0; j < n; ++j) Run(&jobs_[j]);
    } else {
        for (int32_t j = 0; j < n && !rvcFailed(r); ++j) r = pool->Run(this, &jobs_[j]);
        // Waits on the failure path too, because jobs already handed over still use the regions,
        // planes and maps of this object.
        pool->WaitAll(-1);
        if (rvcFailed(r)) return r;
    }
    for (int32_t j = 0; j < n; ++j)
        if (rvcFailed(jobs_[j].result)) return jobs_[j].result;
    return 0;
}

rvcResult rvcCContentDetect::Run(void* argument) {
    Job& job = *static_cast<Job*>(argument);
    // Job entries are reused from picture to picture, so the count must restart here before
    // WriteClass changes it.
    job.counter = 0;
    job.result = 0;
    if (mode_ == 2)
        RunMode2(job);
    else
        RunMode1(job);
    return job.result;
}

// Keeps the job's counter as the net change of classified macroblocks, so that unchanged ones stay
// counted in classified_. An entry going from 255 or 0 to 2 adds 1, from 2 to 1 adds 0, from 3 to
// 0 takes 1 away. Counting per job avoids a shared total between threads.
void rvcCContentDetect::WriteClass(Job& job, int32_t mb, int32_t cls) {
    if (class_[size_t(mb)] != 255 && class_[size_t(mb)] > 0) --job.counter;
    class_[size_t(mb)] = uint8_t(cls);
    if (cls > 0) ++job.counter;
}

// ---------------------------------------------------------------- mode 1

bool rvcCContentDetect::Mode1Static(int32_t mx, int32_t my) const {
    // A macroblock is static only if the 16x16 luma block and both 8x8 chroma blocks match within
    // the tolerance; the first mismatch ends the test.
    const int64_t ly = int64_t(my) * 16, lx = int64_t(mx) * 16;
    if (!equal16x16_(cur_.p[0] + ly * cur_.stride[0] + lx, cur_.stride[0], ref_.p[0] + ly * ref_.stride[0] + lx,
                     ref_.stride[0]))
        return false;
    for (int c = 1; c < 3; ++c) {
        const int64_t cy = ly / 2, cx = lx / 2;
        if (!equal8x8_(cur_.p[c] + cy * cur_.stride[c] + cx, cur_.stride[c], ref_.p[c] + cy * ref_.stride[c] + cx,
                       ref_.stride[c]))
            return false;
    }
    return true;
}

int32_t rvcCContentDetect::ClassifyBlock(const uint8_t* p, int64_t stride, int32_t size, int32_t plane,
                                         int32_t* colours_y, int32_t* constant_line, int32_t* edge_out) const {
    rvcStepStats H, V;
    kernels_.GradientStatsAll(p, stride, size, &H, &V);
    // edge is the smaller of the two maxima, so it is high only when both directions have a large
    // step; o is the larger one.
    const int32_t edge = std::min(H.max, V.max), o = std::max(H.max, V.max);
    if (plane == 0) *edge_out = edge;
    const int32_t least = size == 16 ? 6 : 3;
    // Leaves before colours_y and constant_line are written. After such a luma exit the chroma
    // calls see the caller's starting values, 255 and 0, and take the stricter last branch.
    if (H.count < least || V.count < least || (size == 16 && H.count > 200 && V.count > 200)) return 0;
    int32_t n = -1;
    bool screen = false;
    // The average step must exceed 4 in both directions. Otherwise n stays -1, which marks the
    // colours as not counted yet.
    if (4 * H.count < H.sum && 4 * V.count < V.sum) {
        n = kernels_.CountColours(p, stride, size);
        const int32_t t = std::min(o, 100);
        const int32_t sums = H.sum + V.sum;
        if (plane == 0) {
            // Large steps relative to the number of colours. With n = 10, o = 60 and edge = 30: 60
            // >= 20, 150 >= 60, and the sums must reach 10 * 60 = 600.
            if (o >= 2 * n && 5 * edge >= 6 * n && sums >= n * t) {
                screen = true;
            } else if (o > 10 && o <= 34 && o >= n) {
                // Second chance for a low-contrast block: the histogram shows whether the largest
                // step o joins two frequent values.
                int32_t hist[256] = {};
                for (int32_t y = 0; y < size; ++y)
                    for (int32_t x = 0; x < size; ++x) ++hist[p[y * stride + x]];
                int32_t first = 0, second = 0;
                for (int32_t value = 1; value < 256; ++value) {
                    // On a tie the higher value becomes first, and the former first moves down to
                    // second.
                    if (hist[value] >= hist[first]) {
                        second = first;
                        first = value;
                    } else if (hist[value] > hist[second]) {
                        second = value;
                    }
                }
                // Passes when the two most frequent values lie o apart, give or take 1, or when at
                // least 8 samples have a value exactly o away from the most frequent one. The
                // range tests keep the index within the histogram.
                screen = std::abs(std::abs(second - first) - o) < 2 || (first - o >= 0 && hist[first - o] > 7) ||
                         (first + o <= 255 && hist[first + o] > 7);
            }
        } else if (*constant_line) {
            // Luma had a constant line, so chroma is measured against the luma colour count as
            // well, which loosens the limits. With 12 luma colours and n = 10, n exceeds 2 * 12 /
            // 3 = 8 and is halved to 5 for the sum test.
            const int32_t m = std::min(n, *colours_y);
            const int32_t nh = n > 2 * *colours_y / 3 ? n / 2 : n;
            const bool shape = (o <= 10 || o > 34) ? (o >= 2 * m && 5 * edge >= 6 * m) : o >= m;
            screen = shape && sums >= t * std::min(nh, *colours_y);
        } else {
            screen = o >= 2 * n && 5 * edge >= 6 * n && sums >= n * t;
        }
    }
    // A luma block that fails leaves its colour count and line flag for the chroma calls; the
    // count is made here if the step test above skipped it.
    if (plane == 0 && !screen) {
        *constant_line = kernels_.HasConstantLine(p, stride, size) ? 1 : 0;
        *colours_y = n >= 0 ? n : kernels_.CountColours(p, stride, size);
    } else if (plane == 0 && n >= 0) {
        *colours_y = n;
    }
    return screen ? 1 : 0;
}

void rvcCContentDetect::RunMode1(Job& job) {
    for (int32_t k = job.first_region; k < job.first_region + job.region_count; ++k) {
        const rvcRegion& g = regions_[size_t(k)];
        // first_row applies only to the job's first region and end_row only to its last; a job
        // inside one region uses both.
        const int32_t y0 = k == job.first_region ? job.first_row : 0;
        const int32_t y1 = k == job.first_region + job.region_count - 1 ? job.end_row : g.height;
        for (int32_t y = y0; y < y1; y += 16)
            for (int32_t x = 0; x < g.width; x += 16) {
                const int32_t mx = (g.x + x) / 16, my = (g.y + y) / 16;
                const int32_t mb = my * columns_ + mx;
                if (!no_reference_) {
                    if (Mode1Static(mx, my)) {
                        // An unchanged macroblock keeps its class, edge and colour entries from
                        // earlier pictures, and so does the job's counter.
                        static_[size_t(mb)] = 1;
                        continue;
                    }
                    static_[size_t(mb)] = 0;
                }
                // These values reach the maps as they are when ClassifyBlock leaves early.
                int32_t colours_y = 255, constant_line = 0, edge = 0;
                int32_t cls = 0;
                const int64_t ly = int64_t(my) * 16, lx = int64_t(mx) * 16;
                if (ClassifyBlock(cur_.p[0] + ly * cur_.stride[0] + lx, cur_.stride[0], 16, 0, &colours_y,
                                  &constant_line, &edge)) {
                    cls = 1;
                } else {
                    // Chroma is tried only when luma failed. The class tells which plane decided:
                    // 1 luma, 2 U, 3 V.
                    for (int c = 1; c < 3 && cls == 0; ++c) {
                        // ClassifyBlock writes the edge for luma only, so the edge map keeps the
                        // luma value.
                        int32_t unused = 0;
                        if (ClassifyBlock(cur_.p[c] + ly / 2 * cur_.stride[c] + lx / 2, cur_.stride[c], 8, c,
                                          &colours_y, &constant_line, &unused))
                            cls = c + 1;
                    }
                }
                WriteClass(job, mb, cls);
                colour_[size_t(mb)] = uint8_t(colours_y);
                edge_[size_t(mb)] = uint8_t(edge);
            }
    }
}

// ---------------------------------------------------------------- mode 2

void rvcCContentDetect::RunMode2(Job& job) {
    for (int32_t k = job.first_region; k < job.first_region + job.region_count; ++k) {
        const rvcRegion& g = regions_[size_t(k)];
        const int32_t y0 = k == job.first_region ? job.first_row : 0;
        const int32_t y1 = k == job.first_region + job.region_count - 1 ? job.end_row : g.height;
        for (int32_t y = y0; y < y1; y += 32)
            for (int32_t x = 0; x < g.width; x += 32) {
                rvcQuadAnalysis a;
                int32_t mbs[4];
                for (int i = 0; i < 4; ++i) {
                    const int32_t dx = 16 * (i & 1), dy = 16 * (i >> 1);
                    // Macroblocks past the region's right side or the job's last row are absent,
                    // so an area never writes into the rows of the next job. With a width of 48,
                    // the area at x = 32 has only its left half.
                    a.present[i] = x + dx < g.width && y + dy < y1 ? 1 : 0;
                    mbs[i] = ((g.y + y + dy) / 16) * columns_ + (g.x + x + dx) / 16;
                }
                const int64_t ly = g.y + y, lx = g.x + x;
                const uint8_t* yp = cur_.p[0] + ly * cur_.stride[0] + lx;
                const uint8_t* up = cur_.p[1] + ly / 2 * cur_.stride[1] + lx / 2;
                const uint8_t* vp = cur_.p[2] + ly / 2 * cur_.stride[2] + lx / 2;
                if (!no_reference_) {
                    bool changed = false;
                    for (int pair = 0; pair < 2; ++pair) {
                        const int i0 = 2 * pair, i1 = i0 + 1;
                        // If the left macroblock of a pair is absent, the right one is too.
                        if (!a.present[i0]) continue;
                        const int64_t oy = 16 * pair;
                        const uint8_t* cy = yp + oy * cur_.stride[0];
                        const uint8_t* ry = ref_.p[0] + (ly + oy) * ref_.stride[0] + lx;
                        const uint8_t* cc[2] = {up + oy / 2 * cur_.stride[1], vp + oy / 2 * cur_.stride[2]};
                        const uint8_t* rc[2] = {ref_.p[1] + (ly + oy) / 2 * ref_.stride[1] + lx / 2,
                                                ref_.p[2] + (ly + oy) / 2 * ref_.stride[2] + lx / 2};
                        bool left_static, right_static = false;
                        if (a.present[i1]) {
                            // Bit 0 stands for the left macroblock and bit 1 for the right; the
                            // chroma results are merged in, so a difference in one plane is
                            // enough.
                            uint32_t differ = pairs32x16_(cy, cur_.stride[0], ry, ref_.stride[0]);
                            for (int c = 0; c < 2; ++c)
                                differ |= pairs16x8_(cc[c], cur_.stride[c + 1], rc[c], ref_.stride[c + 1]);
                            left_static = (differ & 1) == 0;
                            right_static = (differ & 2) == 0;
                        } else {
                            // Without a right neighbour the single-block kernels are used, because
                            // the pair kernels would compare samples outside the region.
                            left_static = equal16x16_(cy, cur_.stride[0], ry, ref_.stride[0]) &&
                                          equal8x8_(cc[0], cur_.stride[1], rc[0], ref_.stride[1]) &&
                                          equal8x8_(cc[1], cur_.stride[2], rc[1], ref_.stride[2]);
                        }
                        static_[size_t(mbs[i0])] = left_static ? 1 : 0;
                        changed |= !left_static;
                        if (a.present[i1]) {
                            static_[size_t(mbs[i1])] = right_static ? 1 : 0;
                            changed |= !right_static;
                        }
                    }
                    // The area is skipped only when all its present macroblocks are static. A
                    // single changed one has the whole area scored and written again, static
                    // macroblocks included.
                    if (!changed) continue;
                }
                AnalyseQuad(&a, yp, up, vp);
                // Neighbours are used only inside this region and this job's rows; the row above
                // y0 may belong to a job running at the same time.
                const bool left_ok = x > 0, up_ok = y > y0;
                for (int i = 0; i < 4; ++i) {
                    if (!a.present[i]) continue;
                    const int32_t mb = mbs[i];
                    int32_t flag = a.flag[i];
                    if (i < 3 && flag == 1) {
                        // A neighbour with a class above 1 and an edge of at most 20. The test for
                        // 255 is needed because an undetermined entry would also pass as above 1.
                        const auto strong = [&](int32_t n) {
                            return class_[size_t(n)] != 255 && class_[size_t(n)] > 1 && edge_[size_t(n)] <= 20;
                        };
                        // For i = 1 the left neighbour, and for i = 2 the upper one, is macroblock
                        // 0 of this same area, which this loop has already written.
                        const bool has_left = i == 1 || left_ok;
                        const bool has_up = i == 2 || up_ok;
                        // For i = 2 the diagonal neighbour lies in the area to the left, level
                        // with macroblock 0, so only left_ok matters.
                        const bool has_up_left = (i == 0 && left_ok && up_ok) || (i == 1 && up_ok) ||
                                                 (i == 2 && left_ok);
                        if ((has_left && strong(mb - 1)) || (has_up && strong(mb - columns_)) ||
                            (has_up_left && strong(mb - columns_ - 1)))
                            flag = 2;
                    }
                    // A score below 4 clears the class even if a neighbour has just raised the
                    // flag to 2.
                    WriteClass(job, mb, a.score[i] < 4 ? 0 : flag);
                    colour_[size_t(mb)] = a.colours[0][i];
                    edge_[size_t(mb)] = a.edge[i];
                }
            }
    }
}

}  // namespace ns_codec
