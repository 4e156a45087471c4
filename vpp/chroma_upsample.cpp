/*
 * Enlarges the two chroma planes of an I420 picture to luma size, guided by the luma. Process
 * checks both descriptors, fills bordered work buffers with the chroma and with a luma reduced to
 * chroma size, and describes the work as job records, each holding a range of chroma rows. Run
 * takes one record, on the calling thread or a pool worker, and hands both planes to UpsampleRows,
 * which picks a method block by block. The work buffers must be complete before the first job
 * starts, since the jobs only read them.
 */
#include "vpp/chroma_upsample.h"

#include "codec/util/cpu_brand.h"
#include "codec/util/cpu_flags.h"
#include "vpp/kernel_choice.h"
#include "vpp/picture_checks.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

namespace ns_vpp {


namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

constexpr rvcResult kNotCapable = code(0xFECBFFFF);
constexpr rvcResult kCropMismatch = code(0xFEC5FFBD);
constexpr rvcResult kBadFormat = code(0xFEC0FFBB);
constexpr rvcResult kTooSmall = code(0xFEBDFFBD);
constexpr rvcResult kNullPlane = code(0xFEB8FFBF);
constexpr rvcResult kNoMemory = code(0xFEE3FFEF);
constexpr rvcResult kNoThreadManager = code(0xFE90FFEE);
constexpr rvcResult kNullValue = code(0xFF07FFBF);
constexpr rvcResult kUnknownSetParam = code(0xFEFAFFBB);
constexpr rvcResult kNullOut = code(0xFF1BFFBF);
constexpr rvcResult kUnknownGetParam = code(0xFF10FFBB);
// Our own: a crop outside its picture, rows shorter than the crop needs, or
// an odd crop origin.
constexpr rvcResult kBadPicture = code(0xFEB6FFBD);

// A block covers 16 x 16 output samples. Stripes start at multiples of this size, so the block
// grid is the same for any stripe count.
constexpr int32_t kBlock = 8;

bool has(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// A plane of cw x ch samples into the interior of a (cw + 2) x (ch + 2)
// buffer, its border repeating the edge samples.
void fill_bordered(uint8_t* buf, int64_t bs, const uint8_t* src, int64_t ss, int32_t cw, int32_t ch) {
    for (int32_t y = 0; y < ch; ++y) {
        uint8_t* row = buf + (y + 1) * bs;
        // A null src means the interior is already in place, as for the guide, and only the border
        // is added.
        if (src) std::memcpy(row + 1, src + y * ss, cw);
        row[0] = row[1];
        row[cw + 1] = row[cw];
    }
    // The side columns are set by now, so copying whole rows of bs = cw + 2 bytes fills the
    // corners too.
    std::memcpy(buf, buf + bs, bs);
    std::memcpy(buf + (ch + 1) * bs, buf + ch * bs, bs);
}

}  // namespace

rvcChromaUpsampleHost rvcCChromaUpsample::ThisMachine() {
    rvcChromaUpsampleHost h;
    h.cores = ns_util::rvcGetCoreCount();
    h.ghz = ns_util::rvcGetCpuGHz();
    char brand[64] = {};
    // The text is stored either way, so brand_read alone tells LevelFor whether to look at it.
    h.brand_read = ns_util::rvcGetCpuBrandString(brand, sizeof brand) == 0;
    h.brand = brand;
    return h;
}

int32_t rvcCChromaUpsample::LevelFor(const rvcChromaUpsampleHost& host, uint32_t cpu_word) {
    const uint32_t both = ns_util::cpuflag::sse2 | ns_util::cpuflag::sse42;
    // Both bits are required; one of them alone counts as no vector support.
    const bool vector = (cpu_word & both) == both;
    int32_t level = 0;
    if (host.cores >= 2 && host.ghz > 2.0 && vector) level = 1;
    if (host.cores >= 4 && host.ghz > 2.3 && vector) level = 2;
    // The brand can raise the level but never lower it. An Intel i5 with both vector bits and 4
    // cores at 2.2 GHz gets 1 from the clock tests and 2 here.
    if (level != 2 && host.brand_read) {
        std::string lower = host.brand.substr(0, 48);
        // The lambda takes unsigned char because std::tolower is undefined for the negative values
        // a plain char may hold.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (has(lower, "intel") && (has(lower, "i7") || (has(lower, "i5") && host.cores >= 4))) level = 2;
    }
    return level;
}

rvcCChromaUpsample* rvcCChromaUpsample::Create(uint32_t cpu_word) {
    return new (std::nothrow) rvcCChromaUpsample(cpu_word, ThisMachine());
}

rvcCChromaUpsample::rvcCChromaUpsample(uint32_t cpu_word, const rvcChromaUpsampleHost& host)
    : rvcIVppAlgoBase(kTypeId),
      table_(rvcChooseForm(kernels::chroma_guided::forms(), cpu_word).fn),
      level_(LevelFor(host, cpu_word)) {}

rvcCChromaUpsample::~rvcCChromaUpsample() = default;

rvcResult rvcCChromaUpsample::SetParam(int32_t param, void* value) {
    if (param != vppparam::share_threads) return kUnknownSetParam;
    if (!value) return kNullValue;
    // The cast is unchecked, so value must really point to an rvcCThreadMgrWrapper.
    threads_.Share(*static_cast<ns_util::rvcCThreadMgrWrapper*>(value));
    return 0;
}

rvcResult rvcCChromaUpsample::GetParam(int32_t param, void* out) {
    if (param != kParamLevel) return kUnknownGetParam;
    if (!out) return kNullOut;
    std::memcpy(out, &level_, sizeof level_);
    return 0;
}

rvcResult rvcCChromaUpsample::Run(void* argument) {
    const job& j = *static_cast<const job*>(argument);
    UpsampleRows(j, 0);
    UpsampleRows(j, 1);
    return 0;
}

// Scratch arrays live on the stack and the method is const, so several workers can run it on the
// same object at once.
void rvcCChromaUpsample::UpsampleRows(const job& j, int plane) const {
    alignas(16) uint16_t sl[kBlock * kBlock], sc[kBlock * kBlock];
    alignas(16) int32_t vl[kBlock * kBlock], ec[kBlock * kBlock], xlc[kBlock * kBlock];
    alignas(16) uint8_t flags[kBlock * kBlock];
    alignas(16) uint8_t tile[2 * kBlock * 2 * kBlock];
    const int64_t bs = j.buffer_stride, ts = j.target_stride[plane];
    for (int32_t by = j.first_row; by < j.end_row; by += kBlock) {
        // Blocks shrink at the stripe's end and the right edge: a cw_ of 20 gives columns of 8, 8
        // and 4.
        const int32_t rows = std::min(kBlock, j.end_row - by);
        for (int32_t bx = 0; bx < cw_; bx += kBlock) {
            const int32_t cols = std::min(kBlock, cw_ - bx);
            const uint8_t* block = j.chroma[plane] + by * bs + bx;
            // Positions double in the output: the block at chroma row 8, column 16 starts at
            // output row 16, column 32.
            uint8_t* out = j.target[plane] + 2 * by * ts + 2 * bx;
            if (!table_->activity(block, bs, cols, rows)) {
                table_->replicate(out, ts, block, bs, cols, rows);
                continue;
            }
            const auto stats = cols == kBlock && rows == kBlock ? table_->statistics8 : table_->statistics;
            stats(j.guide + by * bs + bx, bs, block, bs, sl, vl, sc, ec, xlc, cols, rows);
            const uint8_t* luma = j.luma + 2 * by * j.luma_stride + 2 * bx;
            // The prediction goes straight to the target. A nonzero result means some samples need
            // the bilinear values, which are built in tile so that merge can replace just those
            // marked in flags.
            if (table_->predict(vl, ec, xlc, sl, sc, kernels::chroma_guided::kRowLength, cols, rows, luma,
                                j.luma_stride, out, ts, flags)) {
                table_->upsample2x(tile, 2 * kBlock, block, bs, cols, rows);
                table_->merge(out, ts, tile, 2 * kBlock, flags, cols, cols, rows);
            }
        }
    }
}

rvcResult rvcCChromaUpsample::Process(const rvcVppPicDesc* in_desc, const rvcVppPicDesc* out_desc) {
    if (level_ == 0) return kNotCapable;
    if (!in_desc || !out_desc) return kNullPlane;
    const rvcVppPicDesc& in = *in_desc;
    const rvcVppPicDesc& out = *out_desc;
    if (in.cropWidth != out.cropWidth || in.cropHeight != out.cropHeight) return kCropMismatch;
    if (in.format != ns_util::VIDEOFMT_I420 || out.format != ns_util::VIDEOFMT_I444) return kBadFormat;
    const int32_t w = in.cropWidth, h = in.cropHeight;
    // An odd size would leave the last output column or row without chroma.
    if (w < 8 || h < 8 || ((w | h) & 1)) return kTooSmall;
    for (int k = 0; k < 3; ++k)
        if (!in.plane[k] || !out.plane[k]) return kNullPlane;
    // Only the input origin must be even, because its chroma offset is half the luma offset; I444
    // output chroma uses the full offset.
    if (!checks::sane_size(in) || !checks::sane_size(out) || !checks::crop_inside(in) || !checks::crop_inside(out) ||
        !checks::rows_fit(in) || !checks::rows_fit(out) || ((in.cropX | in.cropY) & 1))
        return kBadPicture;

    const int32_t cw = w / 2, ch = h / 2;
    const int64_t bs = cw + 2;
    if (cw != cw_ || ch != ch_) {
        // Clearing the size first means a failed allocation leaves no size that a later picture
        // could match, so the next call allocates again.
        cw_ = ch_ = 0;
        try {
            const size_t bytes = size_t(bs) * (ch + 2);
            u_.assign(bytes, 0);
            v_.assign(bytes, 0);
            guide_.assign(bytes, 0);
        } catch (const std::bad_alloc&) {
            std::vector<uint8_t>().swap(u_);
            std::vector<uint8_t>().swap(v_);
            std::vector<uint8_t>().swap(guide_);
            return kNoMemory;
        }
        cw_ = cw, ch_ = ch;
    }

    const uint8_t* luma = in.plane[0] + int64_t{in.cropY} * in.stride[0] + in.cropX;
    table_->downsample(guide_.data() + bs + 1, bs, luma, in.stride[0], cw, ch);
    fill_bordered(guide_.data(), bs, nullptr, 0, cw, ch);
    for (int k = 1; k <= 2; ++k)
        fill_bordered((k == 1 ? u_ : v_).data(), bs, in.plane[k] + int64_t{in.cropY / 2} * in.stride[k] + in.cropX / 2,
                      in.stride[k], cw, ch);

    job whole{};
    whole.luma = luma;
    whole.luma_stride = in.stride[0];
    whole.chroma[0] = u_.data() + bs + 1;
    whole.chroma[1] = v_.data() + bs + 1;
    whole.buffer_stride = bs;
    whole.guide = guide_.data() + bs + 1;
    for (int k = 0; k < 2; ++k) {
        // The target offset is not halved, as I444 chroma has luma resolution.
        whole.target[k] = out.plane[k + 1] + int64_t{out.cropY} * out.stride[k + 1] + out.cropX;
        whole.target_stride[k] = out.stride[k + 1];
    }
    whole.first_row = 0;
    whole.end_row = ch;

    rvcResult result = 0;
    job_count_ = threads_.ThreadsForJob(8, ns_util::rvcPackSize(640, 360),
                                        ns_util::rvcPackSize(static_cast<uint32_t>(w), static_cast<uint32_t>(h)));
    // Stripes hold whole blocks. For 1280 x 720, ch is 360, or 45 block rows; eight jobs get 40
    // rows each and the last takes rows 280 to 359.
    const int32_t rows = ((ch / kBlock) / std::max(job_count_, 1)) * kBlock;
    if (job_count_ <= 1 || rows == 0) {
        job_count_ = 1;
        Run(&whole);
    } else {
        // jobs_ has eight entries, so the count must not go beyond that.
        job_count_ = std::min(job_count_, 8);
        ns_util::rvcCThreadMgr* pool = threads_.Acquire(job_count_, &result);
        if (!pool) result = kNoThreadManager;
        if (pool) {
            for (int32_t i = 0; i < job_count_; ++i) {
                jobs_[i] = whole;
                jobs_[i].first_row = i * rows;
                jobs_[i].end_row = i == job_count_ - 1 ? ch : (i + 1) * rows;
                result = pool->Run(this, &jobs_[i]);
                if (ns_util::rvcFailed(result)) break;
            }
            // Wait even after a failed start: jobs already accepted still use jobs_, the work
            // buffers and the caller's planes. An earlier error takes precedence over the one from
            // waiting.
            const rvcResult waited = pool->WaitAll(-1);
            if (!ns_util::rvcFailed(result)) result = waited;
        }
    }

    if (in.plane[0] != out.plane[0]) {
        uint8_t* dst = out.plane[0] + int64_t{out.cropY} * out.stride[0] + out.cropX;
        for (int32_t y = 0; y < h; ++y) std::memcpy(dst + y * out.stride[0], luma + y * in.stride[0], w);
    }
    return result;
}

}  // namespace ns_vpp
