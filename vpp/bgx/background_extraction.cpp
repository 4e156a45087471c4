// The object, its parameters and the frame flow of background extraction.
#include "vpp/bgx/background_extraction.h"

#include "codec/util/picture_desc.h"
#include "vpp/bgx/bgx_codes.h"
#include "vpp/bilinear_scaler.h"
#include "vpp/color_space_cvt.h"
#include "vpp/picture_checks.h"
#include "vpp/rotate_mirror.h"
#include "vpp/upsample_bilinear.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ns_vpp {

using namespace bgx;

namespace {

// RGB planar and every YUV format need planes 0..2, the others plane 0.
bool has_planes(const rvcVppPicDesc& p) {
    if (p.format == ns_util::VIDEOFMT_RGB_PLANAR || (p.format & 0xff00) != 0)
        return p.plane[0] && p.plane[1] && p.plane[2];
    return p.plane[0] != nullptr;
}

// Rows long enough for the format, whichever way they are stepped: a
// bottom-up picture comes with negative strides, which the converter takes.
bool rows_fit_either_way(const rvcVppPicDesc& p) {
    // Works on a copy, so the caller's descriptor keeps its negative strides for the converter.
    rvcVppPicDesc a = p;
    for (auto& s : a.stride) s = s < 0 ? -s : s;
    return checks::rows_fit(a);
}

}  // namespace

// Returns null when the object cannot be allocated; the caller owns the result.
rvcCBackgroundExtraction* rvcCBackgroundExtraction::Create(uint32_t cpu_word) {
    return new (std::nothrow) rvcCBackgroundExtraction(cpu_word);
}

rvcCBackgroundExtraction::rvcCBackgroundExtraction(uint32_t cpu_word) : rvcIVppAlgoBase(kTypeId) {
    // This count holds only until the first frame: Process works it out again from the frame size
    // and caps it at 4.
    m_iJobCount = std::clamp(m_threadMgr.threads(), 1, 8);
    m_iCpuFlags = cpu_word;
    m_pfnKernel = kernels::bgx::SlotsFor(cpu_word);
    InitState();
}

void rvcCBackgroundExtraction::InitState() {
    m_pBgPic = &m_bgPic;
    m_u8BgColorRgb[0] = m_u8BgColorRgb[1] = m_u8BgColorRgb[2] = 255;
    m_u8BgColorYuv = bgx::Yuv{255, 128, 128};
    m_extRect = bgx::Rect{0, 0, 320, 180};
    m_prevExtRect = bgx::Rect{0, 0, 0, 0};
    m_bExtMaskFrame = 0;
    // -1 means that no OpenCL switch is saved. Process relies on it to tell the first masked frame
    // from later ones.
    m_iSavedUseCl = -1;
    ResetKeyAnalysis();
    std::fill(std::begin(m_u8AvrPureBgRgb), std::end(m_u8AvrPureBgRgb), uint8_t{0});
    std::fill(std::begin(m_u8CurRefRgb), std::end(m_u8CurRefRgb), uint8_t{0});
    std::fill(std::begin(m_u8FrameRgb), std::end(m_u8FrameRgb), uint8_t{0});
    std::fill(std::begin(m_u8PrevFrameRgb), std::end(m_u8PrevFrameRgb), uint8_t{0});
}

void rvcCBackgroundExtraction::ResetKeyAnalysis() {
    m_iBgChroma = m_iBgLight = m_iBgSat = m_iBgLightBound = m_iBgDarkBound = m_iBgPivot = 0;
    // -1 marks a side without a measured spread, as 0 could be a real one.
    m_iBgHueSpread[0] = m_iBgHueSpread[1] = -1;
    // These region pointers own nothing; the records belong to m_regions, so clearing them here
    // frees no memory.
    m_pBgHueEdge[0] = m_pBgHueEdge[1] = nullptr;
    for (int c = 0; c < 3; ++c) m_pBgDarkest[c] = m_pBgLightest[c] = m_pBgPalest[c] = m_pFgVivid[c] = nullptr;
    m_iHueLimit[0] = m_iHueLimit[1] = 0;
    std::fill(std::begin(m_u16BgHueHist), std::end(m_u16BgHueHist), uint16_t{0});
    m_pDarkTail = m_pLightTail = nullptr;
    m_i16SideLimit[0] = m_i16SideLimit[1] = 0;
    m_iBgMaxLight = m_iBgMinLight = m_iBgMaxChroma = m_iBgMinChroma = 0;
    m_u8RampBgChroma = 0;
    m_i16RampBgHue = 0;
    m_u16RampKey = 0;
}

