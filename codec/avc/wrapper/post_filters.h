// The codec's own post filters on decoded pictures: the post deblock (cross
// smoothing and two edge-preserving flattening stages driven by the picture's
// average QP) and the deringing filter (block-directional, luma only, gated by
// per-macroblock QPs, in two passes that may run on the codec's thread
// manager). The kernels' plain forms are here; each object takes the forms
// its CPU word allows (post_filter_select.cpp, vector forms in
// post_filters_x86_*.cpp).
//
// Threads: one picture at a time per object; deringing's jobs run on its
// thread manager inside Process and have ended when it returns.
#pragma once

#include "codec/avc/wrapper/dec_postprocess.h"
#include "codec/util/vpp_algo_base.h"
#include "codec/util/aligned_memory.h"
#include "codec/util/picture_desc.h"
#include "codec/util/thread_pool.h"

#include <cstdint>
#include <memory>

namespace ns_codec {

// The per-picture macroblock record given to deringing with parameter 0.
struct rvcMbQpInfo {
    uint8_t picture_kind = 0;
    uint8_t average_qp = 0;
    const uint8_t* mb_kinds = nullptr;  // kind 5: skipped
    const uint8_t* mb_qps = nullptr;
};

// Kernels (exposed for the kernel checker and tests).
namespace postk {
// Stage 1: 5-tap cross smoothing of a w x h plane, source to target.
void SmoothCrossC(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride, int32_t w, int32_t h,
                  int32_t t1);
// Stage 2: 15-sample flattening along rows, in place.
void FlattenRowsC(uint8_t* plane, int64_t stride, int32_t rows, int32_t cols, int32_t t2);
// Stage 3: the same along columns, in place.
void FilterColumnsC(uint8_t* plane, int64_t stride, int32_t rows, int32_t cols, int32_t t2);
// Direction search of an 8x8 block: direction -1..3, contrast (-1 when none).
void FindDirectionC(const uint8_t* block, int64_t stride, int32_t* direction, int32_t* contrast);
void FilterDirectionalC(uint8_t* out, int64_t out_stride, const uint8_t* src, int64_t src_stride, int32_t t,
                        int32_t d);
void FilterCrossC(uint8_t* dst, int64_t dst_stride, const uint8_t* copy, int64_t copy_stride, const uint8_t* src,
                  int64_t src_stride, int32_t t, int32_t d);
// Copies an 8x8 block between two strided places. Part of the deringing
// kernel set; the filter objects do not use it.
void CopyBlock8x8C(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride);
int32_t CrossThreshold(int32_t qp);
int32_t FlattenThreshold(int32_t qp);
// Rows the post deblock filters at a time: its three luma stages run on one
// strip of this many rows, while the strip and the 8 rows on either side
// that the column stage reads are in the cache, instead of in three passes
// over the picture; the bytes are those of the three stages run on the
// whole picture.
inline constexpr int32_t kStripRows = 32;

// The kernel slots of the filter objects, each holding one form of the
// kernel of its name (all forms with the plain forms' results): the post
// deblock's SmoothCross, FlattenRows and FilterColumns (its column stage,
// which the vector object takes in its vector form like the other two), and
// deringing's FindDirection, FilterDirectional and FilterCross.
struct Kernels {
    void (*SmoothCross)(const uint8_t*, int64_t, uint8_t*, int64_t, int32_t, int32_t, int32_t);
    void (*FlattenRows)(uint8_t*, int64_t, int32_t, int32_t, int32_t);
    void (*FilterColumns)(uint8_t*, int64_t, int32_t, int32_t, int32_t);
    void (*FindDirection)(const uint8_t*, int64_t, int32_t*, int32_t*);
    void (*FilterDirectional)(uint8_t*, int64_t, const uint8_t*, int64_t, int32_t, int32_t);
    void (*FilterCross)(uint8_t*, int64_t, const uint8_t*, int64_t, const uint8_t*, int64_t, int32_t, int32_t);
};
// The plain forms.
Kernels PlainKernels();
// The forms the codec's CPU word allows: SSE2 with its bit (the smoothing,
// the flattening and deringing's block filters in AVX2 when the word has
// that bit too), else plain.
Kernels SelectKernels(uint32_t cpu_word);
}  // namespace postk

// The plain post-deblocking filter (its C kernels); rvcCPostDeblockASM is
// the same filter with the vector kernels the CPU word allows.
class rvcCPostDeblock : public rvcIVppAlgoBase {
public:
    static constexpr int32_t kAlgoId = 0x80008;
    explicit rvcCPostDeblock(uint32_t cpu_word) : rvcCPostDeblock(cpu_word, postk::PlainKernels()) {}
    // 0: the picture's average QP (uint32; above 51 counts as 51).
    ns_util::rvcResult SetParam(int32_t id, const void* value) override;
    ns_util::rvcResult Process(const ns_util::rvcVppPicDesc* in, ns_util::rvcVppPicDesc* out) override;
    // The column stage: the 15-sample flattening down every column of a
    // rows x cols plane, in place (plain here, the vector form in
    // rvcCPostDeblockASM; the same samples).
    virtual void FilterColumns(uint8_t* plane, int64_t stride, int32_t rows, int32_t cols, int32_t threshold);
    uint32_t qp() const { return qp_; }

protected:
    rvcCPostDeblock(uint32_t cpu_word, const postk::Kernels& kernels)
        : rvcIVppAlgoBase(kAlgoId), cpu_word_(cpu_word), kernels_(kernels) {}
    const postk::Kernels& kernels() const { return kernels_; }

private:
    void SmoothAndFlatten(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride, int32_t first,
                          int32_t end, int32_t w, int32_t h, int32_t t1, int32_t t2, uint8_t* kept);

