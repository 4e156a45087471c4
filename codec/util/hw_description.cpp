/*
 * Turns a text description of the machine into CPU, GPU and OS records and derives from them, per
 * algorithm id, three capability values and a flag byte. Parse splits the text into segments and
 * hands each known kind to its parser. Evaluate then combines those records with the CPU flag
 * word, the stored flags and the rules, and rewrites the id's three slots in caps_. The free
 * functions at the end share one process-wide description, so the text has to be parsed before an
 * evaluation for its records to count.
 */
#include "codec/util/hw_description.h"

#include "codec/util/cpu_flags.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ns_util {

// Failure sites of the hardware description parser: a missing separator or an empty field.
namespace hw_site {
enum : uint32_t {
    cpu_empty_brand = 103,
    cpu_no_first_separator = 198,
    cpu_empty_cores = 204,
    cpu_no_second_separator = 208,
    cpu_empty_threads = 212,
    cpu_no_third_separator = 216,
    cpu_empty_clock = 220,
    gpu_empty_name = 265,
    gpu_empty_driver = 277,
    gpu_no_separator = 314,
    gpu_nothing_after_name = 319,
    os_no_first_separator = 413,
    os_empty_minor = 417,
    os_no_second_separator = 421,
    os_empty_build = 425,
    os_no_third_separator = 429,
    os_empty_allow = 433,
};
}  // namespace hw_site

namespace {

int32_t leading_int(const std::string& s) { return static_cast<int32_t>(std::strtol(s.c_str(), nullptr, 10)); }

bool has(const std::string& s, const char* w) { return s.find(w) != std::string::npos; }

}  // namespace

void rvcHwDescription::GetIntelGpuDriver(std::string* out) const {
    if (!out) return;
    for (const rvcGpuRecord& g : gpus_) {
        if (g.is_intel) {
            *out = g.driver;
            return;
        }
    }
}

uint32_t rvcHwDescription::CpuWord() const { return cpu_word_set_ ? cpu_word_ : rvc_cpu_flags(); }

// The separators are checked before a record is built, so a failing segment adds nothing to cpus_.
// "Some CPU;4;8;1.6" gives 4 cores, 8 threads and 1.6 GHz.
rvcResult rvcHwDescription::ParseCpu(const std::string& b) {
    const size_t s1 = b.find(';');
    if (b.empty() || s1 == std::string::npos) return rvcFail(hw_site::cpu_no_first_separator, kind::bad_value);
    if (s1 == 0) return rvcFail(hw_site::cpu_empty_brand, kind::bad_value);
    if (s1 + 1 >= b.size()) return rvcFail(hw_site::cpu_empty_cores, kind::bad_value);
    const size_t s2 = b.find(';', s1 + 1);
    if (s2 == std::string::npos) return rvcFail(hw_site::cpu_no_second_separator, kind::bad_value);
    if (s2 + 1 >= b.size()) return rvcFail(hw_site::cpu_empty_threads, kind::bad_value);
    const size_t s3 = b.find(';', s2 + 1);
    if (s3 == std::string::npos) return rvcFail(hw_site::cpu_no_third_separator, kind::bad_value);
    if (s3 + 1 >= b.size()) return rvcFail(hw_site::cpu_empty_clock, kind::bad_value);
    rvcCpuRecord r;
    r.brand = b.substr(0, s1);
    r.cores = leading_int(b.substr(s1 + 1, s2 - s1 - 1));
    r.threads = leading_int(b.substr(s2 + 1, s3 - s2 - 1));
    r.ghz = std::strtof(b.substr(s3 + 1).c_str(), nullptr);
    rvcParseCpuBrand(r.brand.c_str(), &r.info);
    cpus_.push_back(r);
    return 0;
}