// Defined here and not in the header because the scaler, converter, rotator and up-sampler are
// only forward declared there, and their unique_ptr members need the complete types to delete
// them.
rvcCBackgroundExtraction::~rvcCBackgroundExtraction() = default;

// The parameter number decides what type value points at, and nothing checks that they agree. Null
// is refused except for the OpenCL platform, where it has a meaning of its own.
rvcResult rvcCBackgroundExtraction::SetParam(int32_t param, void* value) {
    if (!value && param != kParamOpenClPlatform) return kNullValue;
    switch (param) {
        case kParamBackground: return SetBackground(*static_cast<const rvcVppPicDesc*>(value));
        case kParamReferenceColour: return SetReferenceColor(*static_cast<const ReferenceColour*>(value));
        case kParamSamplePoint:
        case kParamSampleScreen:
        case kParamSampleScreenStrict: return AnalyseSample(param, static_cast<const rvcVppPicDesc*>(value));
        case kParamRotation: {
            const int32_t v = *static_cast<const int32_t*>(value);
            // m_iRotation starts at 4, so the first rotation set, even 0, counts as a change and
            // marks the background for rebuilding. Setting the same value again costs nothing.
            if (v != m_iRotation) {
                m_bBgDirty = 1;
                m_iClFrameNo = 0;
            }
            // The rotate code runs the other way round from the parameter: 1 becomes 3, 3 becomes
            // 1, and 2 stays 2.
            m_iRotation = v;
            // Codes outside 0..3 rotate nothing.
            m_iRotCode = v == 1 ? 3 : v == 3 ? 1 : (v == 2 ? 2 : 0);
            return 0;
        }
        case kParamExternalMask: {
            const auto& p = *static_cast<const rvcVppPicDesc*>(value);
            if (!p.plane[0] || p.cropWidth <= 0 || p.cropHeight <= 0) return kExtMaskBad;
            // Copies the descriptor, not the samples. The caller's mask plane must stay valid
            // while frames are processed, since PassThrough writes into it.
            m_extMaskPic = p;
            m_bExtMask = 1;
            return 0;
        }
        case kParamBackgroundColour: {
            const auto* rgb = static_cast<const uint8_t*>(value);
            // The value is three bytes in the order R, G, B. The YUV form is derived at once so
            // that both always describe the same colour.
            std::memcpy(m_u8BgColorRgb, rgb, 3);
            m_u8BgColorYuv = BackgroundYuv(rgb[0], rgb[1], rgb[2]);
            m_bBgDirty = 1;
            return 0;
        }
        case kParamOpenCl: m_bUseCl = *static_cast<const int32_t*>(value); return 0;
        // A null platform turns the OpenCL switch off but leaves a platform pointer set earlier in
        // place.
        case kParamOpenClPlatform:
            if (value)
                m_pVmkPlatform = value;
            else
                m_bUseCl = 0;
            return 0;
        case vppparam::share_threads: return m_threadMgr.Share(*static_cast<ns_util::rvcCThreadMgrWrapper*>(value));
        // Only the pointer is kept, so the helper must outlive its use by this object.
        case vppparam::err_help: m_pErrHelp = static_cast<ns_util::rvcCErrHelp*>(value); return 0;
        default: return kUnknownParam;
    }
}

