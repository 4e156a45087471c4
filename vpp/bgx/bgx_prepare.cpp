// Preparation of every frame of background extraction: the sub-objects, the
// background the composition reads, and the RGB working picture.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_codes.h"

#include "vpp/bilinear_scaler.h"
#include "vpp/color_space_cvt.h"
#include "vpp/rotate_mirror.h"
#include "vpp/upsample_bilinear.h"

#include <cstring>

namespace ns_vpp {

using namespace bgx;

namespace {

// Gets a frame ready for background extraction: it creates the converter, rotator, scaler and
// upsampler on first use, chooses the background behind m_pBgPic and fills the RGB picture
// m_workPic. PrepareObjects has to succeed first, because the other steps use those objects
// without a test. PrepareBackground crops or rotates the user's picture and passes it to
// ViewOrScale, and does so again only when m_bBgDirty or a moved external rectangle asks for it.
// ConvertInput converts at crop size, and on the CPU path PadWorkPicture then extends the result
// to the aligned size.
bool has_planes(const rvcVppPicDesc& p) {
    if (p.format == ns_util::VIDEOFMT_RGB_PLANAR || (p.format & 0xff00) != 0)
        return p.plane[0] && p.plane[1] && p.plane[2];
    return p.plane[0] != nullptr;
}

}  // namespace

// An object is created only while its pointer is empty, so a call after a failure keeps those
// already made and resumes at the first one still absent. Each creation failure has its own code.
rvcResult rvcCBackgroundExtraction::PrepareObjects() {
    // The OpenCL wrapper, once the platform is ready (bgx_opencl.cpp).
    const rvcResult cl = InitOpenCl();
    if (ns_util::rvcFailed(cl)) return cl;
    if (!m_pCsc) {
        m_pCsc.reset(rvcCColorSpaceCvt::Create(m_iCpuFlags));
        if (!m_pCsc) return kNoConverter;
    }
    if (!m_pRotate) {
        m_pRotate.reset(rvcCRotate::Create(m_iCpuFlags));
        if (!m_pRotate) return kNoRotator;
    }
    if (!m_pScaler) {
        m_pScaler.reset(rvcCBilinear::Create(m_iCpuFlags));
        if (!m_pScaler) return kNoScaler;
    }
    if (!m_pUpsampler) {
        m_pUpsampler.reset(rvcCUpSampleBilinear::Create(m_iCpuFlags));
        if (!m_pUpsampler) return kNoUpsampler;
    }
    return 0;
}

// Views `source` through m_bgView when its crop is exactly the frame's, else
// scales its crop into m_bgPic. The scalers take even crops: an odd frame
// size is scaled into its even neighbour above (the working size holds it).
rvcResult rvcCBackgroundExtraction::ViewOrScale(rvcVppPicDesc& source, const Rect& rect) {
    const int32_t a = m_bgPic.cropWidth, b = m_bgPic.cropHeight;
    if (rect.w == a && rect.h == b) {
        // Only the descriptor is copied. The view shares the source's plane pointers, so the
        // source's pixels must stay alive and unchanged while m_pBgPic points here.
        m_bgView = source;
        m_pBgPic = &m_bgView;
        return 0;
    }
    m_pBgPic = &m_bgPic;
    rvcVppPicDesc target = m_bgPic;
    // Rounds up to even: 853 becomes 854, while 854 stays. Only the local copy of the descriptor
    // changes, so m_bgPic keeps the true frame crop.
    target.cropWidth = (a + 1) & ~1;
    target.cropHeight = (b + 1) & ~1;
    if (rect.w <= 0 || rect.h <= 0) return kBgTooSmall;
    return ScalePicture(source, target);
}

rvcResult rvcCBackgroundExtraction::RotateBackground() {
    const int32_t w = m_userBgPic.width, h = m_userBgPic.height;
    const bool turned = m_iRotCode == 1 || m_iRotCode == 3;
    // Luma samples with a margin of 16 in both directions. The product is the same whether or not
    // the sides are swapped, so one buffer serves every angle. For 640 x 480 it is 656 * 496 =
    // 325376, and with two chroma planes of 81344 the allocation is 488064 bytes.
    const int64_t s = int64_t{w + 16} * (h + 16);
    if (s != rot_bg_size_ || !rot_bg_buf_) {
        // The old buffer goes before the new one is requested, and the size is zeroed with it, so
        // a failed allocation can't leave a size that matches a missing buffer.
        rot_bg_buf_.reset();
        rot_bg_size_ = 0;
        rot_bg_buf_.reset(static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(static_cast<size_t>(s * 3 / 2), ns_util::rvcTag(0xce12))));
        if (!rot_bg_buf_) return kNoRotatedBg;
        rot_bg_size_ = s;
    }
    rvcVppPicDesc& p = m_rotBgPic;
    p = rvcVppPicDesc{};
    p.width = turned ? h + 16 : w + 16;
    p.height = turned ? w + 16 : h + 16;
    p.cropWidth = turned ? m_userBgPic.cropHeight : m_userBgPic.cropWidth;
    p.cropHeight = turned ? m_userBgPic.cropWidth : m_userBgPic.cropHeight;
    p.format = ns_util::VIDEOFMT_I420;
    p.stride[0] = p.width;
    p.stride[1] = p.stride[2] = p.width / 2;
    p.planeSize[0] = static_cast<int32_t>(s);
    p.planeSize[1] = p.planeSize[2] = static_cast<int32_t>(s / 4);
    p.plane[0] = rot_bg_buf_.get();
    p.plane[1] = rot_bg_buf_.get() + s;
    p.plane[2] = rot_bg_buf_.get() + s + s / 4;
    int32_t angle = m_iRotCode;
    m_pRotate->SetParam(rvcCRotate::kParamAngle, &angle);
    return m_pRotate->Process(&m_userBgPic, &m_rotBgPic);
}