// Reads name;driver pairs until the text ends, so one segment can list several GPUs. Pairs read
// before a faulty one stay in gpus_ although the call fails.
rvcResult rvcHwDescription::ParseGpu(const std::string& b) {
    size_t pos = 0;
    while (pos < b.size()) {
        const size_t s = b.find(';', pos);
        if (s == std::string::npos) return rvcFail(hw_site::gpu_no_separator, kind::bad_value);
        if (s + 1 >= b.size()) return rvcFail(hw_site::gpu_nothing_after_name, kind::bad_value);
        const std::string name = b.substr(pos, s - pos);
        if (name.empty()) return rvcFail(hw_site::gpu_empty_name, kind::bad_value);
        size_t e = b.find(';', s + 1);
        if (e == std::string::npos) e = b.size();
        const std::string version = b.substr(s + 1, e - s - 1);
        if (version.empty()) return rvcFail(hw_site::gpu_empty_driver, kind::bad_value);
        rvcGpuRecord g;
        g.name = name;
        g.driver = version;
        g.is_intel = has(name, "Intel") || has(name, "intel");
        // UHD and Iris names that also contain 620 are kept out, because this flag selects a
        // stricter driver test in IntelGpuQualifies.
        g.hd620 = has(name, "620") && !has(name, "UHD") && !has(name, "Iris");
        g.driver_major = leading_int(version);
        const size_t dot = version.rfind('.');
        // The build is the part after the last dot: 26.20.100.7323 gives major 26 and build 7323.
        // Without a dot both are the same number.
        g.driver_build = dot == std::string::npos ? g.driver_major : leading_int(version.substr(dot + 1));
        gpus_.push_back(g);
        pos = e + 1;
    }
    return 0;
}

rvcResult rvcHwDescription::ParseOs(const std::string& b) {
    const size_t s1 = b.find(';');
    if (b.empty() || s1 == std::string::npos) return rvcFail(hw_site::os_no_first_separator, kind::bad_value);
    if (s1 + 1 >= b.size()) return rvcFail(hw_site::os_empty_minor, kind::bad_value);
    const size_t s2 = b.find(';', s1 + 1);
    if (s2 == std::string::npos) return rvcFail(hw_site::os_no_second_separator, kind::bad_value);
    if (s2 + 1 >= b.size()) return rvcFail(hw_site::os_empty_build, kind::bad_value);
    const size_t s3 = b.find(';', s2 + 1);
    if (s3 == std::string::npos) return rvcFail(hw_site::os_no_third_separator, kind::bad_value);
    if (s3 + 1 >= b.size()) return rvcFail(hw_site::os_empty_allow, kind::bad_value);
    os_.major = leading_int(b.substr(0, s1));
    os_.minor = leading_int(b.substr(s1 + 1, s2 - s1 - 1));
    os_.build = leading_int(b.substr(s2 + 1, s3 - s2 - 1));
    os_.allow = leading_int(b.substr(s3 + 1)) != 0;
    // Windows 7 reports version 6.1 and Vista 6.0, hence the test for a non-zero minor under major
    // 6.
    os_.win7_or_later = os_.major > 6 || (os_.major == 6 && os_.minor != 0);
    os_.win10_or_later = os_.major > 9;
    return 0;
}

// Null text counts as success with nothing read. Segments with an unknown prefix are skipped; the
// first failing segment ends the parse, and records from earlier segments remain.
rvcResult rvcHwDescription::Parse(const char* text) {
    if (!text) return 0;
    const std::string t(text);
    size_t pos = 0;
    for (;;) {
        const size_t end = t.find("||", pos);
        if (end == std::string::npos) break;  // a segment without "||" is not read
        const std::string seg = t.substr(pos, end - pos);
        rvcResult r = 0;
        if (seg.rfind("cpu:", 0) == 0) r = ParseCpu(seg.substr(4));
        else if (seg.rfind("gpu:", 0) == 0) r = ParseGpu(seg.substr(4));
        else if (seg.rfind("os:", 0) == 0) r = ParseOs(seg.substr(3));
        if (rvcFailed(r)) return r;
        pos = end + 2;
    }
    return 0;
}

uint8_t rvcHwDescription::FlagByte(int32_t id) const {
    const auto it = flags_.find(id);
    return it == flags_.end() ? 1 : it->second;
}

// The position in ids fixes the slots: id 31 is at index 2 and owns values[6] to values[8]. An id
// not listed gets null.
int32_t* rvcHwDescription::Triple(int32_t id) {
    static constexpr int32_t ids[] = {29, 19, 31, 36, 34};
    for (int i = 0; i < 5; ++i)
        if (ids[i] == id) return &caps_.values[3 * i];
    return nullptr;
}