rvcResult rvcCBackgroundExtraction::SetBackground(const rvcVppPicDesc& p) {
    if (!has_planes(p)) return kBgNoPlanes;
    if (p.cropWidth < 4 || p.cropHeight < 4) return kBgTooSmall;
    // Mended: the converter reads the crop, so it must lie inside the
    // picture and its rows must be as long as the format needs.
    if (!checks::crop_inside(p) || !checks::rows_fit(p)) return kBgNoPlanes;
    // Only a warning; the conversion goes on. The limit equals 7680 x 4320, so a picture of
    // exactly that size prints nothing. The product is taken in 64 bits so that it cannot
    // overflow.
    if (m_pErrHelp && int64_t{p.width} * p.height > 33177600)
        m_pErrHelp->Print(0, "[P]=%d, inputPicSize: width %d height %d", kBgLargeWarning, p.width, p.height);
    const rvcResult r = ConvertUserBackground(p);
    if (ns_util::rvcFailed(r)) return r;
    // Reached only after a successful conversion, so a refused picture does not trigger a rebuild
    // of the background.
    m_iClFrameNo = 0;
    m_bBgDirty = 1;
    return r;
}

// Converts the caller's picture into an I420 copy that this object owns, so the caller may free
// its picture afterwards. The buffer is reused between calls and the converter is created on first
// need.
rvcResult rvcCBackgroundExtraction::ConvertUserBackground(const rvcVppPicDesc& p) {
    constexpr rvcResult kNoUserBg = code(0xec7dffef);
    constexpr rvcResult kNoCsc = code(0xec64ffee);
    // I420 shares one chroma sample between two columns and two rows, so an odd last column or row
    // is dropped: 1921 becomes 1920.
    const int32_t cw = p.cropWidth & ~1, ch = p.cropHeight & ~1;
    // Each side is rounded up to 16 and given 16 more. A 1920 x 1080 crop gives w = 1936 and h =
    // 1104, so f = 2137344, g = 534336 and need = 3206016 bytes.
    const int64_t w = ((int64_t{cw} + 15) & ~int64_t{15}) + 16, h = ((int64_t{ch} + 15) & ~int64_t{15}) + 16;
    const int64_t f = w * h, g = f >> 2;
    // Mended: the size is worked out in 64 bits and capped, so a huge
    // picture cannot wrap it into a small block.
    const int64_t need = f + 2 * g;
    if (need > INT32_MAX) return kNoUserBg;
    // The buffer only grows. A smaller picture keeps the plane pointers of the larger one; this
    // fits because need is always one and a half times f, so a smaller total also means smaller
    // single planes.
    if (m_iUserBgCap < need) {
        // The old block goes first, so two large blocks are never held together. Capacity drops to
        // 0 with it, which makes the next call allocate again if this one fails.
        user_bg_buf_.reset();
        m_userBgPic.plane[0] = nullptr;
        m_iUserBgCap = 0;
        user_bg_buf_.reset(static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(need, ns_util::rvcTag(0xec7d))));
        if (!user_bg_buf_) return kNoUserBg;
        m_iUserBgCap = static_cast<int32_t>(need);
        m_userBgPic.plane[0] = user_bg_buf_.get();
        m_userBgPic.plane[1] = user_bg_buf_.get() + f;
        m_userBgPic.plane[2] = user_bg_buf_.get() + f + g;
        m_userBgPic.planeSize[0] = static_cast<int32_t>(f);
        m_userBgPic.planeSize[1] = m_userBgPic.planeSize[2] = static_cast<int32_t>(g);
    }
    m_userBgPic.format = ns_util::VIDEOFMT_I420;
    m_userBgPic.stride[0] = w;
    m_userBgPic.stride[1] = m_userBgPic.stride[2] = w / 2;
    m_userBgPic.cropX = m_userBgPic.cropY = 0;
    m_userBgPic.cropWidth = cw;
    m_userBgPic.cropHeight = ch;
    m_userBgPic.width = static_cast<int32_t>(w);
    m_userBgPic.height = static_cast<int32_t>(h);
    if (!m_pCsc) {
        m_pCsc.reset(rvcCColorSpaceCvt::Create(m_iCpuFlags));
        if (!m_pCsc) return kNoCsc;
    }
    rvcVppPicDesc copy = p;
    copy.cropWidth = cw;
    copy.cropHeight = ch;
    // The converter also serves PassThrough, so mode 0 applies to this one conversion. Mode 1 is
    // set again before the result is returned, whether or not the conversion worked.
    int32_t mode = 0;
    m_pCsc->SetParam(rvcCColorSpaceCvt::kParamColourMode, &mode);
    const rvcResult r = m_pCsc->Process(&copy, &m_userBgPic);
    mode = 1;
    m_pCsc->SetParam(rvcCColorSpaceCvt::kParamColourMode, &mode);
    return r;
}

