// Keeps track of how well the encoder's long-term reference holds the static
// background: 64x64 blocks that stay stable background long enough (and, for
// blocks already copied, that differ from the copy) are picked, a few per
// picture, for refresh: their macroblocks get a QP offset (-8 or -6) and a
// refresh flag, and after coding the encoder copies them into the background
// copy. A scene cut, an intra picture or too little background starts over
// with the whole picture.
//
// Block edges: a block on the edge of the grid judges its neighbours by their
// share scaled to four, is never promoted by them, and is not dropped for a
// lone stable neighbour; in pictures of one block row or column no block
// counts as stable.
//
// Threads: the encoder core's picture thread only.
#pragma once

#include <cstdint>

#include "codec/enc_analysis/enc_distortion.h"
#include "codec/enc_analysis/pic_stats_data.h"
#include "codec/util/result.h"

namespace ns_avc {

struct rvcLtrPicture {
    const uint8_t* luma = nullptr;
    int64_t stride = 0;
    uint8_t type = 0;            // 2, 3 intra; 4 a copy of its reference
    uint8_t temporal_layer = 0;
    int32_t frame_num = 0;
    const int16_t* mvs = nullptr;  // per macroblock: x, y (the reference picture's)
};

namespace ltr_error {
inline constexpr ns_util::rvcResult kMemory = static_cast<ns_util::rvcResult>(0xFF5DFFEFu);
}

class rvcCLtrBackground {
public:
    rvcCLtrBackground(int32_t tag, uint32_t cpuFlags, int32_t period, const rvcCEncDistortion* distortion);
    virtual ~rvcCLtrBackground();
    rvcCLtrBackground(const rvcCLtrBackground&) = delete;
    rvcCLtrBackground& operator=(const rvcCLtrBackground&) = delete;

    ns_util::rvcResult Resize(int32_t width, int32_t height, int32_t enable);
    ns_util::rvcResult Update(const rvcLtrPicture* cur, int32_t cut, const rvcPicStatsData* stats,
                              const rvcLtrPicture* ref, int32_t layers, int32_t enable, int32_t allowed,
                              int32_t percent, const uint8_t* map);
    void CopyToBackground(const uint8_t* luma, int64_t stride, int32_t full);
    void ClearRefreshFlags();

    const int8_t* qp_offset() const { return qpOffset_; }
    const int32_t* refresh_flag() const { return refreshFlag_; }
    int32_t refresh_some() const { return refreshSome_; }
    int32_t full_refresh() const { return fullRefresh_; }
    int32_t blocks() const { return nb_; }
    int32_t max_refresh() const { return k_; }
    int32_t block_state(int32_t b) const { return state_[b]; }
    int32_t block_stable(int32_t b) const { return stable_[b]; }
    int32_t block_run(int32_t b) const { return run_[b]; }
    int32_t refreshed_total() const { return refreshedTotal_; }

private:
    void Free();
    void AnalyseBlocks();
    bool IsBlockStable(int32_t b);
    void SmoothBlocks();
    int32_t ScoreBlocks();
    void SelectRefresh();
    bool DiffersFromBackground(int32_t b) const;
    int32_t BlockMbCols(int32_t bx) const;
    int32_t BlockMbRows(int32_t by) const;
    bool Inside(int32_t bx, int32_t by) const;
    // The stable share g of a block's 4-neighbours inside the grid: their
    // stable count, scaled to four on the edge of the grid; `inside` takes
    // how many there are.
    int32_t NeighbourShare(int32_t bx, int32_t by, int32_t* inside) const;
    int32_t Scaled8(int32_t b, const int32_t* flags) const;

    int32_t tag_;
    int32_t period_;
    const rvcCEncDistortion* dist_;
    int32_t enabled_ = 0, resetPending_ = 0, fullRefresh_ = 0, refreshSome_ = 0, refreshedTotal_ = 0;
    int32_t width_ = 0, height_ = 0, bw_ = 0, bh_ = 0, nb_ = 0, w_ = 0, h_ = 0, k_ = 0;
    int32_t *state_ = nullptr, *inLtr_ = nullptr, *stable_ = nullptr, *run_ = nullptr, *score_ = nullptr;
    uint8_t *bgCount_ = nullptr, *changed_ = nullptr, *moving_ = nullptr;
    int32_t* top_ = nullptr;  // K pairs {priority, index}, ascending
    int8_t* qpOffset_ = nullptr;
    int32_t* refreshFlag_ = nullptr;
    uint8_t* copy_ = nullptr;
    // Per picture.
    const uint8_t* luma_ = nullptr;
    int64_t stride_ = 0;
    int32_t layers_ = 1;
    const uint16_t* sad_ = nullptr;
    const uint8_t* map_ = nullptr;
    const int16_t* mvs_ = nullptr;
    int64_t l_ = 0;
};

}  // namespace ns_avc
