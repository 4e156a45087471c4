// The reference analysis of background extraction (SetParam 1, 2, 3, 5)
// and the history of the background colour it seeds.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_codes.h"

#include "vpp/color_space_cvt.h"
#include "vpp/picture_checks.h"

#include <algorithm>
#include <cstring>

namespace ns_vpp {

using namespace bgx;

// Establishes the background colour and its tolerances, either from a given colour
// (SetReferenceColor) or from a sample picture (AnalyseSample), and keeps their running averages.
// Both paths clear the old averages with ResetColourModels, reset m_refStats and then add the
// first entry, so the averages start from the new reference alone. AnalyseSample segments the
// picture into regions, picks the background region and takes the key path or AnalyseNaturalSample
// depending on that region. m_bRefReady is set only at the end of either path, so a failure after
// it was cleared leaves no usable reference.
void rvcCBackgroundExtraction::ResetColourModels() {
    m_iLumaLowAvg = m_iLumaHighAvg = m_iChromaTolAvg = 0;
    m_iLumaLowSum = m_iLumaHighSum = m_iChromaTolSum = 0;
    m_uHistoryFrames = 0;
    m_uAccSumR = m_uAccSumG = m_uAccSumB = m_uAccCount = 0;
    std::memset(m_u8BgRgb, 0, 3);
    m_u8MinCh = m_u8MaxCh = 0;
    m_iBgBlockCount = 0;
}

void rvcCBackgroundExtraction::UpdateBackgroundHistory() {
    // The squared tolerance is stored with 4 added before squaring, and this takes it off again:
    // 20 is kept as 576, whose root 24 gives 20. Larger squares use the last table entry.
    const int32_t c = m_pSqrt16[m_iBgChromaTolSq < kSqrt16Entries ? m_iBgChromaTolSq : kSqrt16Entries - 1] - 4;
    int32_t n = static_cast<int32_t>(m_uHistoryFrames) + 1;
    m_iLumaLowSum += m_iBgLumaMin;
    m_iLumaHighSum += m_iBgLumaMax;
    m_iChromaTolSum += c;
    m_uHistoryFrames = static_cast<uint32_t>(n);
    // The low sum is normally negative and integer division cuts towards zero, so the sign is
    // turned for rounding: -25 over 2 frames gives -((1 + 25) / 2) = -13.
    m_iLumaLowAvg = -((n / 2 - m_iLumaLowSum) / n);
    m_iLumaHighAvg = (m_iLumaHighSum + n / 2) / n;
    m_iChromaTolAvg = (m_iChromaTolSum + n / 2) / n;
    // Sums and frame count are halved together, which keeps the averages nearly unchanged and the
    // 32-bit sums from overflowing, and gives newer frames more weight.
    if (n > 0x3fffffff || -m_iLumaLowSum > 0x3fffffff || m_iLumaHighSum > 0x3fffffff || m_iChromaTolSum > 0x3fffffff) {
        m_iLumaLowSum >>= 1;
        m_iLumaHighSum >>= 1;
        m_iChromaTolSum >>= 1;
        n >>= 1;
        m_uHistoryFrames = static_cast<uint32_t>(n);
    }
    m_uAccCount += static_cast<uint32_t>(m_iRefCount);
    for (int k = 0; k < 3; ++k) AccSum(k) += static_cast<uint32_t>(RefSum(k));
    // Only odd counts add a sample. The first call has n = 1, so the records already hold one when
    // their means are read below.
    if (n & 1)
        for (int k = 0; k < 3; ++k) m_refStats[k].AddSample(m_u8AvrPureBgRgb[k], m_u8AvrPureBgRgb[k]);
    for (int k = 0; k < 3; ++k) m_u8SlowBgRgb[k] = static_cast<uint8_t>(m_refStats[k].mean());
    if (m_uAccCount > 0x3fffffff || m_uAccSumR > 0x3fffffff || m_uAccSumG > 0x3fffffff || m_uAccSumB > 0x3fffffff) {
        m_uAccCount >>= 1;
        for (int k = 0; k < 3; ++k) AccSum(k) >>= 1;
    }
    m_iPureBgLight = (m_u8AvrPureBgRgb[0] + m_u8AvrPureBgRgb[1] + m_u8AvrPureBgRgb[2] + 1) / 3;
}

rvcResult rvcCBackgroundExtraction::SetReferenceColor(const ReferenceColour& value) {
    // A reference that is already established wins: the colour is ignored and the call succeeds.
    if (m_bRefReady) return 0;
    m_bKeyModelReady = 0;
    rvcResult r = SetSize(1280, 720);
    if (ns_util::rvcFailed(r)) return r;
    ClearScreenState();
    ResetKeyModel();
    // A history record left without bins would count samples into nothing:
    // the failure is returned and frames stay refused.
    r = ResetKeyHistory();
    if (ns_util::rvcFailed(r)) return r;
    const uint8_t* rgb = value.rgb;
    std::memcpy(m_u8AvrPureBgRgb, rgb, 3);
    for (int k = 0; k < 3; ++k) RefSum(k) = rgb[k];
    m_iRefCount = 1;
    // Tolerances packed in bytes: chroma lowest, then the luma rise, then the luma drop, which is
    // stored negated. 0x00281E14 gives t = 20, u = 30, v = 40, so the squared tolerance is 576 and
    // luma runs from -40 to 30.
    const int32_t t = value.flags & 0xff, u = (value.flags >> 8) & 0xff, v = (value.flags >> 16) & 0xff;
    m_iBgChromaTolSq = (t + 4) * (t + 4);
    m_iBgLumaMax = u;
    m_iBgLumaMin = -v;
    // Must precede UpdateBackgroundHistory, which adds to these sums. With the count back at 0,
    // the first averages equal the given tolerances.
    ResetColourModels();
    // A record left without bins would count samples into nothing: the
    // failure is returned and frames stay refused.
    for (auto& s : m_refStats) {
        r = s.Reset(256);
        if (ns_util::rvcFailed(r)) return r;
    }
    UpdateBackgroundHistory();
    std::memcpy(m_u8BgRgb, m_u8SlowBgRgb, 3);
    // Bit 25 says that bit 24 makes the choice: a top byte of 3 forces the key pipeline and 2 the
    // other. Otherwise a chroma above 22 selects it.
    if (value.flags & 0x02000000u)
        m_bKeyPipeline = (value.flags >> 24) & 1;
    else
        m_bKeyPipeline = Chroma(m_pSqrt16.get(), m_u8BgRgb[0], m_u8BgRgb[1], m_u8BgRgb[2]) > 22 ? 1 : 0;
    m_u8MinCh = static_cast<uint8_t>(MinChannel(m_u8BgRgb));
    m_u8MaxCh = static_cast<uint8_t>(MaxChannel(m_u8BgRgb));
    m_iBgBlockCount = 0;
    m_bRefReady = 1;
    return 0;
}

rvcResult rvcCBackgroundExtraction::AnalyseSample(int32_t type, const rvcVppPicDesc* sample) {
    const rvcVppPicDesc& s = *sample;
    const bool three = s.format == ns_util::VIDEOFMT_RGB_PLANAR || (s.format & 0xff00) != 0;
    if (!s.plane[0] || (three && (!s.plane[1] || !s.plane[2]))) return kSampleNoPlanes;
    if (!s.ext) return kSampleNoExt;
    if (s.extSize != 16) return kSampleExtSize;
    // The sample is copied into the working picture as frames are (any
    // format the converter takes), so its crop must lie inside its planes.
    if (!checks::crop_inside(s) || !checks::rows_fit(s) || s.cropWidth <= 0 || s.cropHeight <= 0) return kSampleBadCrop;
    // The refusals above leave an earlier reference in force. From here on it is gone, and a
    // failure leaves none.
    m_bRefReady = 0;
    m_bKeyModelReady = 0;
    rvcResult r = SetSize(s.cropWidth, s.cropHeight);
    if (ns_util::rvcFailed(r)) return r;
    auto* rec = static_cast<SampleRecord*>(s.ext);
    // The point is turned into a 16-pixel block, so x = 100 falls in column 6. A negative
    // coordinate stays negative after the shift and is refused. The test applies to every sample
    // type, not only to the one that uses the point.
    const int32_t col = rec->x >> 4, row = rec->y >> 4;
    if (col < 0 || col >= m_iBlkCols || row < 0 || row >= m_iBlkRows) return kSamplePointOutside;
    r = PrepareObjects();
    if (ns_util::rvcFailed(r)) return r;
    std::memset(m_workExt, 0, sizeof m_workExt);
    r = ConvertInput(sample, nullptr);
    if (ns_util::rvcFailed(r)) return r;
    r = BlockStatsAuto();
    if (ns_util::rvcFailed(r)) return r;
    int32_t flat = 0;
    r = GrowRegions(&flat);
    if (ns_util::rvcFailed(r)) return r;
    if (flat == 0 || m_u16BgRegion == kNoRegion) return kSampleNoRegion;
    BuildRegionNeighbours();
    const rvcBgxRegion* bg = m_regions[m_u16BgRegion].get();
    if (type == kParamSampleScreen || type == kParamSampleScreenStrict) {
        const int32_t min_chroma = type == kParamSampleScreenStrict ? 30 : 17;
        // The region found first is kept if it looks like a screen: saturated, hue 120 to 240 and
        // enough chroma. Otherwise another is searched for; if none is found, only the strict type
        // fails, and the other goes on with the first region.
        if (bg->m_i16Sat <= 100 || bg->m_i16Hue < 120 || bg->m_i16Hue > 240 || bg->m_i16Chroma < min_chroma) {
            const uint16_t k = FindKeyScreenRegion(type);
            if (k != kNoRegion) {
                m_u16BgRegion = k;
                bg = m_regions[k].get();
            } else if (type == kParamSampleScreenStrict) {
                return kSampleNoScreen;
            }
        }
    }
    uint8_t colour[3];
    std::memcpy(colour, bg->m_u8Rgb, 3);
    if (type == kParamSamplePoint) {
        const rvcBgxBlock& k = BlockAt(col, row);
        m_u16BgRegion = k.m_u16Region;
        std::memcpy(colour, k.m_u8Rgb, 3);
        // The mean of a textured block mixes several colours, so the exact pixel is used instead
        // and the region nearest to it becomes the background.
        if (m_regions[k.m_u16Region]->m_iLabel == kLabelTextured) {
            const int64_t at = int64_t{rec->y} * m_workPic.stride[0] + rec->x;
            for (int ch = 0; ch < 3; ++ch) colour[ch] = m_workPic.plane[ch][at];
            m_u16BgRegion = NearestRegion(colour);
            // Every region textured: nothing to take the background from.
            if (m_u16BgRegion == kNoRegion) return kSampleNoRegion;
        }
    }
    // The path depends on the chosen region, not on the requested type, so a sampled point on a
    // key screen also takes the key path.
    const int32_t key = IsKeyScreen(*m_regions[m_u16BgRegion]);
    if (key) {
        ClearScreenState();
        ResetKeyModel();
        r = ResetKeyHistory();
        if (ns_util::rvcFailed(r)) return r;
        r = ClassifyKeyRegions();
        if (ns_util::rvcFailed(r)) return r;
        MeasureKeyBlocks();
        BuildKeyTables();
        ResetColourModels();
        for (auto& st : m_refStats) {
            r = st.Reset(256);
            if (ns_util::rvcFailed(r)) return r;
        }
        UpdateKeyColourHistory();
    } else {
        r = AnalyseNaturalSample();
        if (ns_util::rvcFailed(r)) return r;
    }
    // Stored only now because both branches call ResetColourModels, which clears m_u8BgRgb and the
    // channel limits.
    std::memcpy(m_u8BgRgb, colour, 3);
    m_u8MinCh = static_cast<uint8_t>(MinChannel(m_u8BgRgb));
    m_u8MaxCh = static_cast<uint8_t>(MaxChannel(m_u8BgRgb));
    std::memcpy(rec->rgb, colour, 3);
    auto byte = [](int32_t v) { return static_cast<uint32_t>(std::clamp(v, 0, 255)); };
    // Same layout as the flags SetReferenceColor reads: 2 + key in the top byte, then luma drop,
    // luma rise and chroma tolerance. A caller can therefore hand the answer back with the colour.
    // Values are clamped to a byte, and the tolerance is at least 1.
    rec->answer = (byte(2 + key) << 24) | (byte(m_iLumaLowAvg < 0 ? -m_iLumaLowAvg : m_iLumaLowAvg) << 16) |
                  (byte(m_iLumaHighAvg) << 8) | byte(std::max(m_iChromaTolAvg, 1));
    m_bRefReady = 1;
    m_bKeyPipeline = key;
    return 0;
}

// Measures a background that isn't a key screen. Foreground candidates are collected first, and
// only if there are some are the regions classified and outliers rejected.
rvcResult rvcCBackgroundExtraction::AnalyseNaturalSample() {
    rvcResult r = 0;
    MeasureRegionSpread();
    r = CollectForegroundColours();
    if (ns_util::rvcFailed(r)) return r;
    // With no candidates the whole picture is background, and its mean weights each region by its
    // blocks: 30 blocks of 100 and 10 of 140 give 4400 / 40 = 110.
    if (m_candList.empty()) {
        int64_t sum[3] = {0, 0, 0};
        for (const auto& g : m_regions) {
            g->m_iLabel = kLabelBackground;
            for (int ch = 0; ch < 3; ++ch) sum[ch] += int64_t{g->m_uCells} * g->m_u8Rgb[ch];
        }
        for (int ch = 0; ch < 3; ++ch) RefSum(ch) = static_cast<int32_t>(sum[ch]);
        m_iRefCount = m_iBlkRows * m_iBlkCols;
        for (int ch = 0; ch < 3; ++ch)
            m_u8AvrPureBgRgb[ch] = static_cast<uint8_t>((static_cast<uint32_t>(RefSum(ch)) + m_iRefCount / 2) /
                                                        static_cast<uint32_t>(m_iRefCount));
    } else {
        MarkBlendClusters();
        ClassifyRegions();
        RejectBackgroundOutliers();
    }
    MeasureBackgroundSpread();
    ResetColourModels();
    for (auto& st : m_refStats) {
        r = st.Reset(256);
        if (ns_util::rvcFailed(r)) return r;
    }
    // Comes after the resets so that this sample is the first entry in the emptied history.
    UpdateBackgroundHistory();
    return 0;
}

}  // namespace ns_vpp