// --- the frame flow --------------------------------------------------------

rvcResult rvcCBackgroundExtraction::TakeFrameRecord(const rvcVppPicDesc& in) {
    // Cleared first, so a frame without a record cannot reuse the rectangle and mask of the one
    // before.
    m_bExtMaskFrame = 0;
    if (in.extSize != kFrameExtSize || !in.ext) return 0;
    FrameMaskRecord* rec = nullptr;
    // The record's address fills the last bytes of the extension, 40..47 with 8-byte pointers. It
    // is copied bytewise because the extension need not be aligned for a pointer.
    std::memcpy(&rec, static_cast<const uint8_t*>(in.ext) + kFrameExtSize - sizeof(void*), sizeof(void*));
    if (!rec) return 0;
    m_extRect = {rec->x, rec->y, rec->width, rec->height};
    m_extInfo[0] = rec->mask_width;
    m_extInfo[1] = rec->mask_height;
    m_extInfo[2] = rec->mask_stride;
    m_extInfo[3] = rec->status;
    m_pExtMask = rec->mask;
    // Tells the caller that the record was taken, after its old status was saved above. This
    // happens before Process checks the rectangle and mask, so a refused record carries 2 as well.
    rec->status = 2;
    m_bExtMaskFrame = 1;
    return 0;
}

