#include "audio/codec/silk_lbrr.h"

#include <atomic>

namespace simpleWren {
namespace {

void NoRedundancy(const uint8_t*, int, int, uint8_t*, int16_t* lbrrLength) {
    if (lbrrLength != nullptr) *lbrrLength = 0;
}

std::atomic<SilkLbrrSearchFn> g_search{&NoRedundancy};

}  // namespace

SilkLbrrSearchFn GetSilkLbrrSearch() { return g_search.load(std::memory_order_acquire); }

void SetSilkLbrrSearch(SilkLbrrSearchFn search) {
    g_search.store(search != nullptr ? search : &NoRedundancy, std::memory_order_release);
}

}  // namespace simpleWren
