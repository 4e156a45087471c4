// The six slot kernels of rvcCPicStatsASM over the band routine of one
// instruction set: included at file scope by pic_stats_x86_sse2.cpp and
// _avx2.cpp after their Band template, with VANTOR_PS_ISA naming the set.
// Each builds a record whose arrays start at the band's first macroblock and
// runs the band from row 0 of the planes it was given.
#define VANTOR_PS_CAT2(a, b) a##b
#define VANTOR_PS_CAT(a, b) VANTOR_PS_CAT2(a, b)
#define VANTOR_PS_KERNEL(k) VANTOR_PS_CAT(rvcCPicStatsASM_kernel##k##_, VANTOR_PS_ISA)

namespace ns_avc {

void VANTOR_PS_KERNEL(0)(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w, int32_t rows,
                         int32_t* total, uint16_t* sad8x8) {
    rvcPicStatsData r;
    r.sad8x8 = sad8x8;
    int32_t t = 0;
    ps_forms::Band<1>(cur, cs, ref, rs, 0, rows - 1, w, &r, &t, 6);
    *total += t;
}

void VANTOR_PS_KERNEL(1)(const uint8_t* cur, int64_t cs, int32_t w, int32_t rows, uint16_t* sum, uint32_t* sumSq) {
    rvcPicStatsData r;
    r.sum = sum;
    r.sum_sq = sumSq;
    int32_t t = 0;
    ps_forms::Band<12>(cur, cs, nullptr, 0, 0, rows - 1, w, &r, &t, 6);
}

void VANTOR_PS_KERNEL(2)(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w, int32_t rows,
                         int32_t* total, uint16_t* sad8x8, uint16_t* sum, uint32_t* sumSq, uint32_t* ssd) {
    rvcPicStatsData r;
    r.sad8x8 = sad8x8;
    r.sum = sum;
    r.sum_sq = sumSq;
    r.ssd = ssd;
    int32_t t = 0;
    ps_forms::Band<15>(cur, cs, ref, rs, 0, rows - 1, w, &r, &t, 6);
    *total += t;
}

void VANTOR_PS_KERNEL(3)(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w, int32_t rows,
                         int32_t* total, uint16_t* sad8x8, int16_t* diff8x8, uint8_t* maxDiff8x8, uint16_t* changed,
                         uint32_t threshold) {
    rvcPicStatsData r;
    r.sad8x8 = sad8x8;
    r.diff8x8 = diff8x8;
    r.max_diff8x8 = maxDiff8x8;
    r.changed = changed;
    int32_t t = 0;
    ps_forms::Band<113>(cur, cs, ref, rs, 0, rows - 1, w, &r, &t, static_cast<int32_t>(threshold & 0xFF));
    *total += t;
}

void VANTOR_PS_KERNEL(4)(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w, int32_t rows,
                         int32_t* total, uint16_t* sad8x8, uint16_t* sum, uint32_t* sumSq, int16_t* diff8x8,
                         uint8_t* maxDiff8x8, uint16_t* changed, uint32_t threshold) {
    rvcPicStatsData r;
    r.sad8x8 = sad8x8;
    r.sum = sum;
    r.sum_sq = sumSq;
    r.diff8x8 = diff8x8;
    r.max_diff8x8 = maxDiff8x8;
    r.changed = changed;
    int32_t t = 0;
    ps_forms::Band<125>(cur, cs, ref, rs, 0, rows - 1, w, &r, &t, static_cast<int32_t>(threshold & 0xFF));
    *total += t;
}

void VANTOR_PS_KERNEL(5)(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w, int32_t rows,
                         int32_t* total, uint16_t* sad8x8, uint16_t* sum, uint32_t* sumSq, uint32_t* ssd,
                         int16_t* diff8x8, uint8_t* maxDiff8x8, uint16_t* changed, uint32_t threshold) {
    rvcPicStatsData r;
    r.sad8x8 = sad8x8;
    r.sum = sum;
    r.sum_sq = sumSq;
    r.ssd = ssd;
    r.diff8x8 = diff8x8;
    r.max_diff8x8 = maxDiff8x8;
    r.changed = changed;
    int32_t t = 0;
    ps_forms::Band<127>(cur, cs, ref, rs, 0, rows - 1, w, &r, &t, static_cast<int32_t>(threshold & 0xFF));
    *total += t;
}

const rvcPicStatsKernels& VANTOR_PS_CAT(rvcPicStatsKernels, VANTOR_PS_ISA_NAME)() {
    static const rvcPicStatsKernels k = {VANTOR_PS_KERNEL(0), VANTOR_PS_KERNEL(1), VANTOR_PS_KERNEL(2),
                                         VANTOR_PS_KERNEL(3), VANTOR_PS_KERNEL(4), VANTOR_PS_KERNEL(5)};
    return k;
}

}  // namespace ns_avc

#undef VANTOR_PS_KERNEL
#undef VANTOR_PS_CAT
#undef VANTOR_PS_CAT2
