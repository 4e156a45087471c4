/*
 * Allocates and frees the transcoding-hint storage for one side, decoder or encoder, and maps
 * rotated grid positions to source macroblock indices. Create makes the holder and its side's
 * zeroed record; SetMbCount must then succeed before the per-macroblock arrays exist. FreeArrays
 * is shared by the destructor, by growth and by each failed allocation, so a failure leaves null
 * arrays and capacity 0, and a later SetMbCount can try again.
 */
#include "codec/avc/decoder/trc_vid_helper.h"

#include <algorithm>
#include <new>

namespace ns_avc {

using ns_util::rvcResult;

namespace {

// Needs n of at least 1; an n of 0 would give -1.
int32_t Clamp(int32_t v, int32_t n) { return std::min(std::max(v, 0), n - 1); }

// Codes of the holder (kind in the low half, site in the high half).
constexpr rvcResult kDecoderRecordFailed = static_cast<rvcResult>(0xffbaffefu);
constexpr rvcResult kEncoderRecordFailed = static_cast<rvcResult>(0xffc0ffefu);
constexpr rvcResult kNoDecoderRecord = static_cast<rvcResult>(0xffa2ffbfu);
constexpr rvcResult kMarkingFailed = static_cast<rvcResult>(0xff9cffefu);
constexpr rvcResult kEntriesFailed = static_cast<rvcResult>(0xff95ffefu);
constexpr rvcResult kNoEncoderRecord = static_cast<rvcResult>(0xff7cffbfu);
constexpr rvcResult kHintsFailed = static_cast<rvcResult>(0xff76ffefu);
constexpr rvcResult kMotionFailed = static_cast<rvcResult>(0xff6fffefu);

template <typename T>
T* AllocZeroed(uint64_t count, uint32_t site, uint32_t owner) {
    // The division detects a product that wrapped around. No constructor runs, so T must be a
    // plain type for which all zero bytes are a valid start.
    const uint64_t bytes = count * sizeof(T);
    if (count != 0 && bytes / count != sizeof(T)) return nullptr;
    return static_cast<T*>(ns_util::rvcAlignedCalloc(size_t(bytes), ns_util::rvcTag(site, owner)));
}

}  // namespace

uint32_t rvc_clamped_index_rot0(int32_t x, int32_t y, int32_t w, int32_t h) {
    return uint32_t(Clamp(x, w) + w * Clamp(y, h));
}
uint32_t rvc_clamped_index_rot90(int32_t x, int32_t y, int32_t w, int32_t h) {
    // Column y and row h - 1 - x of the source: in a 4x3 source, (0, 1) gives 1 + 4 * 2 = 9.
    return uint32_t(Clamp(y, w) + w * Clamp(h - 1 - x, h));
}
uint32_t rvc_clamped_index_rot180(int32_t x, int32_t y, int32_t w, int32_t h) {
    return uint32_t(Clamp(w - 1 - x, w) + w * Clamp(h - 1 - y, h));
}
uint32_t rvc_clamped_index_rot270(int32_t x, int32_t y, int32_t w, int32_t h) {
    // The opposite turn: in a 4x3 source, (1, 0) gives column 3 and row 1, index 7.
    return uint32_t(Clamp(w - 1 - y, w) + w * Clamp(x, h));
}

rvcClampedIndexFn rvcClampedIndexFor(uint32_t rotation) {
    static constexpr rvcClampedIndexFn kTable[4] = {rvc_clamped_index_rot0, rvc_clamped_index_rot90,
                                                    rvc_clamped_index_rot180, rvc_clamped_index_rot270};
    return kTable[rotation < 4 ? rotation : 0];
}

rvcCTrcVidHelper* rvcCTrcVidHelper::Create(uint32_t instanceId, uint32_t side, rvcResult* result) {
    auto* h = new (std::nothrow) rvcCTrcVidHelper(instanceId, side);
    rvcResult r = 0;
    if (!h) {
        r = side == kEncoderSide ? kEncoderRecordFailed : kDecoderRecordFailed;
    } else if (side == kDecoderSide) {
        h->picInfo_ = AllocZeroed<rvcTrcPicInfo>(1, 900, instanceId);
        if (!h->picInfo_) r = kDecoderRecordFailed;
    } else {
        h->mapper_ = AllocZeroed<rvcTrcHintMapper>(1, 901, instanceId);
        if (!h->mapper_) r = kEncoderRecordFailed;
    }
    if (r != 0) {
        delete h;
        h = nullptr;
    }
    if (result) *result = r;
    return h;
}

rvcCTrcVidHelper::~rvcCTrcVidHelper() {
    // The arrays go first, since their only owning pointers lie inside the records freed next.
    FreeArrays();
    ns_util::rvcAlignedFree(picInfo_);
    ns_util::rvcAlignedFree(mapper_);
}

void rvcCTrcVidHelper::FreeArrays() {
    if (picInfo_) {
        ns_util::rvcAlignedFree(picInfo_->marking);
        ns_util::rvcAlignedFree(picInfo_->entries);
        picInfo_->marking = nullptr;
        picInfo_->entries = nullptr;
        picInfo_->capacity = 0;
    }
    if (mapper_) {
        // After an equal-grid mapping, hints points at the source picture's entries, which the
        // mapper does not own. It is cleared only when it refers to the array about to be freed.
        if (mapper_->hints == mapper_->ownHints) mapper_->hints = nullptr;
        ns_util::rvcAlignedFree(mapper_->ownHints);
        ns_util::rvcAlignedFree(mapper_->motion);
        mapper_->ownHints = nullptr;
        mapper_->motion = nullptr;
        mapper_->capacity = 0;
    }
}

rvcResult rvcCTrcVidHelper::SetMbCount(uint32_t count) {
    if (side_ == kDecoderSide) {
        if (!picInfo_) return kNoDecoderRecord;
        picInfo_->entryCount = count;
        // A smaller picture reuses the arrays with their old contents: capacity 8160 serves a
        // count of 3600 without clearing.
        if (picInfo_->capacity >= count && picInfo_->entries) return 0;
        FreeArrays();
        picInfo_->marking = AllocZeroed<rvcTrcMarkingInfo>(1, 902, instanceId_);
        if (!picInfo_->marking) {
            FreeArrays();
            return kMarkingFailed;
        }
        // Asking for at least one element gives a count of 0 a real array too, so the reuse test
        // above can succeed on the next call.
        picInfo_->entries = AllocZeroed<rvcTrcHintEntry>(std::max<uint32_t>(count, 1), 903, instanceId_);
        if (!picInfo_->entries) {
            FreeArrays();
            return kEntriesFailed;
        }
        picInfo_->capacity = count;
        return 0;
    }
    if (!mapper_) return kNoEncoderRecord;
    // Set before the allocation, so after a failure mbCount may exceed capacity; MapHints checks
    // for that.
    mapper_->mbCount = count;
    if (mapper_->capacity >= count && mapper_->ownHints) return 0;
    FreeArrays();
    mapper_->ownHints = AllocZeroed<rvcTrcHintEntry>(std::max<uint32_t>(count, 1), 904, instanceId_);
    if (!mapper_->ownHints) {
        FreeArrays();
        return kHintsFailed;
    }
    mapper_->motion = AllocZeroed<rvcTrcHintMotion>(std::max<uint32_t>(count, 1), 905, instanceId_);
    if (!mapper_->motion) {
        FreeArrays();
        return kMotionFailed;
    }
    // Recorded only once both arrays exist, so a non-zero capacity vouches for the pair.
    mapper_->capacity = count;
    return 0;
}

}  // namespace ns_avc