rvcResult rvcCBackgroundExtraction::PrepareBackground() {
    const int32_t a = m_iFrameWidth, b = m_iFrameHeight;
    // A pending change under an external mask is met by the plain colour and returns before the
    // user's picture is looked at. The fills take the planes as gapless, at the aligned size for
    // luma and a quarter of it for chroma.
    if (m_bExtMask && m_bBgDirty) {
        const int64_t f = int64_t{m_iAlignedWidth} * m_iAlignedHeight;
        std::memset(m_bgPic.plane[0], m_u8BgColorYuv.y, static_cast<size_t>(f));
        std::memset(m_bgPic.plane[1], m_u8BgColorYuv.u, static_cast<size_t>(f / 4));
        std::memset(m_bgPic.plane[2], m_u8BgColorYuv.v, static_cast<size_t>(f / 4));
        m_bBgDirty = 0;
        return 0;
    }
    if (m_bExtMaskFrame) {
        const bool changed = !(m_extRect == m_prevExtRect);
        m_prevExtRect = m_extRect;
        // A moved rectangle forces a new crop even when the picture itself is unchanged. Without
        // planes there is nothing to crop, and the call still succeeds.
        if ((!m_bBgDirty && !changed) || !has_planes(m_userBgPic)) return 0;
        rvcVppPicDesc kept = m_userBgPic;
        m_userBgPic.cropX = m_extRect.x;
        m_userBgPic.cropY = m_extRect.y;
        m_userBgPic.cropWidth = m_extRect.w;
        m_userBgPic.cropHeight = m_extRect.h;
        const rvcResult r = ViewOrScale(m_userBgPic, m_extRect);
        // ViewOrScale takes the crop from the descriptor, so the user's crop is replaced for that
        // call only. It is put back before the result is tested, so a failure doesn't leave the
        // narrowed crop behind.
        m_userBgPic.cropX = kept.cropX;
        m_userBgPic.cropY = kept.cropY;
        m_userBgPic.cropWidth = kept.cropWidth;
        m_userBgPic.cropHeight = kept.cropHeight;
        if (ns_util::rvcFailed(r)) return r;
        m_bBgDirty = 0;
        return r;
    }
    // With planes absent the dirty flag stays set, so a picture supplied later is still picked up.
    if (!m_bBgDirty || !has_planes(m_userBgPic)) return 0;
    rvcResult r = 0;
    if (m_iRotCode == 0) {
        const Rect rect = FitAspect(m_userBgPic.cropWidth, m_userBgPic.cropHeight, a, b);
        const rvcVppPicDesc kept = m_userBgPic;
        m_userBgPic.cropX = rect.x;
        m_userBgPic.cropY = rect.y;
        m_userBgPic.cropWidth = rect.w;
        m_userBgPic.cropHeight = rect.h;
        r = ViewOrScale(m_userBgPic, rect);
        m_userBgPic.cropX = kept.cropX;
        m_userBgPic.cropY = kept.cropY;
        m_userBgPic.cropWidth = kept.cropWidth;
        m_userBgPic.cropHeight = kept.cropHeight;
    } else {
        r = RotateBackground();
        if (ns_util::rvcFailed(r)) return r;
        Rect rect = FitAspect(m_rotBgPic.cropWidth, m_rotBgPic.cropHeight, a, b);
        // The columns and rows outside the user's crop change sides when the picture turns, and
        // the fitted rectangle moves past them. A 1920 x 1088 picture with a crop height of 1080
        // has dh = 8: code 1 shifts the rectangle 8 to the right, code 2 shifts it 8 down, and
        // code 3 is moved only by dw.
        const int32_t dw = m_userBgPic.width - m_userBgPic.cropWidth, dh = m_userBgPic.height - m_userBgPic.cropHeight;
        if (m_iRotCode == 1)
            rect.x += dh;
        else if (m_iRotCode == 2)
            rect.x += dw, rect.y += dh;
        else if (m_iRotCode == 3)
            rect.y += dw;
        const rvcVppPicDesc kept = m_rotBgPic;
        m_rotBgPic.cropX = rect.x;
        m_rotBgPic.cropY = rect.y;
        m_rotBgPic.cropWidth = rect.w;
        m_rotBgPic.cropHeight = rect.h;
        r = ViewOrScale(m_rotBgPic, rect);
        m_rotBgPic.cropX = kept.cropX;
        m_rotBgPic.cropY = kept.cropY;
        m_rotBgPic.cropWidth = kept.cropWidth;
        m_rotBgPic.cropHeight = kept.cropHeight;
    }
    if (ns_util::rvcFailed(r)) return r;
    // Reached only after success, so a failed rotation or scaling is tried again on the next call.
    m_bBgDirty = 0;
    m_bClBgDirty = 1;
    m_iClFrameNo = 0;
    return 0;
}

