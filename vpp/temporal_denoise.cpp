/*
 * Decides for each picture whether it should be denoised and passes pictures on to a core made on
 * first use. Construction picks the kernel table from the CPU word and derives a processor class
 * from the host's data, which sets the load thresholds. Load reports through SetParam flip an
 * on/off flag, and Control combines it with the picture's format and size into a verdict. Process
 * does not look at that verdict, so the caller has to ask Control first and act on the answer.
 */
#include "vpp/temporal_denoise.h"

#include "codec/util/cpu_brand.h"
#include "codec/util/cpu_flags.h"
#include "vpp/kernel_choice.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <thread>

namespace ns_vpp {

namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

constexpr rvcResult kBadControl = code(0xff46ffbf);
constexpr rvcResult kBadPicture = code(0xff33ffbd);
constexpr rvcResult kNoCore = code(0xfeb6ffee);

}  // namespace

rvcTdHost rvcCTemporalDenoise::ThisMachine() {
    rvcTdHost h;
    char brand[64] = {};
    h.brand_read = ns_util::rvcGetCpuBrandString(brand, sizeof brand) == 0;
    h.brand = brand;
    h.cores = ns_util::rvcGetCoreCount();
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    h.processors = std::max(1, static_cast<int32_t>(std::thread::hardware_concurrency()));
    h.ghz = ns_util::rvcGetCpuGHz();
    return h;
}

int32_t rvcCTemporalDenoise::CpuClass(const rvcTdHost& host) {
    if (!host.brand_read) return 0;
    // The parser gets exactly 48 characters, cut or padded with zeros, in lower case.
    std::string lower = host.brand.substr(0, 48);
    lower.resize(48, '\0');
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    ns_util::rvcCpuBrandInfo info{};
    ns_util::rvcParseCpuBrand(lower.c_str(), &info);
    if (info.is_intel) {
        if (info.atom || info.suffix_u || info.suffix_y) return 0;
        const int32_t c = host.cores;
        if (c >= 6) return 1;
        if (c < 4) return 0;
        if (info.xeon || info.core_i9) return 1;
        // Reached only with 4 or 5 cores: a model_number of 4770 gives class 1, 3770 falls through
        // to 0.
        if (info.core_i7 && info.model_number >= 4000) return 1;
        if (info.core_i5 && info.model_number >= 6000) return 1;
        return 0;
    }
    const int32_t n = host.processors;
    if (n <= 1) return 0;
    if (n >= 8) return 1;
    return (n == 6 || n == 7) && host.ghz >= 3.0 ? 1 : 0;
}

rvcCTemporalDenoise* rvcCTemporalDenoise::Create(uint32_t cpu_word) {
    return new (std::nothrow) rvcCTemporalDenoise(cpu_word, ThisMachine());
}

rvcCTemporalDenoise::rvcCTemporalDenoise(uint32_t cpu_word, const rvcTdHost& host)
    : rvcIVppAlgoBase(kTypeId),
      m_uCpuFlags(cpu_word),
      m_apfnKernel(rvcChooseForm(kernels::temporal_denoise::forms(), cpu_word).fn),
      m_iCpuClass(CpuClass(host)) {
    if (m_iCpuClass == 1) high_ = 80, low_ = 70;
}

// The core goes first, then the shared thread manager is let go (never
// deleted: the front end owns it).
rvcCTemporalDenoise::~rvcCTemporalDenoise() { m_pCore.reset(); }

rvcResult rvcCTemporalDenoise::SetParam(int32_t param, void* value) {
    if (!value) return 0;
    if (param == vppparam::share_threads) {
        m_threadWrapper.Share(*static_cast<ns_util::rvcCThreadMgrWrapper*>(value));
    } else if (param == kParamLoad) {
        const int32_t v = static_cast<const rvcTdLoadReport*>(value)->load;
        // A load from low_ to high_ inclusive changes neither run, so reports in that band do not
        // break a run; only one beyond the opposite threshold resets it.
        if (v < low_)
            ++m_nLowLoadRun, m_nHighLoadRun = 0;
        else if (v > high_)
            ++m_nHighLoadRun, m_nLowLoadRun = 0;
        if (m_nHighLoadRun >= 5)
            m_bEnabled = 0;
        else if (m_nLowLoadRun >= 5)
            m_bEnabled = 1;
    }
    return 0;
}

rvcResult rvcCTemporalDenoise::Control(int32_t op, void* a, void* b) {
    if (op != 0 || !a || !b || !*static_cast<int32_t**>(b)) return kBadControl;
    const rvcVppPicDesc& p = *static_cast<const rvcVppPicDesc*>(a);
    int32_t& verdict = **static_cast<int32_t**>(b);
    if (!p.plane[0] || !p.plane[1] || !p.plane[2] || p.format != ns_util::VIDEOFMT_I420 || p.cropWidth < 64 ||
        p.cropHeight < 64) {
        // The verdict is written even though an error is returned, so a caller that reads only the
        // verdict still leaves the picture alone.
        verdict = kVerdictLeave;
        return kBadPicture;
    }
    // The limit is on area, not on each side: 2560 x 720 = 1843200 passes. The 64-bit product
    // cannot overflow.
    verdict = (!m_bEnabled || int64_t{p.cropWidth} * p.cropHeight > 2073600) ? kVerdictLeave : kVerdictDenoise;
    return 0;
}

rvcResult rvcCTemporalDenoise::Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) {
    if (!m_pCore) {
        m_pCore.reset(new (std::nothrow) rvcCTemporalSpatialDenoise(m_uCpuFlags));
        // A failed allocation leaves m_pCore null, so the next call tries again.
        if (!m_pCore) return kNoCore;
    }
    return m_pCore->Process(in, out);
}

}  // namespace ns_vpp
