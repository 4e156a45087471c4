/*
 * Keeps the search in one atomic pointer that starts at, and falls back to, CodecSearch, which
 * zeroes the length before checking the other pointers, so a null packet reads as no copy found.
 */
#include "audio/codec/silk_lbrr.h"

#include <atomic>

#include "audio/silk/silk_codec.h"

namespace simpleWren {
namespace {

void CodecSearch(const uint8_t* packet, int length, int distance, uint8_t* lbrrOut, int16_t* lbrrLength) {
    if (lbrrLength == nullptr) return;
    *lbrrLength = 0;
    if (packet == nullptr || lbrrOut == nullptr) return;
    SilkCodec_SearchForLbrr(packet, length, distance, lbrrOut, lbrrLength);
}

std::atomic<SilkLbrrSearchFn> g_search{&CodecSearch};

}  // namespace

SilkLbrrSearchFn GetSilkLbrrSearch() { return g_search.load(std::memory_order_acquire); }

void SetSilkLbrrSearch(SilkLbrrSearchFn search) {
    g_search.store(search != nullptr ? search : &CodecSearch, std::memory_order_release);
}

}  // namespace simpleWren