    uint32_t cpu_word_;
    postk::Kernels kernels_;
    uint32_t qp_ = 0;
    // Rows kept aside while the strips are made.
    std::unique_ptr<uint8_t, ns_util::rvcAlignedDeleter> work_;
    size_t work_bytes_ = 0;
};

class rvcCPostDeblockASM final : public rvcCPostDeblock {
public:
    // SSE2 kernels with the word's SSE2 bit, AVX2 ones with its AVX2 bit too.
    explicit rvcCPostDeblockASM(uint32_t cpu_word) : rvcCPostDeblock(cpu_word, postk::SelectKernels(cpu_word)) {}
    void FilterColumns(uint8_t* plane, int64_t stride, int32_t rows, int32_t cols, int32_t threshold) override {
        kernels().FilterColumns(plane, stride, rows, cols, threshold);
    }
};

// The post-deblocking filter for the CPU word: the vector form when the
// word has SSE2 and its processor-family byte (bits 24-31) minus 1, modulo
// 16, is below 2; else the plain form. Null when it cannot be made.
rvcCPostDeblock* rvcCreatePostDeblock(uint32_t cpu_word);
rvcCPostDeblock* rvcCreatePostDeblock();  // the process's CPU word

class rvcCDering : public rvcIVppAlgoBase, public ns_util::rvcIThreadRoutine {
public:
    static constexpr int32_t kAlgoId = 0x80009;
    explicit rvcCDering(uint32_t cpu_word)
        : rvcIVppAlgoBase(kAlgoId), cpu_word_(cpu_word), kernels_(postk::SelectKernels(cpu_word)) {}
    ~rvcCDering() override;
    rvcCDering(const rvcCDering&) = delete;
    rvcCDering& operator=(const rvcCDering&) = delete;

    ns_util::rvcResult SetParam(int32_t id, const void* value) override;
    ns_util::rvcResult GetParam(int32_t id, void* out) override;
    ns_util::rvcResult Process(const ns_util::rvcVppPicDesc* in, ns_util::rvcVppPicDesc* out) override;
    ns_util::rvcResult Run(void* job) override;

    // For tests: as if the machine had `cores` cores.
    void SetCoresForTest(int32_t cores) { threads_.SetCoresForTest(cores); }
    int32_t last_jobs() const { return jobs_; }

private:
    struct Job {
        const uint8_t* src = nullptr;
        int64_t src_stride = 0;
        uint8_t* dst = nullptr;
        int64_t dst_stride = 0;
        int32_t width = 0, height = 0, first_row = 0, end_row = 0, pass = 0;
    };
    void RunPass(const Job& job);
    void FreeBuffers();

    uint32_t cpu_word_;
    postk::Kernels kernels_;
    uint8_t* copy_ = nullptr;
    int32_t* directions_ = nullptr;
    int32_t* strengths_ = nullptr;
    int32_t big_ = 0, small_ = 0;
    ns_util::rvcCThreadMgrWrapper threads_;
    Job jobs_table_[8];
    int32_t jobs_ = 0;
    const rvcMbQpInfo* info_ = nullptr;
};

// The de-ringing filter for the CPU word (its kernels chosen from it); null
// when it cannot be made.
rvcCDering* rvcCreateDering(uint32_t cpu_word);
rvcCDering* rvcCreateDering();  // the process's CPU word

}  // namespace ns_codec
