// A stand-in for the maker's resource library, built beside one test program:
// it takes only language 1033 and knows one string.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {
std::vector<uint32_t> g_languages;
bool g_shut_down = false;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int ReslibStartupEx(void* module, uint32_t language) {
    g_languages.push_back(module ? language : 0);
    return language == 1033;
}

__attribute__((visibility("default"))) void ReslibShutdown() { g_shut_down = true; }

__attribute__((visibility("default"))) int LoadStringFromRes(uint32_t id, char16_t* buffer, int capacity) {
    static const char16_t text[] = u"Auf Ihrem iPhone oder iPad:";
    if (id != 63013 || capacity <= 0) return 0;
    int n = 0;
    while (text[n] && n < capacity - 1) {
        buffer[n] = text[n];
        ++n;
    }
    buffer[n] = 0;
    return n;
}

// For the test: the languages asked for, in order.
__attribute__((visibility("default"))) const uint32_t* fake_reslib_languages(std::size_t* count) {
    *count = g_languages.size();
    return g_languages.data();
}
}