// Runs one frame in a fixed order: checks, mask record, stripe count, objects, size, background,
// input conversion, then the chosen pipeline. Each step relies on the ones before it, and the
// first failure ends the frame.
rvcResult rvcCBackgroundExtraction::Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) {
    if (!m_bRefReady) return kNoReference;
    if (!in || !out) return kMissingPlanes;
    {
        // Whole 16 x 16 blocks are written, so the output needs aligned room. For 1920 x 1080, h16
        // is 1088: with a luma stride of 1920 the luma plane needs 2088960 bytes, and with chroma
        // strides of 960 each chroma plane needs 522240.
        const int64_t w16 = (int64_t{out->width} + 15) & ~int64_t{15};
        const int64_t h16 = (int64_t{out->height} + 15) & ~int64_t{15};
        if (out->format != ns_util::VIDEOFMT_I420 || out->stride[0] < w16 || out->planeSize[0] < h16 * out->stride[0])
            return kBadOutput;
        // Mended: composition writes whole blocks of all three planes over
        // the input's aligned size at the output's crop, so the crops must
        // agree and the chroma planes must hold their aligned rows too.
        if (out->cropWidth != in->cropWidth || out->cropHeight != in->cropHeight || !checks::crop_inside(*out) ||
            out->stride[1] < w16 / 2 || out->stride[2] < w16 / 2 || out->planeSize[1] < h16 / 2 * out->stride[1] ||
            out->planeSize[2] < h16 / 2 * out->stride[2])
            return kBadOutput;
    }
    TakeFrameRecord(*in);
    if (m_bExtMaskFrame || m_bExtMask) {
        // Saved once per run of masked frames. Without the -1 test the second masked frame would
        // save the 0 written just below, and the caller's setting would be lost when the masks
        // end.
        if (m_iSavedUseCl == -1) m_iSavedUseCl = m_bUseCl;
        m_bUseCl = 0;
        if (m_bExtMaskFrame) {
            // The rectangle is measured against the converted user background, not the input
            // frame. With no background set its crop is 0 x 0, so every rectangle is refused.
            // OR-ing the four values tests them all for oddness at once: 2, 0, 319, 180 fails
            // through 319.
            const Rect& r = m_extRect;
            // Mended: negative origins and empty or negative sizes are refused
            // as well as odd ones and ones beyond the picture.
            if (r.x < 0 || r.y < 0 || r.w <= 0 || r.h <= 0 || ((r.x | r.y | r.w | r.h) & 1) ||
                int64_t{r.x} + r.w > m_userBgPic.cropWidth || int64_t{r.y} + r.h > m_userBgPic.cropHeight)
                return kBadFrameRect;
            if (!m_pExtMask) return kNoFrameMask;
            // Mended: the mask plane must have a size and rows that hold it.
            if (m_extInfo[0] <= 0 || m_extInfo[1] <= 0 || m_extInfo[2] < m_extInfo[0]) return kNoFrameMask;
            // The record's mask replaces a picture given earlier through SetParam 8.
            m_extMaskPic = rvcVppPicDesc{};
            m_extMaskPic.plane[0] = m_pExtMask;
            m_extMaskPic.width = m_extMaskPic.cropWidth = m_extInfo[0];
            m_extMaskPic.height = m_extMaskPic.cropHeight = m_extInfo[1];
            m_extMaskPic.stride[0] = m_extInfo[2];
            m_extMaskPic.format = 0xd00;
        }
    } else if (m_iSavedUseCl != -1) {
        m_bUseCl = m_iSavedUseCl;
        m_iSavedUseCl = -1;
    }

    if (m_bThreaded) {
        // The input's shape is checked only further down, so negative sizes are raised to 0 here
        // before they become unsigned.
        const int32_t count =
            m_threadMgr.ThreadsForJob(8, ns_util::rvcPackSize(640, 360),
                                      ns_util::rvcPackSize(static_cast<uint32_t>(std::max(in->width, 0)),
                                                           static_cast<uint32_t>(std::max(in->height, 0))));
        m_bThreaded = count > 1;
        // At most four stripes, because the local guided alpha has scratch room for stripes 0..3
        // only.
        m_iJobCount = m_bThreaded ? std::min(count, 4) : 1;
    } else {
        m_iJobCount = 1;
    }

    rvcResult r = PrepareObjects();
    if (ns_util::rvcFailed(r)) return r;
    // Frames below 640 x 360 never use OpenCL, and neither do frames whose
    // shape the OpenCL methods cannot take whole (bgx_opencl.cpp): both
    // switch it off until SetParam 254 or a restore sets it again.
    if (ClWanted() && (in->cropWidth < 640 || in->cropHeight < 360 || !ClFrameFits(*in, *out))) m_bUseCl = 0;

    // Mended: besides the planes, the crop must lie inside the picture and
    // the rows must be as long as the format needs, and the crop must fit
    // the analysis (positive, and within the region indices' range).
    if (!has_planes(*in) || !has_planes(*out) || !checks::crop_inside(*in) || !rows_fit_either_way(*in) ||
        in->cropWidth <= 0 || in->cropHeight <= 0)
        return kMissingPlanes;

    // The crop must have passed the checks above, since the buffers and block grid are sized from
    // it. The background and the input conversion then use that geometry.
    r = SetSize(in->cropWidth, in->cropHeight);
    if (ns_util::rvcFailed(r)) return r;
    r = PrepareBackground();
    if (ns_util::rvcFailed(r)) return r;
    r = ConvertInput(in, out);
    if (ns_util::rvcFailed(r)) return r;
    r = m_bKeyPipeline ? RunKeyPipeline() : RunNaturalPipeline();
    return ns_util::rvcFailed(r) ? r : 0;
}

rvcResult rvcCBackgroundExtraction::BlockStatsAuto() {
    if (m_bThreaded) return BlockStatsThreaded();
    BlockStats();
    return 0;
}

