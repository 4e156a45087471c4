// The block map helper of the special method: turns a three-level block map
// of a person picture (0 background, 1 edge, 2 person; row-major, square
// blocks) into a per-pixel alpha mask against a known background colour.
// Person blocks become 255, background blocks 0; inside edge blocks bordering
// person blocks a difference test with tolerances from the person
// neighbours and a least-squares linear colour model decide each pixel, and
// the decision spreads block by block to the other edge blocks. The mask is
// eroded by a 3x3 minimum and smoothed by a 3x3 mean; the input's luma gets
// the highlight lift. Pictures 640 or more samples wide are worked at half
// resolution.
//
// Kernels in blockmap_kernels.h. Threads: one call at a time per object.
#pragma once

#include "codec/util/thread_pool.h"
#include "vpp/blockmap_kernels.h"
#include "vpp/special_method.h"
#include "vpp/vpp_algo_base.h"
#include "vpp/work_buffer.h"

#include <cstdint>
#include <vector>

namespace ns_vpp {

class rvcCBlockMapHelper : public rvcIVppAlgoBase {
public:
    static rvcCBlockMapHelper* Create(uint32_t cpu_word);
    explicit rvcCBlockMapHelper(uint32_t cpu_word);
    ~rvcCBlockMapHelper() override;

    rvcResult Process(const rvcVppPicDesc*, const rvcVppPicDesc*) override { return 0; }
    // Does nothing; kind -65 when either pointer is null.
    rvcResult Control(int32_t op, void* a, void* b) override;

    // Inputs of the next Run: the row-major map, the I420 picture (its crop
    // is worked; its luma is lifted in place) and the background colour
    // (255, 128, 128 until set). Held by pointer.
    void SetInputs(const rvcVppBlockMap* map, const rvcVppPicDesc* input, uint8_t y, uint8_t u, uint8_t v);
    // Writes the input crop's alpha mask from the start of `out`'s plane 0.
    // Kind -65: a missing plane, map or input, or a zero size; -67: an odd crop origin
    // or outside crop, rows shorter than the crop, an output smaller than
    // the crop; -70: non-square blocks or a map not covering the crop;
    // -16: a work buffer.
    rvcResult Run(const rvcVppPicDesc* out);

    const char* kernel_form() const { return form_name_; }
    bool half_resolution() const { return half_; }

private:
    struct block;
    rvcResult SetUp(int32_t w, int32_t h, int32_t b);
    void Statistics(block& k);
    void DifferenceAlpha(block& k, int tol_y, int tol_u, int tol_v);
    void FallbackAlpha(block& k);
    void BlockSums(block& k);
    void FitModel(block& k);
    void ModelAlpha(block& k, const float* model);
    void Queue(block& from);
    uint32_t AlphaSum(const block& k) const;

    ns_util::rvcCThreadMgrWrapper threads_;  // constructed, never given work
    const kernels::blockmap::table* t_;
    const char* form_name_;
    const rvcVppBlockMap* map_ = nullptr;
    const rvcVppPicDesc* input_ = nullptr;
    uint8_t bg_[3] = {255, 128, 128};

    bool half_ = false;
    int32_t w_ = 0, h_ = 0, b_ = 0, cols_ = 0, rows_ = 0;
    // Work planes at work resolution: Y, U, V (pointers and strides), the
    // int16 distances, the bordered alpha, erosion and mean planes.
    const uint8_t* plane_[3] = {nullptr, nullptr, nullptr};
    int64_t pstride_[3] = {0, 0, 0};
    int64_t astride_ = 0;
    uint8_t* alpha_ = nullptr;  // inside its one-sample border
    uint8_t* eroded_ = nullptr;
    uint8_t* mean_ = nullptr;
    int16_t* diff_[3] = {nullptr, nullptr, nullptr};
    work_buffer yuv_buf_, diff_buf_, alpha_buf_;
    std::vector<block> blocks_;
    std::vector<int32_t> queue_;
};

}  // namespace ns_vpp
