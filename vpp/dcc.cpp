/*
 * Doubles an I420 crop in both directions and keeps score of how long that takes. The constructor
 * picks a kernel table for the CPU word and rates the machine once; Process then validates both
 * descriptors, builds four gradient maps from the luma, interpolates the luma from them and
 * upsamples the two chroma planes. Its timing counters feed the answer GetParam gives, but Process
 * itself runs whatever that answer is.
 */
#include "vpp/dcc.h"

#include "codec/util/cpu_brand.h"
#include "codec/util/cpu_flags.h"
#include "vpp/kernel_choice.h"
#include "vpp/picture_checks.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <new>

namespace ns_vpp {

using ns_util::rvcFail;
namespace k = ns_util::kind;

namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

constexpr rvcResult kBadCropSize = code(0xFEC3FFBD);
constexpr rvcResult kNoMaps = code(0xFEE8FFF0);
constexpr rvcResult kNullValue = code(0xFF96FFBF);
constexpr rvcResult kUnknownParam = code(0xFF8BFFBB);

enum site : uint32_t { kSiteNull = 0x2C0, kSiteFormat, kSiteTooSmall, kSiteInput, kSiteOutput };

constexpr double kSlowCallUs = 3000.0;
constexpr double kSlowShare = 0.1;
constexpr int64_t kCallsBeforeJudging = 100;

bool has(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

}  // namespace

rvcDccHost rvcCDCC::ThisMachine() {
    rvcDccHost h;
    h.cores = ns_util::rvcGetCoreCount();
    h.ghz = ns_util::rvcGetCpuGHz();
    char brand[64] = {};
    h.brand_read = ns_util::rvcGetCpuBrandString(brand, sizeof brand) == 0;
    h.brand = brand;
    // A steady clock never steps back, so the difference of two readings cannot be negative.
    h.now_us = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    return h;
}

// Returns null when the object's memory cannot be allocated.
rvcCDCC* rvcCDCC::Create(uint32_t cpu_word) { return new (std::nothrow) rvcCDCC(cpu_word, ThisMachine()); }

rvcCDCC::rvcCDCC(uint32_t cpu_word, rvcDccHost host) : rvcIVppAlgoBase(kTypeId), host_(std::move(host)) {
    const auto& form = rvcChooseForm(kernels::dcc::forms(), cpu_word);
    table_ = form.fn;
    form_name_ = form.name;
    // A machine that misses any of these three limits can still qualify by its brand string, so a
    // two-core i7 counts as capable.
    if (host_.cores > 3 && host_.ghz >= 2.3 && (cpu_word & ns_util::cpuflag::sse2)) {
        capable_ = true;
    } else if (host_.brand_read) {
        std::string lower = host_.brand;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        capable_ = has(lower, "intel") && has(lower, "i7");
    }
}

rvcResult rvcCDCC::GetParam(int32_t param, void* value) {
    // The parameter number is checked before the pointer, so an unknown number with a null value
    // reports the unknown number.
    if (param != 0) return kUnknownParam;
    if (!value) return kNullValue;
    *static_cast<int32_t*>(value) = capable_ && fast_enough_ ? 1 : 0;
    return 0;
}

rvcResult rvcCDCC::Process(const rvcVppPicDesc* in_desc, const rvcVppPicDesc* out_desc) {
    if (!in_desc || !out_desc) return rvcFail(kSiteNull, k::null_pointer);
    const rvcVppPicDesc& in = *in_desc;
    const rvcVppPicDesc& out = *out_desc;
    const int32_t W = in.cropWidth, H = in.cropHeight;
    // Zero and negative multiples of 16 pass this test and are caught by the minimum size below.
    if (W % 16 != 0 || H % 2 != 0) return kBadCropSize;
    // The interpolation needs four rows (and the width sixteen columns).
    if (W < 16 || H < 4) return rvcFail(kSiteTooSmall, k::bad_size);
    if (in.format != ns_util::VIDEOFMT_I420 || out.format != ns_util::VIDEOFMT_I420)
        return rvcFail(kSiteFormat, k::out_of_range);
    if (!checks::i420_planes(in) || !checks::i420_planes(out)) return rvcFail(kSiteNull + 0x100, k::null_pointer);
    if (!checks::crop_inside(in) || !checks::crop_even(in)) return rvcFail(kSiteInput, k::bad_size);
    // The whole doubled picture goes to the output's crop: it must be that
    // large and lie inside the output.
    if (int64_t{out.cropWidth} != 2 * int64_t{W} || int64_t{out.cropHeight} != 2 * int64_t{H} ||
        !checks::crop_inside(out) || !checks::crop_even(out))
        return rvcFail(kSiteOutput, k::bad_size);

    // One map's size and also the spacing between maps: a 16x4 crop gives 96, so the maps start at
    // 0, 96, 192 and 288 in 384 bytes.
    const int64_t distance = int64_t{W} * H + 32;
    if (distance != map_distance_) {
        // Cleared first so that a failed reserve leaves no matching distance behind, and the next
        // call tries again.
        map_distance_ = 0;
        if (!maps_.reserve(static_cast<size_t>(4 * distance), 0x2C5)) return kNoMaps;
        map_distance_ = distance;
    }
    const int64_t start = host_.now_us ? host_.now_us() : 0;
    uint8_t* maps = maps_.data();
    const uint8_t* luma = in.plane[0] + in.cropY * in.stride[0] + in.cropX;
    // Must run before interpolate, which reads these maps.
    table_->gradients(luma, in.stride[0], maps, maps + distance, maps + 2 * distance, maps + 3 * distance, W, H);
    table_->interpolate(maps, distance, luma, in.stride[0], out.plane[0] + out.cropY * out.stride[0] + out.cropX,
                        out.stride[0], W, H);
    // Even crop origins and sizes make the chroma halves exact; each W/2 x H/2 plane becomes W x
    // H.
    for (int i = 1; i < 3; ++i)
        table_->upsample2x(out.plane[i] + (out.cropY / 2) * out.stride[i] + out.cropX / 2, out.stride[i],
                           in.plane[i] + (in.cropY / 2) * in.stride[i] + in.cropX / 2, in.stride[i], W / 2, H / 2);
    // Without a timer the duration is 0, so no call counts as slow.
    const int64_t took = host_.now_us ? host_.now_us() - start : 0;
    if (static_cast<double>(took) > kSlowCallUs) ++slow_calls_;
    ++calls_;
    // The share is truncated: at call 101 the limit is 10, so 11 slow calls are needed. Rejected
    // calls are not counted, and nothing sets the flag back to true.
    if (calls_ > kCallsBeforeJudging && slow_calls_ > static_cast<int64_t>(static_cast<double>(calls_) * kSlowShare))
        fast_enough_ = false;
    return 0;
}

}  // namespace ns_vpp
