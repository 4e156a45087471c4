/*
 * Fetches the processor's brand text, sorts it into vendor, tier, model number and suffix by plain
 * text search, and separately estimates the clock by spinning against the monotonic clock. The
 * parser works on any string given to it, so it does not depend on the query having run. Its
 * number and suffix fields are filled only for Intel brands and stay 0 for others.
 */
#include "codec/util/cpu_brand.h"

#include <cstring>
#include <ctime>

#include "common/platform/util/h/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace ns_util {

// Failure sites of the CPU brand query.
namespace brand_site {
enum : uint32_t {
    brand_null_text = 444,
    brand_text_too_small = 446,
};
}  // namespace brand_site

rvcResult rvcGetCpuBrandString(char* text, int32_t size) {
    if (!text) return rvcFail(brand_site::brand_null_text, kind::null_pointer);
    if (size < 49)
        return rvcFail(brand_site::brand_text_too_small, kind::bad_size);  // the 48 bytes and a terminator must fit
    std::memset(text, 0, static_cast<size_t>(size));
    char brand[49];
    kpl::cpu_brand_text(brand);
    std::memcpy(text, brand, sizeof brand);
    return 0;
}

namespace {
// The search is case-sensitive, which is why the parser lists several spellings of each word.
bool has(const char* brand, const char* word) { return std::strstr(brand, word) != nullptr; }
bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

void rvcParseCpuBrand(const char* brand, rvcCpuBrandInfo* info) {
    if (!brand || !info) return;
    rvcCpuBrandInfo& i = *info;
    i.is_amd = has(brand, "AMD") || has(brand, "amd") || has(brand, "Amd");
    i.ryzen3 = has(brand, "RYZEN 3") || has(brand, "ryzen 3") || has(brand, "Ryzen 3");
    i.ryzen5 = has(brand, "RYZEN 5") || has(brand, "ryzen 5") || has(brand, "Ryzen 5");
    i.ryzen7 = has(brand, "RYZEN 7") || has(brand, "ryzen 7") || has(brand, "Ryzen 7");
    i.ryzen9 = has(brand, "RYZEN 9") || has(brand, "ryzen 9") || has(brand, "Ryzen 9");
    i.is_intel = has(brand, "Intel") || has(brand, "intel");
    i.core_i9 = has(brand, "I9") || has(brand, "i9");
    i.xeon = has(brand, "Xeon") || has(brand, "xeon");
    i.core_i7 = has(brand, "I7") || has(brand, "i7");
    i.core_i5 = has(brand, "I5") || has(brand, "i5");
    i.core_i3 = has(brand, "I3") || has(brand, "i3");
    i.atom = has(brand, "Atom") || has(brand, "atom");
    i.suffix_y = i.suffix_m = i.suffix_u = i.model_10plus = i.sku_digit = i.model_number = 0;
    if (!i.is_intel) return;
    const int32_t len = static_cast<int32_t>(std::strlen(brand));
    bool g = false;
    int32_t extra = 0;
    if (has(brand, "-1")) {
        i.model_10plus = 1;
        int32_t w = 0;
        while (w < len && brand[w] != '-' && brand[w] != '1') ++w;
        for (int32_t k = w; k < w + 8 && k < len; ++k)
            if (brand[k] == 'G') g = true;
        // Model numbers after "-1" may have five digits, as in "i7-10510U", so the plain scan
        // below takes one more character.
        extra = 1;
    }
    const char* dash = std::strchr(brand, '-');
    const int32_t D = dash ? static_cast<int32_t>(dash - brand) : -1;
    const int32_t last = len - 1;
    if (g) {
        int32_t n = 0;
        for (int32_t k = D + 1; k <= D + 4 && k <= last; ++k)
            if (digit(brand[k])) n = n * 10 + (brand[k] - '0');
        // Moves the two leading digits up to make a five-digit number: "1065G7" gives n = 1065,
        // then 65 + 10 * 1000 = 10065. Its last digit 5 sets suffix_u, as these names carry no
        // suffix letter of their own.
        i.model_number = n % 100 + n / 100 * 1000;
        const int32_t d = i.model_number % 10;
        i.suffix_m = d > 5;
        i.suffix_u = d == 5;
        i.suffix_y = d == 0;
        i.sku_digit = d >= 6 ? d : 0;
        return;
    }
    int32_t n = 0;
    for (int32_t k = D + 1; k <= D + 4 + extra && k <= last; ++k) {
        // A non-digit counts as a 0 digit, so "6Y30" gives 6030 and sets suffix_y from inside the
        // number.
        n = n * 10 + (digit(brand[k]) ? brand[k] - '0' : 0);
        if (brand[k] == 'Y' || brand[k] == 'y') i.suffix_y = 1;
    }
    i.model_number = n;
    // The character after the number: for "i7-8650U" the scan takes 8650 and this lands on the U.
    // It is clamped to the last character when the brand ends sooner.
    int32_t at = D + 5 + extra;
    if (at > last) at = last;
    if (at >= 0) {
        // The preceding character is checked too, since a three-digit number such as "640M" has
        // its letter inside the four scanned characters.
        const char c = brand[at], before = at > 0 ? brand[at - 1] : '\0';
        if (c == 'Y' || c == 'y') i.suffix_y = 1;
        if (c == 'M' || c == 'm' || before == 'M' || before == 'm') i.suffix_m = 1;
        if (c == 'U' || c == 'u' || before == 'U' || before == 'u') i.suffix_u = 1;
    }
    i.sku_digit = i.model_number % 10;
}

namespace {

// Time-stamp cycles per nanosecond over `period_ns` of busy waiting, rounded
// to 0.1; `fallback` when there is no time-stamp counter.
double measure_ghz(long long period_ns, double fallback) {
#if defined(__x86_64__) || defined(__i386__)
    (void)fallback;
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const unsigned long long c0 = __rdtsc();
    do {
        clock_gettime(CLOCK_MONOTONIC, &t1);
    } while ((t1.tv_sec - t0.tv_sec) * 1'000'000'000LL + (t1.tv_nsec - t0.tv_nsec) < period_ns);
    const unsigned long long c1 = __rdtsc();
    // The loop ends somewhat after the period, so the rate is divided by the time that really
    // passed, not by period_ns.
    const double ns = static_cast<double>((t1.tv_sec - t0.tv_sec) * 1'000'000'000LL + (t1.tv_nsec - t0.tv_nsec));
    const double ghz = static_cast<double>(c1 - c0) / ns;
    // Adding 0.5 before truncation rounds to the nearest tenth: 2.96 becomes 30.1, then 30, then
    // 3.0.
    return static_cast<int>(ghz * 10 + 0.5) / 10.0;
#else
    (void)period_ns;
    return fallback;
#endif
}

}  // namespace

// A short busy measurement: 1/32 s, as the estimate is taken once.
double rvcGetCpuGHz() { return measure_ghz(31'250'000LL, 0.5); }

// Keeps the calling thread spinning for the whole second.
double rvcGetCpuGHzLong() { return measure_ghz(1'000'000'000LL, 1.0); }

}  // namespace ns_util