rvcResult rvcCBackgroundExtraction::RunKeyPipeline() {
    // The reference colour is the measured background average when background blocks were counted,
    // else the slowly kept colour.
    std::memcpy(m_u8CurRefRgb, m_iBgBlockCount ? m_u8AvrPureBgRgb : m_u8SlowBgRgb, 3);
    rvcResult r = BlockStatsAuto();
    if (ns_util::rvcFailed(r)) return r;
    int32_t flat = 0;
    // Regions are grown from the block statistics, so this must follow BlockStatsAuto. With no
    // flat region there is nothing to seed the key colour from.
    r = GrowRegions(&flat);
    if (ns_util::rvcFailed(r)) return r;
    if (flat > 0) {
        m_u16BgRegion = PickKeyRegion();
        // Until a key model exists, the flat region nearest to the slow background colour may
        // stand in. Its chroma must exceed 16, so that a greyish area is not taken for the colour
        // screen.
        if (!m_bKeyModelReady && m_u16BgRegion == kNoRegion) {
            const uint16_t k = NearestRegion(m_u8SlowBgRgb);
            if (k != kNoRegion) {
                const rvcBgxRegion& g = *m_regions[k];
                if (Chroma(m_pSqrt16.get(), g.m_u8Rgb[0], g.m_u8Rgb[1], g.m_u8Rgb[2]) > 16) m_u16BgRegion = k;
            }
        }
        if (m_u16BgRegion != kNoRegion) {
            // The order is fixed: classification reads the neighbours and the chosen region, the
            // block measures read the labels, and the tables read the measures. BuildKeyTables
            // also sets the key model, which ends the pass-through of later frames.
            BuildRegionNeighbours();
            r = ClassifyKeyRegions();
            if (ns_util::rvcFailed(r)) return r;
            MeasureKeyBlocks();
            BuildKeyTables();
            UpdateKeyColourHistory();
            UpdateScreenState();
            PostProcess(0);
            return 0;
        }
    }
    m_iRefCount = 0;
    // With a model but no key region in this frame, the mask stage still finishes the frame with
    // m_bHaveBg at 0. Without a model the input is passed through instead.
    if (m_bKeyModelReady) {
        m_bHaveBg = 0;
        UpdateScreenState();
        PostProcess(0);
        return 0;
    }
    return PassThrough();
}

// Converts the input straight into the output, with no background replaced, and fills the caller's
// mask with 255 to match.
rvcResult rvcCBackgroundExtraction::PassThrough() {
    if (m_bExtMaskFrame || m_bExtMask) {
        // The first width x height bytes of the mask plane; the stride is at
        // least the width, so they lie within its rows.
        const rvcVppPicDesc& m = m_extMaskPic;
        const int64_t rows_bytes = int64_t{m.stride[0]} * (m.height - 1) + m.width;
        const int64_t n = std::min(int64_t{m.width} * m.height, std::max<int64_t>(rows_bytes, 0));
        if (m.plane[0] && n > 0) std::memset(m.plane[0], 255, static_cast<size_t>(n));
    }
    // Odd crops go through the converter's even sizes; the output planes
    // hold whole blocks, so one more column or row there is inside them.
    rvcVppPicDesc src{}, dst = *m_pOutPic;
    bool short_w = false, short_h = false;
    const rvcResult r = EvenCrops(*m_pInPic, src, dst, short_w, short_h);
    if (ns_util::rvcFailed(r)) return r;
    const rvcResult c = m_pCsc->Process(&src, &dst);
    if (ns_util::rvcFailed(c) || !(short_w || short_h)) return c;
    // The input lacked the extra column or row: the output's last one
    // repeats the one before it, in every plane.
    const rvcVppPicDesc& o = *m_pOutPic;
    // With a = 1921 the converter filled 1920 luma and 960 chroma columns. Luma column 1920 then
    // repeats 1919, and chroma column 960 repeats 959.
    const int32_t a = m_pInPic->cropWidth, b = m_pInPic->cropHeight;
    for (int k = 0; k < 3; ++k) {
        const int32_t w = k ? (a + 1) / 2 : a, h = k ? (b + 1) / 2 : b;
        // With fewer than two columns or rows there is no neighbour to copy from.
        if (w < 2 || h < 2) continue;
        uint8_t* p = o.plane[k] + int64_t{k ? o.cropY / 2 : o.cropY} * o.stride[k] + (k ? o.cropX / 2 : o.cropX);
        const int64_t s = o.stride[k];
        // Columns go before the row, so the row copied below already has its last sample and the
        // corner comes out filled.
        if (short_w)
            for (int32_t y = 0; y < h; ++y) p[y * s + w - 1] = p[y * s + w - 2];
        if (short_h) std::memcpy(p + (h - 1) * s, p + (h - 2) * s, static_cast<size_t>(w));
    }
    return c;
}

