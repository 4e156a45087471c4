// The plain forms of the plane kernels and the family's table.
#include "codec/util/plane_kernels.h"

#include "codec/util/plane_forms.h"
#include "common/platform/util/h/cpu_features.h"

#include <atomic>
#include <cstring>

namespace ns_util::kernels {

namespace plane_forms {

// Offsets are formed in 64 bits because the strides are, so tall planes do not overflow the index.
void copy_ref(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width, int32_t rows) {
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t x = 0; x < width; ++x) dst[r * dst_stride + x] = src[r * src_stride + x];
}

void extend_right_ref(uint8_t* plane, int64_t stride, int32_t width, int32_t rows, int32_t extra) {
    for (int32_t r = 0; r < rows; ++r) {
        uint8_t* row = plane + r * stride;
        for (int32_t x = 0; x < extra; ++x) row[width + x] = row[width - 1];
    }
}

void copy_rows(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width, int32_t rows) {
    // A negative width cast to size_t would become a huge byte count, so it must stop here. The
    // byte loop of the reference form needs no such test.
    if (width <= 0) return;
    for (int32_t r = 0; r < rows; ++r) std::memcpy(dst + r * dst_stride, src + r * src_stride, static_cast<size_t>(width));
}

void extend_right_rows(uint8_t* plane, int64_t stride, int32_t width, int32_t rows, int32_t extra) {
    // Guards the memset size in the same way; a negative count would otherwise turn into a huge
    // one.
    if (extra <= 0) return;
    for (int32_t r = 0; r < rows; ++r) {
        uint8_t* row = plane + r * stride;
        std::memset(row + width, row[width - 1], static_cast<size_t>(extra));
    }
}

}  // namespace plane_forms

namespace plane {

namespace {

const table ref_table = {plane_forms::copy_ref, plane_forms::extend_right_ref};
const table rows_table = {plane_forms::copy_rows, plane_forms::extend_right_rows};
#if defined(__x86_64__)
const table avx2_table = {plane_forms::copy_avx2, plane_forms::extend_right_avx2};
// Pairs its own copy with the AVX2 extension, which is why its entry below asks for both CPU
// features.
const table fsrm_table = {plane_forms::copy_fsrm, plane_forms::extend_right_avx2};
#endif

const kpl::kernels::form<fn> all_forms[] = {
    {"ref", 0, &ref_table},
    {"rows", 0, &rows_table},
#if defined(__x86_64__)
    {"avx2", kpl::cpu::avx2, &avx2_table},
    {"fsrm", kpl::cpu::avx2 | kpl::cpu::fsrm, &fsrm_table},
#endif
};

// Null until the first use or an explicit reselect. It points at a form and owns nothing.
std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() { return all_forms; }

// Stores the address of the chosen form, so the choice must refer to an entry that outlives the
// call, as those of the constant array do.
void reselect() {
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

// Chooses on first use. Threads arriving together may each run the selection, but each then loads
// a stored pointer, so no lock is needed.
const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace plane

}  // namespace ns_util::kernels