// Judges the first CPU record by brand and model, or also by threads and clock when it is not
// Intel. If that does not settle it, or no record exists, AVX2 decides: an Intel i5 with model
// 3500 still passes on an AVX2 word.
int32_t rvcHwDescription::CpuIsStrong() const {
    if (!cpus_.empty()) {
        const rvcCpuRecord& c = cpus_[0];
        const rvcCpuBrandInfo& i = c.info;
        if (i.is_intel) {
            if ((i.core_i3 || i.core_i5 || i.core_i7 || i.core_i9) && i.model_number >= 4000) return 1;
        } else if ((c.threads > 5 && c.ghz >= 3.0f) || c.threads > 7 ||
                   (i.is_amd && (i.ryzen3 || i.ryzen5 || i.ryzen7 || i.ryzen9))) {
            return 1;
        }
    }
    return (CpuWord() & cpuflag::avx2) ? 1 : 0;
}

int32_t rvcHwDescription::IntelGpuQualifies() const {
    if (cpus_.empty()) return 0;
    const rvcCpuBrandInfo& i = cpus_[0].info;
    if (!i.is_intel || i.model_number <= 5999 || !os_.win10_or_later) return 0;
    for (const auto& g : gpus_) {
        if (!g.is_intel) continue;
        if (!has(g.name, "HD") && !has(g.name, "UHD") && !has(g.name, "Iris")) continue;
        // For the hd620 group 26.20.100.7323 passes and 26.20.100.7322 fails; the other GPUs need
        // only major 23.
        const bool new_enough = g.hd620 ? (g.driver_major > 26 || (g.driver_major == 26 && g.driver_build >= 7323))
                                        : g.driver_major >= 23;
        if (new_enough) return 1;
    }
    return 0;
}

// Recomputes the id's slots on each call. An id without slots changes nothing and returns 0x100
// combined with its flag byte, so an unknown id with no stored flag yields 0x101.
int32_t rvcHwDescription::Evaluate(int32_t id) {
    int32_t* t = Triple(id);
    uint8_t byte = FlagByte(id);
    if (!t) return 0x100 | byte;
    t[0] = t[1] = t[2] = 0;
    const uint32_t word = CpuWord();
    const rvcCpuRecord* cpu = cpus_.empty() ? nullptr : &cpus_[0];
    const bool gate = OsAllows() != 0;
    switch (id) {
        case 29:
            t[0] = (word & (cpuflag::sse42 | cpuflag::avx2)) ? 1 : 0;
            break;
        case 19: {
            if (!cpu) break;
            const rvcCpuBrandInfo& i = cpu->info;
            const int32_t cores = cpu->cores, model = i.model_number;
            const float ghz = cpu->ghz;
            if (gate) {
                const int32_t g = IntelGpuQualifies();
                if (i.is_intel) {
                    // The first match wins, so the order matters. The upper branches set only
                    // t[0]; those further down also fill t[1], and some t[2], from the GPU result.
                    // An i5 with a U suffix, model 8250 and 4 cores misses the earlier tests and
                    // lands in the i5 branch for 2 cores: 1, 1, 0 when the GPU qualifies and 1, 0,
                    // 1 when it does not.
                    if ((i.core_i7 || i.core_i9) && cores >= 4 && model >= 4000) t[0] = 1;
                    else if (i.xeon && cores >= 2 && ghz > 2.0f) t[0] = 1;
                    else if (i.xeon && cores >= 4) t[0] = 1;
                    else if (i.core_i5 && !i.suffix_u && cores >= 4 && model >= 6000) t[0] = 1;
                    else if (i.core_i3 && cores >= 4 && model >= 8000) t[0] = 1;
                    else if (!i.atom && cores >= 6 && model >= 4000) t[0] = 1;
                    else if (!i.suffix_y && !i.atom && (i.core_i7 || i.core_i9) && cores >= 2 && model >= 6000)
                        t[0] = 1, t[1] = g;
                    else if (!i.suffix_y && !i.atom && i.core_i5 && cores >= 2 && model >= 6000)
                        t[0] = 1, t[1] = g ? 1 : 0, t[2] = g ? 0 : 1;
                    else if (i.core_i3 && model >= 5000) t[0] = 1, t[1] = g, t[2] = 1;
                    else if ((i.core_i5 || i.core_i7 || i.core_i9) && model >= 3000) t[0] = 1, t[1] = g, t[2] = 1;
                } else if ((cpu->threads >= 8 && ghz >= 2.0f) || cpu->threads >= 12) {
                    t[0] = 1;
                    t[1] = i.is_amd;
                    // On this path the stored flag byte is replaced: 4 for AMD from OS build 18362
                    // on, otherwise 1.
                    byte = (i.is_amd && os_.build >= 18362) ? 4 : 1;
                } else if (i.is_amd && (i.ryzen5 || i.ryzen7 || i.ryzen9)) {
                    t[0] = 1;
                    t[1] = 1;
                    byte = os_.build >= 18362 ? 4 : 1;
                }
            }
            const rvcGpuRecord* last_intel = nullptr;
            for (const auto& gpu : gpus_)
                if (gpu.is_intel) last_intel = &gpu;
            // A rule marked 0x400 with a value above 2, whose text equals the driver string
            // exactly, forces the byte to 1. The last Intel GPU counts here, whereas
            // GetIntelGpuDriver takes the first.
            if (i.is_intel && (FlagByte(id) & 2) && last_intel)
                for (const auto& r : rules_)
                    if ((r.flags & 0x400) && r.text == last_intel->driver && r.value > 2) byte = 1;
            std::string lower = cpu->brand.substr(0, 255);
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // These two models are handled outside the OS gate, so they get t[0] even when it is
            // closed. A driver major of 23 or more on the last Intel GPU adds t[1]; otherwise t[2]
            // is set.
            if (i.is_intel && (has(lower, "i5-l16g7") || has(lower, "i3-l13g4"))) {
                t[0] = 1;
                if (last_intel && last_intel->driver_major >= 23) t[1] = 1;
                else t[2] = 1;
            }
            break;
        }
        case 31: {
            if (!cpu || !gate || !cpu->info.is_intel) break;
            const rvcCpuBrandInfo& i = cpu->info;
            const int32_t g = IntelGpuQualifies();
            if ((i.core_i3 || i.core_i5 || i.core_i7 || i.core_i9) && cpu->cores >= 4 && i.model_number >= 4000) {
                t[0] = 1;
                t[1] = g;
                byte = g ? 2 : 1;
            } else if ((i.core_i5 || i.core_i7 || i.core_i9) && cpu->cores > 1 && !i.suffix_y && g) {
                // A qualifying GPU implies model 6000 or above, so only CPUs with 2 or 3 cores get
                // here; those with 4 took the branch before.
                t[0] = 1;
                t[1] = 1;
                byte = 2;
            } else if (i.xeon && cpu->cores > 3) {
                t[0] = 1;
                byte = 1;
            }
            break;
        }
        case 34:
            if (cpu && gate) t[0] = CpuIsStrong();
            break;
        case 36:
            // Unlike id 34, no CPU record is required, since AVX2 alone can satisfy CpuIsStrong.
            // The D3D11 query stands last so that it is skipped when an earlier test fails.
            if (gate && CpuIsStrong() && rvcHasD3D11Gpu()) t[0] = 1;
            break;
        default:
            break;
    }
    return 0x100 | byte;
}

