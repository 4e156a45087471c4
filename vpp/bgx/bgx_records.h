// The per-block record and the stripe job record of background extraction.
#pragma once

#include <cstdint>
#include <vector>

namespace ns_vpp::bgx {

inline constexpr uint16_t kNoRegion = 0xffff;

// Block states of the mask stage.
enum : uint8_t { kStateBackground = 0, kStateForeground = 1, kStateUndecided = 2 };

// One 16 x 16 block of the working picture (c, r in block units).
struct rvcBgxBlock {
    uint16_t region = kNoRegion;  // index into the frame's regions
    uint8_t edge_flags = 0;       // region borders: 1 left, 2 right, 4 top, 8 bottom
    uint8_t textured = 0;
    int16_t col = 0, row = 0;
    uint16_t luma_var = 0, chroma_var = 0;  // the block sampler's measures
    const uint8_t* src[3] = {};             // top-left pixel in the working R, G, B planes
    const uint8_t* bg[3] = {};              // top-left sample in the background's Y, U, V
    uint8_t* quart[3] = {};                 // 4 x 4 samples in the current history slot's R, G, B
    uint8_t* coarse_alpha = nullptr;        // quarter plane 3
    uint8_t* alpha = nullptr;               // the current history slot's alpha
    uint8_t* guided_alpha = nullptr;        // quarter plane 5
    uint8_t* guided_full = nullptr;         // 16 x 16 in the full extra plane
    uint8_t guided_edge[4] = {};
    int32_t spill = 0;
    uint8_t prev_state = kStateUndecided;
    uint8_t* spill_weight = nullptr;  // quarter extra plane
    uint8_t* spill_half = nullptr;    // 8 x 8 in the half plane
    uint8_t rgb[3] = {};              // mean colour
    int32_t mostly_bg = 0;
    uint8_t settled = 0, region_class = 0;
    uint8_t edge[4] = {};  // left, right, top, bottom
    int16_t hue = 0;
    uint8_t chroma = 0, light = 0;
    uint8_t state = kStateUndecided;
    uint8_t* raw_mask = nullptr;  // 16 x 16 in the raw mask plane
    uint8_t* out_mask = nullptr;  // 16 x 16 in the output mask plane
    rvcBgxBlock *left = nullptr, *right = nullptr, *top = nullptr, *bottom = nullptr;
    rvcBgxBlock *top_left = nullptr, *bottom_right = nullptr, *bottom_left = nullptr, *top_right = nullptr;
    uint8_t last_state = kStateUndecided;
    int32_t temporal_done = 0;
    uint8_t* hist[4][5] = {};  // [R, G, B, alpha][history slot]
};

// Pass kinds of Run.
enum : uint8_t { kJobBlockStats = 0, kJobClassify = 1, kJobCompose = 2, kJobRefine = 3, kJobTemporal = 4 };

// One stripe of a threaded pass: pixel rows [row_start, row_end), multiples of 16.
struct rvcBgxJob {
    uint8_t kind = 0xff;
    int32_t row_start = 0, row_end = 0;
    int32_t index = 0;
    std::vector<rvcBgxBlock*>* list = nullptr;
    uint32_t sum[3] = {};  // kind 0: sums of block mean colours
    int32_t out = 0;       // kind 1: a count
    int32_t first = 0, count = 0;  // kind 4: a range of list entries
};

}  // namespace ns_vpp::bgx
