// The encoder's cost tables (see enc_cost_tables.h).
#include "codec/enc_core/enc_cost_tables.h"

#include <algorithm>
#include <new>

#include "codec/avc/reconstruction.h"
#include "codec/enc_analysis/transquant_kernels.h"
#include "codec/util/aligned_memory.h"

namespace ns_avc {

namespace {

// The largest code number, 2 x 8344 = 16688, has a code of 29 bits, so the highest cost is 91 x 29
// = 2639 and fits the int16_t rows. A larger lambda or range has to keep that bound.
constexpr uint8_t kLambda[52] = {1, 1, 1, 1, 1, 1, 1, 1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,
                                 2, 2, 3, 3, 3, 4, 4, 4,  5,  6,  6,  7,  8,  9,  10, 11, 13, 14,
                                 16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

// Allocation sites of the blocks' tags.
constexpr uint32_t kSiteHeader = 0x434f5354, kSiteMvPart = 0x434f5355, kSiteMvStorage = 0x434f5356,
                   kSiteQuantPart = 0x434f5357, kSiteQuantStorage = 0x434f5358;

// The length of ue(k): 2 floor(log2(k + 1)) + 1.
int32_t UeLength(uint32_t k) {
    // Counts floor(log2(k + 1)): for k = 5, 6 halves to 3 and 1, n is 2 and the length 5. The
    // 64-bit value keeps k + 1 from wrapping.
    int32_t n = 0;
    for (uint64_t v = uint64_t{k} + 1; v > 1; v >>= 1) ++n;
    return 2 * n + 1;
}

// Constructs T in zeroed aligned memory, so the block has to be given back by an explicit
// destructor call and rvcAlignedFree, as rvc_free_encoder_cost_tables does, and not by delete.
// Null when the allocation fails.
template <class T>
T* NewBlock(uint32_t site, int32_t tag) {
    void* p = ns_util::rvcAlignedCalloc(sizeof(T), ns_util::rvcTag(site, static_cast<uint32_t>(tag)));
    return p != nullptr ? new (p) T{} : nullptr;
}

}  // namespace

int32_t rvcEncCostLambda(int32_t qp) { return kLambda[std::clamp(qp, 0, 51)]; }

// Widens the kernels' 16-bit values to 32 bits, QP after QP: entry 3 of QP 10 lands at 16 x 10 + 3
// = 163 in a 4x4 table.
void rvcBuildQuantTables(rvcEncQuantPart* part) {
    for (int32_t q = 0; q < 52; ++q) {
        const uint16_t* mf4 = rvcFlatMf4x4(q);
        const uint16_t* mf8 = rvcFlatMf8x8(q);
        const uint16_t* scale4 = rvcFlatScale4x4(q);
        const uint16_t* scale8 = rvcFlatScale8x8(q);
        for (int32_t k = 0; k < 16; ++k) {
            part->quant4x4[16 * q + k] = mf4[k];
            part->dequant4x4[16 * q + k] = scale4[k];
        }
        for (int32_t k = 0; k < 64; ++k) {
            part->quant8x8[64 * q + k] = mf8[k];
            part->dequant8x8[64 * q + k] = scale8[k];
        }
    }
}

// *handle must be null or hold earlier tables, because it is freed before anything is built. The
// new header is stored in it at once, so that blocks made before a later failure stay reachable.
ns_util::rvcResult rvc_create_encoder_cost_tables(rvcEncCostTables** handle, int32_t tag) {
    if (handle == nullptr) return cost_tables_error::kNullHandle;
    rvc_free_encoder_cost_tables(handle);
    rvcEncCostTables* t = NewBlock<rvcEncCostTables>(kSiteHeader, tag);
    if (t == nullptr) return cost_tables_error::kNoMemory;
    *handle = t;
    if ((t->mv = NewBlock<rvcEncMvCostPart>(kSiteMvPart, tag)) == nullptr) return cost_tables_error::kNoMemory;
    rvcEncMvCostPart& mv = *t->mv;
    mv.range = kEncMvCostRange;
    const size_t rowLength = static_cast<size_t>(2 * mv.range + 1);
    mv.storage = static_cast<int16_t*>(ns_util::rvcAlignedMalloc(
        52 * rowLength * sizeof(int16_t), ns_util::rvcTag(kSiteMvStorage, static_cast<uint32_t>(tag))));
    if (mv.storage == nullptr) return cost_tables_error::kNoMemory;
    if ((t->quant = NewBlock<rvcEncQuantPart>(kSiteQuantPart, tag)) == nullptr) return cost_tables_error::kNoMemory;
    rvcEncQuantPart& quant = *t->quant;
    quant.storage = static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(
        rvcEncQuantPart::kBytes, ns_util::rvcTag(kSiteQuantStorage, static_cast<uint32_t>(tag))));
    if (quant.storage == nullptr) return cost_tables_error::kNoMemory;
    for (int32_t q = 0; q < 52; ++q) {
        // Skips q rows of 16689 entries and then range more, so that negative differences index
        // backwards: row 1 has its zero at 16689 + 8344 = 25033.
        int16_t* row = mv.storage + static_cast<size_t>(q) * rowLength + static_cast<size_t>(mv.range);
        mv.rows[q] = row;
        for (int32_t d = -mv.range; d <= mv.range; ++d) {
            // The code number of se(d): -2d for d <= 0, 2d - 1 above.
            const uint32_t k = d <= 0 ? static_cast<uint32_t>(-2 * d) : static_cast<uint32_t>(2 * d - 1);
            // At QP 30 lambda is 8; d = 3 has code number 5 and 5 bits, so it costs 40.
            row[d] = static_cast<int16_t>(kLambda[q] * UeLength(k));
        }
    }
    // The four tables share one block: 2 x 832 and 2 x 3328 entries of 4 bytes make the 33280 of
    // kBytes.
    quant.quant4x4 = reinterpret_cast<uint32_t*>(quant.storage);
    quant.dequant4x4 = quant.quant4x4 + 52 * 16;
    quant.quant8x8 = quant.dequant4x4 + 52 * 16;
    quant.dequant8x8 = quant.quant8x8 + 52 * 64;
    rvcBuildQuantTables(&quant);
    return 0;
}

// Storage goes before the struct that points to it. Null parts are skipped, so tables whose
// creation stopped half way can be released too.
void rvc_free_encoder_cost_tables(rvcEncCostTables** handle) {
    if (handle == nullptr || *handle == nullptr) return;
    rvcEncCostTables* t = *handle;
    if (t->mv != nullptr) {
        ns_util::rvcAlignedFree(t->mv->storage);
        t->mv->~rvcEncMvCostPart();
        ns_util::rvcAlignedFree(t->mv);
    }
    if (t->quant != nullptr) {
        ns_util::rvcAlignedFree(t->quant->storage);
        t->quant->~rvcEncQuantPart();
        ns_util::rvcAlignedFree(t->quant);
    }
    t->~rvcEncCostTables();
    ns_util::rvcAlignedFree(t);
    *handle = nullptr;
}

}  // namespace ns_avc
