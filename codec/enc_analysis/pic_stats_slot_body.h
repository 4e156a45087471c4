// The six slot kernels of rvcCPicStatsASM over the band routine of one
// instruction set: included at file scope by pic_stats_x86_sse2.cpp and
// _avx2.cpp after their Band template, with VANTOR_PS_KERNEL0 .. 5 naming
// the set's slot kernels and VANTOR_PS_ISA_NAME its table accessor; a set
// whose slot 0 holds another kernel names it VANTOR_PS_SLOT0 (its own
// definition), and VANTOR_PS_KERNEL0 is then a kernel of the set in no slot.
// Each builds a record whose arrays start at the band's first macroblock and
// runs the band from row 0 of the planes it was given.

namespace ns_avc {

void VANTOR_PS_KERNEL0(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w, int32_t rows,
                       int32_t* total, uint16_t* sad8x8) {
    rvcPicStatsData r;
    r.sad8x8 = sad8x8;
    int32_t t = 0;
    ps_forms::Band<1>(cur, cs, ref, rs, 0, rows - 1, w, &r, &t, 6);
    *total += t;
}

void VANTOR_PS_KERNEL1(const uint8_t* cur, int64_t cs, int32_t w, int32_t rows, uint16_t* sum, uint32_t* sumSq) {
    rvcPicStatsData r;
    r.sum = sum;
    r.sum_sq = sumSq;
    int32_t t = 0;
    ps_forms::Band<12>(cur, cs, nullptr, 0, 0, rows - 1, w, &r, &t, 6);
}

void VANTOR_PS_KERNEL2(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w, int32_t rows,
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

void VANTOR_PS_KERNEL3(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w, int32_t rows,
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

void VANTOR_PS_KERNEL4(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w, int32_t rows,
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

void VANTOR_PS_KERNEL5(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w, int32_t rows,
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

#ifndef VANTOR_PS_SLOT0
#define VANTOR_PS_SLOT0 VANTOR_PS_KERNEL0
#endif
const rvcPicStatsKernels& VANTOR_PS_ISA_NAME() {
    static const rvcPicStatsKernels k = {VANTOR_PS_SLOT0,   VANTOR_PS_KERNEL1, VANTOR_PS_KERNEL2,
                                         VANTOR_PS_KERNEL3, VANTOR_PS_KERNEL4, VANTOR_PS_KERNEL5};
    return k;
}
#undef VANTOR_PS_SLOT0

}  // namespace ns_avc
