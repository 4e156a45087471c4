/*
 * Filters a rectangle of a planar 4:2:0 picture from one picture into another, row by row, on one
 * or several threads. Process reads the rectangle from the output's extension block, checks it and
 * both pictures, and either calls FilterRegion directly or cuts the rectangle into stripes for a
 * thread pool, whose tasks come back through Run to the same FilterRegion. The row filters come
 * from table_, chosen at construction. The stripe jobs live in the object, so Process waits for
 * the pool before it returns.
 */
#include "vpp/block_denoise.h"

#include "codec/util/result.h"
#include "vpp/kernel_choice.h"

#include <cstring>
#include <new>

namespace ns_vpp {


namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

constexpr rvcResult kNullValue = code(0xffa7ffbf);
constexpr rvcResult kUnknownParam = code(0xff8effbb);
constexpr rvcResult kBadExtension = code(0xff80ffba);
constexpr rvcResult kBadRegion = code(0xff76ffbd);
// Checks of the pictures themselves, before anything is read or written.
constexpr rvcResult kBadFormat = code(0xff74ffbb);
constexpr rvcResult kNullPlane = code(0xff72ffbf);
constexpr rvcResult kBadGeometry = code(0xff70ffbd);

bool planar420(int32_t format) { return format == ns_util::VIDEOFMT_I420 || format == ns_util::VIDEOFMT_YV12; }

// Crop inside the picture and strides that hold a row of every plane.
bool sound_geometry(const rvcVppPicDesc& p) {
    if (p.width <= 0 || p.height <= 0 || p.cropX < 0 || p.cropY < 0 || p.cropWidth < 0 || p.cropHeight < 0)
        return false;
    if (int64_t{p.cropX} + p.cropWidth > p.width || int64_t{p.cropY} + p.cropHeight > p.height) return false;
    return p.stride[0] >= p.width && p.stride[1] >= (p.width + 1) / 2 && p.stride[2] >= (p.width + 1) / 2;
}

// Strides are left out on purpose of the layout: the two pictures may differ there, and
// sound_geometry checks them for each. Equal formats are required, so I420 into YV12 is refused
// although both are accepted singly.
bool same_geometry(const rvcVppPicDesc& a, const rvcVppPicDesc& b) {
    return a.format == b.format && a.width == b.width && a.height == b.height && a.cropX == b.cropX &&
           a.cropY == b.cropY && a.cropWidth == b.cropWidth && a.cropHeight == b.cropHeight;
}

using row_fn = kernels::block_denoise::row_fn;

// Rows y .. y + rows - 1 of one plane: those within `border` rows of the
// plane's top or of the crop's bottom edge `bottom` are copied, the others
// filtered.
void rvcCDenoise_filter_plane(const uint8_t* in, int64_t in_stride, uint8_t* out, int64_t out_stride, int32_t x,
                              int32_t y, int32_t w, int32_t rows, int32_t bottom, int32_t border, row_fn filter) {
    // A region one pixel wide has a chroma width of 0 and ends here.
    if (w <= 0) return;
    for (int32_t r = y; r < y + rows; ++r) {
        const uint8_t* s = in + r * in_stride + x;
        uint8_t* d = out + r * out_stride + x;
        // Border rows lack the neighbours above or below that the filter needs. Rows are counted
        // in the whole plane, not in the stripe, so seams between stripes are filtered like other
        // rows. With border 1 and bottom 360, rows 0 and 359 are copied and 1 to 358 filtered.
        if (r < border || r >= bottom - border)
            std::memcpy(d, s, static_cast<size_t>(w));
        else
            filter(s, d, in_stride, w);
    }
}

}  // namespace

// Bits 24 to 27 of the word decide the class: 0x02000000 gives level 2 and the variant that picks
// its row functions by the CPU word. Other levels get the first form in the list.
rvcCDenoise* rvcCDenoise::Create(uint32_t cpu_word) {
    const uint32_t level = (cpu_word >> 24) & 0xF;
    if (level == 1 || level == 2) return new (std::nothrow) rvcCDenoiseASM(cpu_word);
    return new (std::nothrow) rvcCDenoise();
}

rvcCDenoise::rvcCDenoise() : rvcIVppAlgoBase(kTypeId), table_(kernels::block_denoise::forms()[0].fn) {}

rvcCDenoise::~rvcCDenoise() = default;

rvcCDenoiseASM::rvcCDenoiseASM(uint32_t cpu_word) {
    table_ = rvcChooseForm(kernels::block_denoise::forms(), cpu_word).fn;
}

