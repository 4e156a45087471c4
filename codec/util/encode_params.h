// The encoder's parameter set, as the encoder takes it and as the media
// graph's encode control fills it: a header and one record per spatial layer,
// lowest layer first. Whoever fills a set owns the layer records and their
// temporal-rate arrays; the set only points at them.
#pragma once

#include <cstdint>

namespace ns_util {

struct EncodeSize {
    int32_t width;
    int32_t height;
};

struct EncodeRandomAccessCtrl {
    int32_t nPeriod;  // shown as "RA Period"
    uint8_t nMode;
    int32_t nReserved;
};

struct EncodeReferenceFrameCtrl {
    uint8_t nRefFrames;
    int32_t nRefMode;
    int32_t nLtr;  // long-term reference switch, shown as "LTR"
};

struct EncodeSliceThreadCtrl {
    int32_t nSliceBytes;  // shown as "slice_bytes"
    int32_t nThreads[2];
};

inline constexpr int kEncodeTemporalRates = 4;

struct EncodeLayerParams {
    EncodeSize stSize;
    float nFrameRate;
    uint16_t nCodecMode;
    uint8_t nProfileIdx;  // 0 baseline, 1 main, 2 high
    uint8_t nLevelIdx;    // 255: not constrained
    uint32_t nMaxMbps;    // macroblocks per second, 0 = none
    uint32_t nMaxStaticMbps;
    uint32_t nToolsControlFlag;
    int8_t nTemporalLayerNum;
    float* nTemporalFrameRate;  // kEncodeTemporalRates entries
    int32_t nBitrate;           // bits/s
    int32_t nFixQp;             // -1: none
    uint32_t nLayerQosLevel;
    uint32_t nLayerComplexityLevel;
    uint32_t nEntropyCodingMode;  // 1 with profile index 0
    EncodeRandomAccessCtrl stRandomAccessCtrl;
    EncodeReferenceFrameCtrl stReferenceFrameCtrl;
    EncodeSliceThreadCtrl stSliceThreadInfoCtrl;
};

struct EncodeParamSet {
    float nInputFrameRate;
    float nActualFrameRate;
    uint16_t nConnectMode;
    uint64_t nSourceLevel;
    uint32_t nPreprocLevel;
    int32_t nSpatialLayerNum;  // 1 to 5
    EncodeLayerParams* pLayers;
};

}  // namespace ns_util