rvcResult rvcCBackgroundExtraction::RunNaturalPipeline() {
    std::memcpy(m_u8CurRefRgb, m_iBgBlockCount ? m_u8AvrPureBgRgb : m_u8SlowBgRgb, 3);
    rvcResult r = BlockStatsAuto();
    if (ns_util::rvcFailed(r)) return r;
    int32_t flat = 0;
    r = GrowRegions(&flat);
    if (ns_util::rvcFailed(r)) return r;
    // The search runs only when flat regions exist; otherwise m_u16BgRegion keeps its old value
    // and the frame ends in the branch at the bottom.
    if (flat > 0 && (m_u16BgRegion = PickBackgroundRegion()) != kNoRegion) {
        MeasureRegionSpread();
        r = CollectForegroundColours();
        if (ns_util::rvcFailed(r)) return r;
        // No foreground colour was found, so there is nothing to classify against. The frame is
        // finished without the model stages and the background history stays as it was.
        if (m_candList.empty()) {
            m_bHaveBg = 0;
            PostProcess(0);
            m_iRefCount = m_iBgBlockCount;
            // The frame mean becomes the background average only if nearly the whole picture
            // counted as background. At 640 x 360 the grid is 40 x 23 blocks, so more than 880 of
            // 920 are needed.
            if (m_iRefCount > (m_iBlkRows - 1) * m_iBlkCols) std::memcpy(m_u8AvrPureBgRgb, m_u8FrameRgb, 3);
            return 0;
        }
        MarkBlendClusters();
        BuildRegionNeighbours();
        ClassifyRegions();
        RejectBackgroundOutliers();
        MeasureBackgroundSpread();
        // Folds in the spread measured just above, so it must come after MeasureBackgroundSpread
        // and before the mask stage uses the model.
        UpdateBackgroundHistory();
        m_bHaveBg = 1;
        PostProcess(0);
        return r;
    }
    m_iRefCount = 0;
    m_bHaveBg = 0;
    PostProcess(0);
    return 0;
}

// Runs on the pool's workers, several at once. Results go into the worker's own job record or
// stripe, never into shared totals, so no lock is needed; the caller combines them once all
// stripes are done.
rvcResult rvcCBackgroundExtraction::Run(void* argument) {
    auto* job = static_cast<rvcBgxJob*>(argument);
    // Job records hold pixel rows and the passes want block rows: 32..64 becomes 2..4.
    const int32_t r0 = job->m_iRowStart / 16, r1 = job->m_iRowEnd / 16;
    switch (job->m_u8Kind) {
        case kJobBlockStats: {
            uint32_t sum[3];
            BlockStatsStripe(job->m_iRowStart, job->m_iRowEnd - job->m_iRowStart, job->m_pList, sum);
            job->m_iSumR = sum[0];
            job->m_iSumG = sum[1];
            job->m_iSumB = sum[2];
            break;
        }
        case kJobClassify: ClassifyBlocks(r0, r1, job->m_pList, &job->m_iOut); break;
        // The last stripe also holds the picture's bottom block row, which I420 composition
        // handles with the real width and height.
        case kJobCompose: ComposeRows(r0, r1, job->m_iIndex == m_iJobCount - 1); break;
        case kJobRefine:
            // The stripe's model coefficients must exist before its blocks are refined.
            if (m_bScreenSteady) BlockModelCoefficientsStripe(r0, r1, job->m_iIndex);
            RefineBlocks(r0, r1, job->m_pList, job->m_iIndex);
            break;
        // Takes a range of listed blocks instead of rows, so r0 and r1 play no part here.
        case kJobTemporal: TemporalCheckRange(job->m_iFirst, job->m_iFirst + job->m_iCount); break;
        default: break;
    }
    return 0;
}

}  // namespace ns_vpp