namespace {
std::once_flag g_parsed;
rvcHwDescription& process_description() {
    static rvcHwDescription d;
    return d;
}
}  // namespace

// Only the first call parses; later ones ignore their text and return 0.
rvcResult rvcParseHwDescription(const char* text) {
    rvcResult r = 0;
    std::call_once(g_parsed, [&] { r = process_description().Parse(text); });
    return r;
}

int32_t rvcEvaluateAcceleration(int32_t id) { return process_description().Evaluate(id); }
void rvcAddRule(int32_t flags, const char* text, int32_t value) { process_description().AddRule(flags, text, value); }
void rvcSetAlgorithmFlags(int32_t id, uint8_t flags) { process_description().SetAlgorithmFlags(id, flags); }
int32_t rvcIntelGpuQualifies() { return process_description().IntelGpuQualifies(); }
int32_t rvcOsAllows() { return process_description().OsAllows(); }
int32_t rvcCpuIsStrong() { return process_description().CpuIsStrong(); }
void rvcGetIntelGpuDriver(std::string* out) { process_description().GetIntelGpuDriver(out); }

// With a null argument nothing happens and *out stays as it was. The pointer handed out refers to
// the process-wide description, so a later evaluation changes the values seen through it.
void rvcProbeHardware(const char* text, const rvcAccelCaps** out) {
    if (!text || !out) return;
    rvcParseHwDescription(text);
    rvcHwDescription& d = process_description();
    for (int32_t id : {29, 19, 31, 36, 34}) rvcEvaluateAcceleration(id);
    *out = &d.caps();
}

}  // namespace ns_util
