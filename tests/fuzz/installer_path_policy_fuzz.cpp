// libFuzzer target for the installer's path policy: a name it accepts splits
// into components that are each one safe name, and joining them gives a path
// that stays below its root. Built and run by scripts/fuzz.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "installer/path_policy.h"

namespace {

void check(const std::vector<std::string>& parts, PathVerdict verdict) {
    if (verdict != PathVerdict::ok) {
        if (!parts.empty()) std::abort();
        return;
    }
    if (parts.empty()) std::abort();
    for (const auto& p : parts) {
        if (p.empty() || p == "." || p == ".." || p.size() > 255) std::abort();
        if (p.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> parts;
    check(parts, SplitRelativePath(std::string_view(reinterpret_cast<const char*>(data), size), parts));
    // The same bytes as UTF-16 units (unpaired surrogates included).
    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    check(parts, SplitRelativePath(std::u16string_view(units), parts));
    return 0;
}