rvcResult rvcCBackgroundExtraction::EvenCrops(const rvcVppPicDesc& in, rvcVppPicDesc& in_even, rvcVppPicDesc& out_even,
                                              bool& short_w, bool& short_h) {
    // The converter takes even crops. An odd crop takes one more column or
    // row when the picture has it, else one less (the last one is then
    // repeated by the caller).
    in_even = in;
    short_w = short_h = false;
    if (in.cropWidth & 1) {
        // A crop of 853 in a picture 856 wide grows to 854; in a picture 853 wide it shrinks to
        // 852 and short_w is set. The sum is made in 64 bits so that a large cropX can't overflow
        // it.
        if (int64_t{in.cropX} + in.cropWidth + 1 <= in.width)
            ++in_even.cropWidth;
        else
            --in_even.cropWidth, short_w = true;
    }
    if (in.cropHeight & 1) {
        if (int64_t{in.cropY} + in.cropHeight + 1 <= in.height)
            ++in_even.cropHeight;
        else
            --in_even.cropHeight, short_h = true;
    }
    out_even.cropWidth = in_even.cropWidth;
    out_even.cropHeight = in_even.cropHeight;
    // A crop of one column in a picture one column wide shrinks to 0 and is refused here, so the
    // caller's repeat from column a - 2 has a column to read.
    return in_even.cropWidth > 0 && in_even.cropHeight > 0 ? 0 : kMissingPlanes;
}

rvcResult rvcCBackgroundExtraction::ConvertInput(const rvcVppPicDesc* in, const rvcVppPicDesc* out) {
    return ClWanted() ? ConvertInputOnCl(in, out) : ConvertInputOnCpu(in, out);
}

rvcResult rvcCBackgroundExtraction::ConvertInputOnCpu(const rvcVppPicDesc* in, const rvcVppPicDesc* out) {
    rvcVppPicDesc src{}, dst = m_workPic;
    bool short_w = false, short_h = false;
    rvcResult r = EvenCrops(*in, src, dst, short_w, short_h);
    if (ns_util::rvcFailed(r)) return r;
    r = m_pCsc->Process(&src, &dst);
    if (ns_util::rvcFailed(r)) return r;
    // One column or row short of an odd crop: repeat the last converted one.
    for (int k = 0; k < 3; ++k) {
        uint8_t* plane = m_workPic.plane[k];
        const int64_t s = m_workPic.stride[0];
        const int32_t a = m_iFrameWidth, b = m_iFrameHeight;
        if (short_w)
            for (int32_t y = 0; y < b; ++y) plane[y * s + a - 1] = plane[y * s + a - 2];
        // The columns were mended first, so the copied row brings a valid last pixel into the
        // corner. One stride, that of plane 0, serves the three planes.
        if (short_h) std::memcpy(plane + (b - 1) * s, plane + (b - 2) * s, static_cast<size_t>(a));
    }
    m_pWorkPic = &m_workPic;
    m_pWorkExt = m_workExt;
    m_pInPic = in;
    m_pOutPic = out;
    // Has to come last: it pads through m_pWorkPic, set just above, and spreads the last column
    // and row, which must already be repaired.
    PadWorkPicture();
    return r;
}

// Repeats the edge pixels out to the aligned size, so that blocks reaching past the frame hold
// picture colours. Columns go first because the row copies are W wide and take the padded right
// end along. With b = 1080 and H = 1088, row 1079 is copied eight times.
void rvcCBackgroundExtraction::PadWorkPicture() {
    const rvcVppPicDesc& p = *m_pWorkPic;
    const int32_t a = m_iFrameWidth, b = m_iFrameHeight, W = m_iAlignedWidth, H = m_iAlignedHeight;
    const int64_t s = p.stride[0];
    for (int k = 0; k < 3; ++k) {
        uint8_t* plane = p.plane[k];
        if (W > a)
            for (int32_t y = 0; y < b; ++y) std::memset(plane + y * s + a, plane[y * s + a - 1], static_cast<size_t>(W - a));
        for (int32_t y = b; y < H; ++y) std::memcpy(plane + y * s, plane + (b - 1) * s, static_cast<size_t>(W));
    }
}

}  // namespace ns_vpp
