// The per-block record and the stripe job record of background extraction.
#pragma once

#include <cstdint>
#include <vector>

namespace ns_vpp::bgx {

inline constexpr uint16_t kNoRegion = 0xffff;

// Block states of the mask stage.
enum : uint8_t { kStateBackground = 0, kStateForeground = 1, kStateUndecided = 2 };

// One 16 x 16 block of the working picture (column, row in block units).
struct rvcBgxBlock {
    uint16_t m_u16Region = kNoRegion;  // index into the frame's regions
    uint8_t m_u8EdgeFlags = 0;         // region borders: 1 left, 2 right, 4 top, 8 bottom
    uint8_t m_bTextured = 0;
    int16_t m_i16Col = 0, m_i16Row = 0;
    uint16_t m_u16LumaVar = 0, m_u16ChromaVar = 0;  // the block sampler's measures
    // Top-left pixel in the working R, G, B planes.
    const uint8_t *m_pSrcR = nullptr, *m_pSrcG = nullptr, *m_pSrcB = nullptr;
    // Top-left sample in the background's Y, U, V planes.
    const uint8_t *m_pBgY = nullptr, *m_pBgU = nullptr, *m_pBgV = nullptr;
    // 4 x 4 samples in the current history slot's R, G, B planes.
    uint8_t *m_pQuartR = nullptr, *m_pQuartG = nullptr, *m_pQuartB = nullptr;
    uint8_t* m_pCoarseAlpha = nullptr;  // quarter plane 3
    uint8_t* m_pAlpha = nullptr;        // the current history slot's alpha
    uint8_t* m_pGuidedAlpha = nullptr;  // quarter plane 5
    uint8_t* m_pGuidedFull = nullptr;   // 16 x 16 in the full extra plane
    uint8_t m_u8GuidedEdge[4] = {};
    int32_t m_bSpill = 0;
    uint8_t m_u8PrevState = kStateUndecided;
    uint8_t* m_pSpillWeight = nullptr;  // quarter extra plane
    uint8_t* m_pSpillHalf = nullptr;    // 8 x 8 in the half plane
    uint8_t m_u8Rgb[3] = {};            // mean colour
    int32_t m_bMostlyBg = 0;
    uint8_t m_bSettled = 0, m_u8RegionClass = 0;
    uint8_t m_u8Edge[4] = {};  // left, right, top, bottom
    int16_t m_i16Hue = 0;
    uint8_t m_u8Chroma = 0, m_u8Light = 0;
    uint8_t m_u8State = kStateUndecided;
    uint8_t* m_pRawMask = nullptr;  // 16 x 16 in the raw mask plane
    uint8_t* m_pOutMask = nullptr;  // 16 x 16 in the output mask plane
    rvcBgxBlock *m_pLeft = nullptr, *m_pRight = nullptr, *m_pTop = nullptr, *m_pBottom = nullptr;
    rvcBgxBlock *m_pTopLeft = nullptr, *m_pBottomRight = nullptr, *m_pBottomLeft = nullptr, *m_pTopRight = nullptr;
    uint8_t m_u8LastState = kStateUndecided;
    int32_t m_bTemporalDone = 0;
    uint8_t* m_pHist[5][4] = {};  // [history slot][R, G, B, alpha]

    // Channel ch (0 R, 1 G, 2 B) of the working picture and of the current
    // history slot.
    const uint8_t* Src(int ch) const { return ch == 0 ? m_pSrcR : ch == 1 ? m_pSrcG : m_pSrcB; }
    uint8_t* Quart(int ch) const { return ch == 0 ? m_pQuartR : ch == 1 ? m_pQuartG : m_pQuartB; }
};

// A 32-frame trend of a flag: frames seen, flags set among the last 32,
// the last 32 flags (newest in bit 0) and the count the sum must exceed.
struct rvcBgxTrend {
    int32_t m_iCount = 0;
    int32_t m_iSum = 0;
    uint32_t m_uBits = 0;
    int32_t m_iThreshold = 20;
};

// Pass kinds of Run.
enum : uint8_t { kJobBlockStats = 0, kJobClassify = 1, kJobCompose = 2, kJobRefine = 3, kJobTemporal = 4 };

// One stripe of a threaded pass: pixel rows [m_iRowStart, m_iRowEnd),
// multiples of 16.
struct rvcBgxJob {
    uint8_t m_u8Kind = 0xff;  // the pass Run carries out
    int32_t m_iRowStart = 0, m_iRowEnd = 0;
    int32_t m_iIndex = 0;  // stripe 0 .. job count - 1
    std::vector<rvcBgxBlock*>* m_pList = nullptr;
    uint32_t m_iSumR = 0, m_iSumG = 0, m_iSumB = 0;  // kind 0: sums of block mean colours
    int32_t m_iOut = 0;                              // kind 1: a count
    int32_t m_iFirst = 0, m_iCount = 0;              // kind 4: a range of list entries
};

}  // namespace ns_vpp::bgx