rvcResult rvcCDenoise::SetParam(int32_t param, void* value) {
    if (!value) return kNullValue;
    if (param == vppparam::share_threads) {
        threads_.Share(*static_cast<ns_util::rvcCThreadMgrWrapper*>(value));
        return 0;
    }
    if (param == vppparam::stored_value) return 0;
    return kUnknownParam;
}

// Entry point for a pool task; the argument is one of the jobs filled in by Process.
rvcResult rvcCDenoise::Run(void* argument) {
    FilterRegion(*static_cast<const rvcDenoiseStripeJob*>(argument));
    return 0;
}

void rvcCDenoise::FilterRegion(const rvcDenoiseStripeJob& j) const {
    const rvcVppPicDesc &in = *j.in, &out = *j.out;
    const rvcDenoiseRegion& r = j.rect;
    // Bit 0 of the mask selects luma, bits 1 and 2 the two chroma planes. A plane left out is not
    // written at all, not even copied.
    if (plane_mask_ & 1)
        rvcCDenoise_filter_plane(in.plane[0], in.stride[0], out.plane[0], out.stride[0], r.x, r.y, r.width, r.height,
                                 out.cropY + out.cropHeight, 1, table_->luma_row);
    // Chroma: the rectangle and the crop each halved.
    const int32_t bottom = (out.cropY >> 1) + (out.cropHeight >> 1);
    for (int k = 1; k <= 2; ++k)
        if (plane_mask_ & (1 << k))
            rvcCDenoise_filter_plane(in.plane[k], in.stride[k], out.plane[k], out.stride[k], r.x >> 1, r.y >> 1,
                                     r.width >> 1, r.height >> 1, bottom, 2, table_->chroma_row);
}

rvcResult rvcCDenoise::Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) {
    if (!in || !out) return kNullPlane;
    if (!out->ext || out->extSize != 16) return kBadExtension;
    rvcDenoiseRegion region;
    std::memcpy(&region, out->ext, sizeof region);
    // The start must be even so that halving it hits a chroma sample exactly. The region is tested
    // against the output's crop only; same_geometry below extends the result to the input.
    if (region.x & 1 || region.y & 1 || region.width < 0 || region.height < 0 || region.x < out->cropX ||
        region.y < out->cropY || int64_t{region.x} + region.width > int64_t{out->cropX} + out->cropWidth ||
        int64_t{region.y} + region.height > int64_t{out->cropY} + out->cropHeight)
        return kBadRegion;
    if (!planar420(in->format) || !planar420(out->format)) return kBadFormat;
    for (int k = 0; k < 3; ++k)
        if (!in->plane[k] || !out->plane[k]) return kNullPlane;
    if (!same_geometry(*in, *out) || !sound_geometry(*in) || !sound_geometry(*out)) return kBadGeometry;

    const int32_t w = region.width, h = region.height;
    thread_count_ = threads_.ThreadsForJob(8, ns_util::rvcPackSize(640, 360),
                                           ns_util::rvcPackSize(static_cast<uint32_t>(w), static_cast<uint32_t>(h)));
    if (thread_count_ <= 1) {
        thread_count_ = 1;
        FilterRegion({in, out, region});
        return 0;
    }
    rvcResult result = 0;
    ns_util::rvcCThreadMgr* pool = threads_.Acquire(thread_count_ < 8 ? thread_count_ : 8, &result);
    if (!pool) return result;
    // Stripes get an even number of rows so that their chroma halves meet without gap or overlap.
    // With h 362 and 4 threads the first three take 90 rows and the last takes 92. If h is too
    // small for the count, rows is 0 and the last stripe takes everything.
    const int32_t rows = (h / 2 / thread_count_) * 2;
    for (int32_t i = 0, y = region.y; i < thread_count_; ++i, y += rows) {
        const int32_t count = i == thread_count_ - 1 ? region.y + h - y : rows;
        // The tasks keep a pointer to this entry after the loop has moved on, so it cannot be a
        // local of the loop body.
        jobs_[i] = {in, out, {region.x, y, w, count}};
        if (rvcResult r = pool->Run(this, &jobs_[i]); ns_util::rvcFailed(r)) {
            // The stripes already handed out write the caller's output: wait for them.
            pool->WaitAll(-1);
            return r;
        }
    }
    // The output is complete only once this wait has returned, and its result becomes that of the
    // call.
    return pool->WaitAll(-1);
}

}  // namespace ns_vpp
