/*
 * Measures luma macroblocks of a picture, alone or against a reference, and stores the results in
 * per-macroblock arrays held by one shared record. Alloc sizes the arrays and SetupThreads then
 * splits the macroblock rows into bands; both come before Compute. Compute turns the configuration
 * and the requests into a bit mask that serves as the mode, fills one job per band and passes the
 * jobs to Run, directly or through the thread manager. Run picks the routine for the mode, plain
 * or vector, and Compute adds up the band totals once the jobs have finished.
 */
#include "codec/enc_analysis/pic_stats.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/enc_analysis/pic_stats_forms.h"
#include "codec/util/aligned_memory.h"
#include "codec/util/cpu_flags.h"

namespace ns_avc {

namespace {

// One row per array: its mask bit, its bytes per macroblock and its allocation tag. The byte
// counts must match the element types in the record, for example four uint16_t SADs make 8 bytes.
struct ArrayInfo {
    uint32_t bit;
    size_t bytesPerMb;
    uint32_t tag;
};
constexpr ArrayInfo kArrays[7] = {{0x01, 8, 0x86}, {0x02, 4, 0x8B}, {0x04, 2, 0x90}, {0x08, 4, 0x95},
                                  {0x10, 8, 0x9A}, {0x20, 4, 0x9F}, {0x40, 2, 0xA4}};

// The index follows the order of kArrays, so entry i there describes the pointer returned here.
// Changing one order without the other would allocate or clear an array with the wrong size.
void** Slot(rvcPicStatsData* r, int i) {
    switch (i) {
        case 0: return reinterpret_cast<void**>(&r->sad8x8);
        case 1: return reinterpret_cast<void**>(&r->ssd);
        case 2: return reinterpret_cast<void**>(&r->sum);
        case 3: return reinterpret_cast<void**>(&r->sum_sq);
        case 4: return reinterpret_cast<void**>(&r->diff8x8);
        case 5: return reinterpret_cast<void**>(&r->max_diff8x8);
        default: return reinterpret_cast<void**>(&r->changed);
    }
}

// The modes are sums of array bits: 12 is sum and squares (4 + 8), 15 adds SAD and SSD, 113 (0x71)
// is SAD, signed difference, maximum and changed count, 125 is 113 + 12, and 127 is the full set.
bool HasRoutine(int32_t mode) {
    return mode == 1 || mode == 12 || mode == 15 || mode == 113 || mode == 125 || mode == 127;
}

}  // namespace

// Level 1000 gives 3000 >> 7 = 23, while level 100 gives 2 and is raised to 6. The product is
// formed in 32 bits, so the largest level, 65535, cannot overflow before the upper limit applies.
int32_t rvcCPicStats::ChangeThreshold(uint16_t level) {
    const int32_t t = (3 * int32_t{level}) >> 7;
    return t < 6 ? 6 : (t > 255 ? 255 : t);
}

// Accumulates the measures together in one pass and stores just those whose bit is set in mode, so
// the other array pointers may be null. Rows are absolute and inclusive, and cur, ref and the
// record are passed unshifted, unlike in the vector kernels.
void rvcPicStatsC(int32_t mode, const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t firstRow,
                  int32_t lastRow, int32_t w, const rvcPicStatsData* rec, int32_t* total, uint16_t changeLevel) {
    const bool sad = mode & ps_bits::kSad8x8, ssd = mode & ps_bits::kSsd, sum = mode & ps_bits::kSum,
               sq = mode & ps_bits::kSumSq, diff = mode & ps_bits::kDiff8x8, mx = mode & ps_bits::kMaxDiff8x8,
               chg = mode & ps_bits::kChanged;
    // Sum and sum of squares need the current picture alone, so with mode 12 ref may be null and
    // is never used in pointer arithmetic.
    const bool needRef = sad || ssd || diff || mx || chg;
    const int32_t threshold = rvcCPicStats::ChangeThreshold(changeLevel);
    int32_t bandTotal = 0;
    for (int32_t row = firstRow; row <= lastRow; ++row)
        for (int32_t col = 0; col < w; ++col) {
            const int32_t m = row * w + col;
            uint32_t mbSsd = 0, mbSum = 0, mbSq = 0, mbChanged = 0;
            for (int k = 0; k < 4; ++k) {
                uint32_t bSad = 0, bMax = 0;
                int32_t bDiff = 0;
                for (int y = 0; y < 8; ++y) {
                    // k numbers the 8x8 blocks left to right, then top to bottom: bit 1 selects
                    // the lower half and bit 0 the right half. For row 2, k = 3, y = 5 the sample
                    // line is 32 + 8 + 5 = 45.
                    const int64_t py = int64_t{16 * row + 8 * (k >> 1) + y};
                    const uint8_t* c = cur + py * cs + 16 * col + 8 * (k & 1);
                    const uint8_t* r = needRef ? ref + py * rs + 16 * col + 8 * (k & 1) : nullptr;
                    for (int x = 0; x < 8; ++x) {
                        mbSum += c[x];
                        mbSq += uint32_t{c[x]} * c[x];
                        if (!needRef) continue;
                        const int32_t d = int32_t{c[x]} - r[x];
                        const auto a = static_cast<uint32_t>(d < 0 ? -d : d);
                        bSad += a;
                        bDiff += d;
                        if (a > bMax) bMax = a;
                        mbSsd += a * a;
                        // The comparison is inclusive, so with the lowest threshold a difference
                        // of 6 counts and one of 5 does not.
                        if (a >= static_cast<uint32_t>(threshold)) ++mbChanged;
                    }
                }
                if (sad) {
                    // The narrow stores cannot lose bits: a block SAD is at most 64 x 255 =
                    // 16,320, the signed sum lies within plus or minus that value, and a
                    // macroblock sum is at most 256 x 255 = 65,280.
                    rec->sad8x8[4 * m + k] = static_cast<uint16_t>(bSad);
                    bandTotal += static_cast<int32_t>(bSad);
                }
                if (diff) rec->diff8x8[4 * m + k] = static_cast<int16_t>(bDiff);
                if (mx) rec->max_diff8x8[4 * m + k] = static_cast<uint8_t>(bMax);
            }
            if (ssd) rec->ssd[m] = mbSsd;
            if (sum) rec->sum[m] = static_cast<uint16_t>(mbSum);
            if (sq) rec->sum_sq[m] = mbSq;
            if (chg) rec->changed[m] = static_cast<uint16_t>(mbChanged);
        }
    *total = bandTotal;
}

rvcPicStatsFn rvcSelectPicStats(uint32_t cpuWord) {
#if defined(__x86_64__)
    // AVX2 is tested first because a word with both bits set would otherwise stop at the SSE2
    // form.
    if (cpuWord & ns_util::cpuflag::avx2) return ps_forms::PicStatsAvx2;
    if (cpuWord & ns_util::cpuflag::sse2) return ps_forms::PicStatsSse2;
#else
    (void)cpuWord;
#endif
    return rvcPicStatsC;
}

// Returns null on failure, with the reason in *result when the caller supplied one. A constructor
// cannot return an error, so it reports through r, and a half-built object is deleted here.
rvcCPicStats* rvcCPicStats::Create(uint32_t cpuWord, ns_util::rvcCThreadMgrWrapper* wrapper,
                                   ns_util::rvcResult* result) {
    if (result != nullptr) *result = 0;
    ns_util::rvcResult r = 0;
    const uint32_t family = (cpuWord >> 24) & 0xFu;
    const bool vector = (family == 1 || family == 2) && (cpuWord & ns_util::cpuflag::sse2) != 0;
    rvcCPicStats* p = vector ? new (std::nothrow) rvcCPicStatsASM(wrapper, cpuWord, &r)
                             : new (std::nothrow) rvcCPicStats(wrapper, &r);
    if (p == nullptr) {
        if (result != nullptr) *result = ps_error::kNoObject;
        return nullptr;
    }
    if (ns_util::rvcFailed(r)) {
        delete p;
        if (result != nullptr) *result = r;
        return nullptr;
    }
    return p;
}

rvcCPicStats::rvcCPicStats(ns_util::rvcCThreadMgrWrapper* wrapper, ns_util::rvcResult* result) : wrapper_(wrapper) {
    if (result != nullptr) *result = 0;
    // Zeroed memory makes the array pointers start as null, which lets Free and ClearArrays run
    // before the first Alloc. If the caller passes no result, a failure here shows only as a null
    // record.
    record_ = static_cast<rvcPicStatsData*>(ns_util::rvcAlignedCalloc(sizeof(rvcPicStatsData), ns_util::rvcTag(0x4F)));
    if (record_ == nullptr && result != nullptr) *result = ps_error::kNoRecord;
}

rvcCPicStats::~rvcCPicStats() {
    // The array pointers live inside the record, so the arrays must go before it.
    Free();
    ns_util::rvcAlignedFree(record_);
}

// Releases the arrays but keeps the record, so its address stays valid across reallocations.
// Nulling the pointers keeps a second call from releasing a block twice, and clearing the bits
// makes Compute allocate again.
ns_util::rvcResult rvcCPicStats::Free() {
    if (record_ != nullptr)
        for (int i = 0; i < 7; ++i) {
            void** s = Slot(record_, i);
            ns_util::rvcAlignedFree(*s);
            *s = nullptr;
        }
    allocated_ &= ~0x7Fu;
    return 0;
}

// Overwrites the selected pointers without releasing what they held, so Free must come first, as
// in Alloc.
ns_util::rvcResult rvcCPicStats::AllocArrays(uint32_t mask, int32_t count) {
    if (record_ == nullptr) return ps_error::kArrays;
    for (int i = 0; i < 7; ++i) {
        if (!(mask & kArrays[i].bit)) continue;
        const size_t bytes = kArrays[i].bytesPerMb * static_cast<size_t>(count > 0 ? count : 0);
        // A count of zero still requests one byte, so a null pointer can be treated as a failed
        // allocation. For 80 x 45 = 3600 macroblocks the 8x8 SADs take 28,800 bytes.
        void* p = ns_util::rvcAlignedMalloc(bytes > 0 ? bytes : 1, ns_util::rvcTag(kArrays[i].tag));
        if (p == nullptr) {
            // Drops the arrays already obtained in this loop, so a failure leaves no partial set
            // behind.
            Free();
            return ps_error::kArrays;
        }
        *Slot(record_, i) = p;
    }
    allocated_ = mask & 0x7Fu;
    return 0;
}

// Sizes round down to whole macroblocks: a height of 1080 gives 67 rows and leaves out the last 8
// lines. The bands are not updated here, so SetupThreads must run again after a change of size.
ns_util::rvcResult rvcCPicStats::Alloc(uint32_t mask, int32_t width, int32_t height) {
    Free();
    wMbs_ = width > 0 ? width / 16 : 0;
    hMbs_ = height > 0 ? height / 16 : 0;
    const ns_util::rvcResult r = AllocArrays(mask, wMbs_ * hMbs_);
    if (ns_util::rvcFailed(r)) Free();
    return r;
}

// The count is in macroblocks and must not exceed the one used for allocation, because the array
// sizes are not stored. Arrays that are not allocated are skipped.
void rvcCPicStats::ClearArrays(int32_t count) {
    if (record_ == nullptr || count <= 0) return;
    for (int i = 0; i < 7; ++i) {
        void* p = *Slot(record_, i);
        if (p != nullptr) std::memset(p, 0, kArrays[i].bytesPerMb * static_cast<size_t>(count));
    }
}

ns_util::rvcResult rvcCPicStats::ActivateManager(ns_util::rvcCThreadMgr** manager) const {
    if (wrapper_ == nullptr || wrapper_->manager() == nullptr) return -1;
    const int32_t jobs = wrapper_->job_threads();
    // A job thread count of 0 falls back to the wrapper's general thread count. The manager is
    // read again after this call instead of being kept across it.
    wrapper_->manager()->SetActiveThreads(jobs != 0 ? jobs : wrapper_->threads());
    if (wrapper_->manager() == nullptr) return -1;
    *manager = wrapper_->manager();
    return 0;
}

ns_util::rvcResult rvcCPicStats::SetupThreads() {
    ns_util::rvcCThreadMgr* m = nullptr;
    if (ActivateManager(&m) != 0) return ps_error::kSetupNoManager;
    int32_t count = wrapper_->job_threads();
    // jobs_ has eight entries, so more bands than that would write past its end in Compute.
    if (count > 8) count = 8;
    // A band count of 0 counts as one band.
    if (count < 1) count = 1;
    // The count goes in by address, and bandCount_ takes whatever value SplitEven leaves in it.
    bands_.SplitEven(static_cast<uint32_t>(wMbs_), hMbs_, &count, 0);
    bandCount_ = count;
    return 0;
}

// Yields request bits, not array bits; ArraysForStats translates them. A null configuration offers
// nothing, which leads Compute to clear the arrays. Weighted prediction detection matters only
// when rate control is off, since rate control already includes its bit.
uint32_t rvcCPicStats::AvailableStats(const rvcEncLayerConfig* c) {
    if (c == nullptr) return 0;
    uint32_t w = c->ratectrl_mode != 0 ? 0x03u : (c->wp.wp_detect == 1 ? 0x02u : 0u);
    if (c->aq_mode != 0) w |= 0x0C;
    if (c->bgd_mode != 0) w |= 0x10;
    return w;
}

// Requests may share arrays, so the masks are ORed: 0x0C gives 0x0C | 0x03 = 15, and 0x14 gives
// 0x0C | 0x71 = 125. The result serves both as allocation mask and as mode.
uint32_t rvcCPicStats::ArraysForStats(uint32_t request) {
    uint32_t m = 0;
    if (request & 0x01) m |= 0x0C;
    if (request & 0x02) m |= 0x01;
    if (request & 0x04) m |= 0x0C;
    if (request & 0x08) m |= 0x03;
    if (request & 0x10) m |= 0x71;
    return m;
}

// Each expansion fixes the mode and supplies the object's width and record, so the mode number
// must agree with the case that calls it in Run.
#define VANTOR_PS_C_ROUTINE(name, mode)                                                                              \
    void rvcCPicStats::name(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t firstRow,      \
                            int32_t lastRow, int32_t* total, uint16_t changeLevel) const {                          \
        rvcPicStatsC(mode, cur, cs, ref, rs, firstRow, lastRow, wMbs_, record_, total, changeLevel);                \
    }
VANTOR_PS_C_ROUTINE(SadStatsC, 1)
VANTOR_PS_C_ROUTINE(VarStatsC, 12)
VANTOR_PS_C_ROUTINE(SadVarStatsC, 15)
VANTOR_PS_C_ROUTINE(DiffStatsC, 113)
VANTOR_PS_C_ROUTINE(DiffVarStatsC, 125)
VANTOR_PS_C_ROUTINE(AllStatsC, 127)
#undef VANTOR_PS_C_ROUTINE

ns_util::rvcResult rvcCPicStats::Run(void* arg) {
    auto* job = static_cast<rvcPicStatsJob*>(arg);
    if (job == nullptr) return ps_error::kNullJob;
    job->total = 0;
    // A mode without a routine, or a missing current picture, counts as success with total 0 and
    // leaves the arrays untouched.
    if (!HasRoutine(job->mode) || job->current == nullptr) return 0;
    // Handled before the reference check because this mode must also work when there is no
    // reference picture.
    if (job->mode == 12) {
        VarStatsC(job->current->luma, job->current->stride, nullptr, 0, job->firstRow, job->lastRow, &job->total, 0);
        return 0;
    }
    if (job->reference == nullptr) return 0;
    const uint8_t* cur = job->current->luma;
    const uint8_t* ref = job->reference->luma;
    const int64_t cs = job->current->stride, rs = job->reference->stride;
    const uint16_t level = job->reference->change_level;
    switch (job->mode) {
        // Modes 1 and 15 do not store changed counts, so the level passed has no effect and 0 will
        // do.
        case 1: SadStatsC(cur, cs, ref, rs, job->firstRow, job->lastRow, &job->total, 0); break;
        case 15: SadVarStatsC(cur, cs, ref, rs, job->firstRow, job->lastRow, &job->total, 0); break;
        case 113: DiffStatsC(cur, cs, ref, rs, job->firstRow, job->lastRow, &job->total, level); break;
        case 125: DiffVarStatsC(cur, cs, ref, rs, job->firstRow, job->lastRow, &job->total, level); break;
        default: AllStatsC(cur, cs, ref, rs, job->firstRow, job->lastRow, &job->total, level); break;
    }
    return 0;
}

rvcCPicStatsASM::rvcCPicStatsASM(ns_util::rvcCThreadMgrWrapper* wrapper, uint32_t cpuWord, ns_util::rvcResult* result)
    : rvcCPicStats(wrapper, result) {
#if defined(__x86_64__)
    const rvcPicStatsKernels* k = nullptr;
    if (cpuWord & ns_util::cpuflag::sse2) k = &rvcPicStatsKernelsSse2();
    // Tested after SSE2 so that the wider kernels replace the narrower ones when both bits are
    // set.
    if (cpuWord & ns_util::cpuflag::avx2) k = &rvcPicStatsKernelsAvx2();
    if (k != nullptr) {
        SadStats = k->SadStats;
        VarStats = k->VarStats;
        SadVarStats = k->SadVarStats;
        DiffStats = k->DiffStats;
        DiffVarStats = k->DiffVarStats;
        AllStats = k->AllStats;
    }
#else
    (void)cpuWord;
#endif
}

ns_util::rvcResult rvcCPicStatsASM::Run(void* arg) {
    auto* job = static_cast<rvcPicStatsJob*>(arg);
    if (job == nullptr) return ps_error::kNullJobAsm;
    job->total = 0;
    const int32_t w = width_mbs();
    const int32_t rows = job->lastRow - job->firstRow + 1;
    if (!HasRoutine(job->mode) || job->current == nullptr || w <= 0 || rows <= 0) return 0;
    // The six slots are filled together or not at all, so testing one of them is enough.
    if (SadStats == nullptr) return rvcCPicStats::Run(arg);  // no slots: the plain routines
    const rvcPicStatsData* r = mutable_record();
    const size_t m = static_cast<size_t>(job->firstRow) * static_cast<size_t>(w);
    const uint8_t* cur = job->current->luma + int64_t{16} * job->firstRow * job->current->stride;
    const int64_t cs = job->current->stride;
    if (job->mode == 12) {
        VarStats(cur, cs, w, rows, r->sum + m, r->sum_sq + m);
        return 0;
    }
    if (job->reference == nullptr) return 0;
    const uint8_t* ref = job->reference->luma + int64_t{16} * job->firstRow * job->reference->stride;
    const int64_t rs = job->reference->stride;
    // The kernels expect the finished threshold, whereas the plain routine derives it from the
    // level itself.
    const auto t = static_cast<uint32_t>(ChangeThreshold(job->reference->change_level));
    switch (job->mode) {
        case 1: SadStats(cur, cs, ref, rs, w, rows, &job->total, r->sad8x8 + 4 * m); break;
        case 15:
            SadVarStats(cur, cs, ref, rs, w, rows, &job->total, r->sad8x8 + 4 * m, r->sum + m, r->sum_sq + m,
                        r->ssd + m);
            break;
        case 113:
            DiffStats(cur, cs, ref, rs, w, rows, &job->total, r->sad8x8 + 4 * m, r->diff8x8 + 4 * m,
                      r->max_diff8x8 + 4 * m, r->changed + m, t);
            break;
        case 125:
            DiffVarStats(cur, cs, ref, rs, w, rows, &job->total, r->sad8x8 + 4 * m, r->sum + m, r->sum_sq + m,
                         r->diff8x8 + 4 * m, r->max_diff8x8 + 4 * m, r->changed + m, t);
            break;
        default:
            AllStats(cur, cs, ref, rs, w, rows, &job->total, r->sad8x8 + 4 * m, r->sum + m, r->sum_sq + m, r->ssd + m,
                     r->diff8x8 + 4 * m, r->max_diff8x8 + 4 * m, r->changed + m, t);
            break;
    }
    return 0;
}

ns_util::rvcResult rvcCPicStats::Compute(const rvcStatsPicture* current, const rvcStatsPicture* reference,
                                         const rvcEncLayerConfig* config, uint32_t needed, uint32_t wanted) {
    const uint32_t available = AvailableStats(config);
    const uint32_t allocation = ArraysForStats(available & needed);
    // Reallocates only when a needed array is missing. Alloc first frees the whole set, so earlier
    // contents are lost, but the size stays the same and the bands remain valid.
    if ((allocated_ & allocation) != allocation) {
        if (ns_util::rvcFailed(Alloc(allocation, wMbs_ * 16, hMbs_ * 16))) return ps_error::kRealloc;
    }
    const auto mode = static_cast<int32_t>(ArraysForStats(available & wanted));
    // needed decides what is allocated and wanted what is computed now, so a wanted array must
    // already be covered by needed or by an earlier allocation.
    if ((static_cast<uint32_t>(mode) & ~allocated_) != 0) return ps_error::kNotAllocated;
    if (mode == 0) {
        ClearArrays(wMbs_ * hMbs_);
        total_ = 0;
        return 0;
    }
    ns_util::rvcCThreadMgr* manager = nullptr;
    if (ActivateManager(&manager) != 0) return ps_error::kComputeNoManager;
    // The band count is 0 until SetupThreads has succeeded; in that case nothing is computed and
    // the arrays keep their contents.
    if (bandCount_ <= 0) {
        total_ = 0;
        return 0;
    }
    ns_util::rvcResult r = 0;
    const auto& pairs = bands_.pairs();
    for (int32_t i = 0; i < bandCount_; ++i) {
        jobs_[i] = rvcPicStatsJob{static_cast<int32_t>(pairs[size_t(i)].first),
                                  static_cast<int32_t>(pairs[size_t(i)].second), mode, current, reference, 0};
    }
    // A single band runs on the calling thread. Run is virtual, so the vector variant is used here
    // as well.
    if (bandCount_ == 1) {
        r = Run(&jobs_[0]);
    } else {
        for (int32_t i = 0; i < bandCount_; ++i) {
            r = manager->Run(this, &jobs_[i]);
            if (ns_util::rvcFailed(r)) {
                // Jobs already handed over still use jobs_, the record and both pictures, so they
                // must finish before the caller gets control back.
                manager->WaitAll(-1);
                return r;
            }
        }
        r = manager->WaitAll(-1);
        if (!ns_util::rvcFailed(r)) {
            // A failure inside a job is fetched separately from the result of the wait, and either
            // one makes Compute fail. total_ then keeps its previous value.
            const ns_util::rvcResult jr = manager->TakeResult();
            if (ns_util::rvcFailed(jr)) r = jr;
        }
    }
    if (ns_util::rvcFailed(r)) return r;
    int32_t sum = 0;
    for (int32_t i = 0; i < bandCount_; ++i) sum += jobs_[i].total;
    total_ = sum;
    return 0;
}

}  // namespace ns_avc
