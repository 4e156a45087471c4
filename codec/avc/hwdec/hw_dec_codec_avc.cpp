/*
 * Turns parsed H.264 pictures into DXVA buffers and submits them to a hardware decoder through
 * DXVA2 or Direct3D 11. A support check picks the configuration and output format that decoder
 * creation then uses. Parser events arrive through ViewInfo: the start of a picture sizes the
 * buffers, its parameters fill the picture, matrix, slice and bitstream data and choose a surface,
 * and each slice event checks and writes reference lists. SubmitPicture finally copies four
 * buffers to the device. The steps share the picture parameters, slice arrays and escape lists, so
 * each relies on the ones before it.
 */
#include "codec/avc/hwdec/hw_dec_codec_avc.h"

#include "codec/base/scaling_lists.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

namespace ns_codec {

using namespace compat::gpu;
using ns_util::rvcResult;

namespace {

// Lets result codes be written as their 32-bit hexadecimal patterns.
constexpr rvcResult Code(uint32_t pattern) { return static_cast<rvcResult>(pattern); }
constexpr uint32_t kAllocSite = 0xAE;

void SleepMs(int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Replaces only the bits of one field and drops value bits beyond its width. With at 4 and width 2
// the mask is 0x30, so value 1 sets 0x10 and leaves the other bits of the word alone.
void SetBits(uint16_t* word, int at, uint32_t value, int width = 1) {
    const uint16_t mask = uint16_t(((1u << width) - 1) << at);
    *word = uint16_t((*word & ~mask) | ((value << at) & mask));
}

// Unencrypted configurations only; the first that takes whole NAL units
// (ConfigBitstreamRaw 2) wins at once, else the first with raw 1. Returns
// false to stop the scan.
bool ConsiderConfig(const DXVA2_ConfigPictureDecode& c, int32_t index, int32_t* chosen) {
    if (!(c.guidConfigBitstreamEncryption == DXVA_NoEncrypt)) return true;
    // Raw 2 overrides an earlier raw 1. For raw values 1, 1, 2 the choice is index 0 after the
    // first entry, stays there for the second, and becomes 2 at the third, where the scan ends.
    if (c.ConfigBitstreamRaw == 2) {
        *chosen = index;
        return false;
    }
    if (c.ConfigBitstreamRaw == 1 && *chosen < 0) *chosen = index;
    return true;
}

}  // namespace

// Finds where emulation prevention bytes must go back into a payload: each position k returned
// means a 3 is inserted after b[k]. This is needed wherever two zeros precede a byte of 3 or less.
// For 00 00 00 00 01 the result is 1 and 3, which yields 00 00 03 00 00 03 01.
std::vector<int32_t> rvcDxvaEscapePositions(const uint8_t* b, int32_t length) {
    std::vector<int32_t> positions;
    if (b == nullptr) return positions;
    // The test reads b[k - 1] to b[k + 1], so the loop stops before the last byte, and inputs
    // shorter than three bytes give no positions.
    for (int32_t k = 1; k < length - 1;) {
        if (b[k - 1] == 0 && b[k] == 0 && b[k + 1] <= 3) {
            positions.push_back(k);
            // The inserted 3 breaks the run of zeros, so b[k + 1] can only be the first zero of a
            // new pair. The next pair to test therefore ends at k + 2.
            k += 2;
        } else {
            ++k;
        }
    }
    return positions;
}

// The slice pointers start at the built-in arrays and move to the heap only when a picture has
// more slices than fit.
rvcCWinHwDecSpecificCodecAVC::rvcCWinHwDecSpecificCodecAVC()
    : shortSlices_(shortStore_), longSlices_(longStore_), sleep_(SleepMs) {}

rvcCWinHwDecSpecificCodecAVC::~rvcCWinHwDecSpecificCodecAVC() {
    DestroyDecoder(apiKind_);
    ResetSliceArrays();
}

// Returns to the built-in arrays. The comparison with the built-in store tells heap memory from
// member memory, which must not be freed. Capacity changes together with the pointers because
// BeginPicture clears that many entries through them.
void rvcCWinHwDecSpecificCodecAVC::ResetSliceArrays() {
    if (shortSlices_ != shortStore_) ns_util::rvcAlignedFree(shortSlices_);
    if (longSlices_ != longStore_) ns_util::rvcAlignedFree(longSlices_);
    shortSlices_ = shortStore_;
    longSlices_ = longStore_;
    sliceCapacity_ = kBuiltInSlices;
}

// Clears the whole capacity of the slice arrays, not just the slices last used, so no entry of an
// earlier picture remains.
rvcResult rvcCWinHwDecSpecificCodecAVC::BeginPicture() {
    std::memset(&picParams_, 0, sizeof(picParams_));
    std::memset(shortSlices_, 0, sizeof(rvcDxvaSliceH264Short) * size_t(sliceCapacity_));
    std::memset(longSlices_, 0, sizeof(rvcDxvaSliceH264Long) * size_t(sliceCapacity_));
    return 0;
}

// Drops only the escape positions; the bitstream buffer and any enlarged slice arrays stay for the
// next picture.
void rvcCWinHwDecSpecificCodecAVC::EndPicture() { escapeLists_.clear(); }

// ---------------------------------------------------------------- device check


rvcResult rvcCWinHwDecSpecificCodecAVC::CheckSupport(int32_t kind) {
    if (kind == kHwApiDxva2) return CheckSupportDxva2();
    if (kind == kHwApiD3d11) return CheckSupportD3d11();
    return Code(0xff33ffff);
}

// Narrows down in three steps: the H.264 profile must be listed, it must support NV12 output, and
// one configuration must suit ConsiderConfig. Each step has its own result code, and a failing
// device call also leaves its HRESULT in lastDeviceError_.
rvcResult rvcCWinHwDecSpecificCodecAVC::CheckSupportD3d11() {
    ID3D11VideoDevice* device = d3d11VideoDevice;
    if (!device) return Code(0xfe5affce);
    const UINT profiles = device->GetVideoDecoderProfileCount();
    if (profiles == 0) return Code(0xfe5affce);
    bool found = false;
    for (UINT i = 0; i < profiles && !found; ++i) {
        GUID g{};
        const HRESULT h = device->GetVideoDecoderProfile(i, &g);
        if (FAILED(h)) {
            lastDeviceError_ = h;
            return Code(0xfe53ffce);
        }
        found = g == D3D11_DECODER_PROFILE_H264_VLD_NOFGT;
    }
    if (!found) return Code(0xfe4bffce);
    BOOL supported = 0;
    HRESULT h = device->CheckVideoDecoderFormat(&D3D11_DECODER_PROFILE_H264_VLD_NOFGT, DXGI_FORMAT_NV12, &supported);
    if (FAILED(h)) {
        lastDeviceError_ = h;
        return Code(0xfe28ffce);
    }
    if (!supported) return Code(0xfe1dffce);
    dxgiFormat_ = DXGI_FORMAT_NV12;
    // The query uses a fixed 1920x1080 description; the real picture size is first used when the
    // decoder is created.
    D3D11_VIDEO_DECODER_DESC desc;
    desc.Guid = D3D11_DECODER_PROFILE_H264_VLD_NOFGT;
    desc.SampleWidth = 1920;
    desc.SampleHeight = 1080;
    desc.OutputFormat = DXGI_FORMAT_NV12;
    UINT count = 0;
    h = device->GetVideoDecoderConfigCount(&desc, &count);
    if (FAILED(h)) {
        lastDeviceError_ = h;
        return Code(0xfe04ffce);
    }
    if (count == 0) return Code(0xfdffffce);
    int32_t chosen = -1;
    D3D11_VIDEO_DECODER_CONFIG winner;
    for (UINT i = 0; i < count; ++i) {
        D3D11_VIDEO_DECODER_CONFIG c;
        h = device->GetVideoDecoderConfig(&desc, i, &c);
        if (FAILED(h)) {
            lastDeviceError_ = h;
            return Code(0xfdf9ffce);
        }
        // A change of the chosen index shows that this entry was accepted. It is copied at once
        // because c lives only for one pass of the loop.
        const int32_t before = chosen;
        const bool more = ConsiderConfig(c, int32_t(i), &chosen);
        if (chosen != before) winner = c;
        if (!more) break;
    }
    if (chosen < 0) return Code(0xfdefffce);
    // Stored only after the whole check has passed; CreateDecoderOfKind later hands this
    // configuration to the device.
    config_ = winner;
    return 0;
}

// Follows the same path as the Direct3D 11 check, but the service returns whole arrays allocated
// with the COM task allocator, which this method must free.
rvcResult rvcCWinHwDecSpecificCodecAVC::CheckSupportDxva2() {
    if (!dxva2Service) return Code(0xff14ffce);
    UINT count = 0;
    GUID* guids = nullptr;
    HRESULT h = dxva2Service->GetDecoderDeviceGuids(&count, &guids);
    if (FAILED(h)) {
        lastDeviceError_ = h;
        return Code(0xff14ffce);
    }
    bool found = false;
    for (UINT i = 0; i < count && !found; ++i) found = guids[i] == DXVA2_ModeH264_E;
    // Freed before the results are judged, so that the early returns below do not leak the array.
    // The format list is handled the same way.
    CoTaskMemFree(guids);
    if (count == 0) return Code(0xff0fffce);
    if (!found) return Code(0xff03ffce);

    D3DFORMAT* formats = nullptr;
    count = 0;
    h = dxva2Service->GetDecoderRenderTargets(DXVA2_ModeH264_E, &count, &formats);
    if (FAILED(h)) {
        lastDeviceError_ = h;
        return Code(0xfedeffce);
    }
    found = false;
    for (UINT i = 0; i < count && !found; ++i) found = formats[i] == D3DFMT_NV12;
    CoTaskMemFree(formats);
    if (count == 0) return Code(0xfed9ffce);
    if (!found) return Code(0xfecdffce);
    renderTargetFormat_ = D3DFMT_NV12;

    DXVA2_VideoDesc desc;
    desc.SampleWidth = 1920;
    desc.SampleHeight = 1080;
    desc.Format = D3DFMT_NV12;
    DXVA2_ConfigPictureDecode* configs = nullptr;
    count = 0;
    h = dxva2Service->GetDecoderConfigurations(DXVA2_ModeH264_E, &desc, nullptr, &count, &configs);
    if (FAILED(h)) {
        lastDeviceError_ = h;
        return Code(0xfea7ffce);
    }
    int32_t chosen = -1;
    // The body is empty because the condition does the work: ConsiderConfig updates the choice and
    // ends the loop by returning false.
    for (UINT i = 0; i < count && ConsiderConfig(configs[i], int32_t(i), &chosen); ++i) {
    }
    // The chosen entry must be copied out before the array that holds it is freed.
    if (chosen >= 0) config_ = configs[chosen];
    CoTaskMemFree(configs);
    if (count == 0) return Code(0xfea2ffce);
    if (chosen < 0) return Code(0xfe91ffce);
    return 0;
}

// ---------------------------------------------------------------- decoder object

rvcResult rvcCWinHwDecSpecificCodecAVC::CreateDecoder(int32_t kind, int32_t width, int32_t height) {
    // A platform call that throws leaves the translator unusable.
    try {
        return CreateDecoderOfKind(kind, width, height);
    } catch (...) {
        // Recording the kind even after an exception lets the destructor release a decoder of that
        // kind.
        usable = 0;
        apiKind_ = kind;
        return Code(0xff89ffca);
    }
}

rvcResult rvcCWinHwDecSpecificCodecAVC::CreateDecoderOfKind(int32_t kind, int32_t width, int32_t height) {
    // A decoder of the same kind made before is released first.
    DestroyDecoder(kind);
    apiKind_ = kind;
    if (kind == kHwApiD3d11) {
        D3D11_VIDEO_DECODER_DESC desc;
        desc.Guid = D3D11_DECODER_PROFILE_H264_VLD_NOFGT;
        desc.SampleWidth = UINT(width);
        desc.SampleHeight = UINT(height);
        // The output format was set by the support check, which therefore has to run before a
        // decoder is created.
        desc.OutputFormat = static_cast<DXGI_FORMAT>(dxgiFormat_);
        // With no device the call is skipped and this initial value carries the failure into the
        // common error path below.
        HRESULT h = E_POINTER;
        if (d3d11VideoDevice) h = d3d11VideoDevice->CreateVideoDecoder(&desc, &config_, &d3d11Decoder_);
        if (FAILED(h) || !d3d11Decoder_) {
            // A call that reports success but delivers no decoder is also a failure; E_POINTER
            // then stands in for the missing error code.
            lastDeviceError_ = FAILED(h) ? h : E_POINTER;
            DestroyDecoder(kHwApiD3d11);
            return Code(0xff5effce);
        }
        return 0;
    }
    if (kind != kHwApiDxva2) return Code(0xff91ffff);
    DXVA2_VideoDesc desc;
    desc.SampleWidth = UINT(width);
    desc.SampleHeight = UINT(height);
    desc.Format = static_cast<D3DFORMAT>(renderTargetFormat_);
    HRESULT h = E_POINTER;
    // The decoder is bound to the surface array here, so surfaces must be set and hold
    // kHwSurfaceCount entries beforehand.
    if (dxva2Service && surfaces)
        h = dxva2Service->CreateVideoDecoder(DXVA2_ModeH264_E, &desc, &config_, surfaces, kHwSurfaceCount,
                                             &dxva2Decoder_);
    if (FAILED(h) || !dxva2Decoder_) {
        lastDeviceError_ = FAILED(h) ? h : E_POINTER;
        DestroyDecoder(kHwApiDxva2);
        return Code(0xff75ffce);
    }
    return 0;
}

void rvcCWinHwDecSpecificCodecAVC::DestroyDecoder(int32_t kind) {
    // Releases that throw are ignored.
    if (kind == kHwApiDxva2 && dxva2Decoder_) {
        try {
            // The member is set to null before Release runs, so even a release that throws cannot
            // lead to a second one on the same pointer.
            std::exchange(dxva2Decoder_, nullptr)->Release();
        } catch (...) {
        }
    }
    if (kind == kHwApiD3d11 && d3d11Decoder_) {
        try {
            std::exchange(d3d11Decoder_, nullptr)->Release();
        } catch (...) {
        }
    }
}

// Takes over the picture size only once a decoder exists; on failure CloseDecoder sets all sizes
// back to zero.
rvcResult rvcCWinHwDecSpecificCodecAVC::OpenDecoder(int32_t kind, int32_t width, int32_t height) {
    const rvcResult r = CreateDecoder(kind, width, height);
    if (ns_util::rvcFailed(r)) {
        CloseDecoder(kind);
        return r;
    }
    width_ = width;
    height_ = height;
    // Partial macroblocks count as whole ones: 1920x1080 gives 120 * 68 = 8160. SubmitPicture
    // reports this number with every buffer.
    mbCount_ = ((width + 15) / 16) * ((height + 15) / 16);
    return 0;
}

void rvcCWinHwDecSpecificCodecAVC::CloseDecoder(int32_t kind) {
    DestroyDecoder(kind);
    // With a zero size the limit in Prepare is zero as well, so pictures are refused until a
    // decoder is opened again.
    width_ = height_ = mbCount_ = 0;
}

// ---------------------------------------------------------------- parser events

rvcResult rvcCWinHwDecSpecificCodecAVC::ViewInfo(int32_t event, void*, int32_t index) {
    // The events build on each other: picture_params writes into the buffers sized at
    // picture_start, and slice_ready searches the reference table filled by picture_params. Other
    // events are accepted and ignored.
    switch (event) {
        case ns_base::viewinfo::picture_start:
            return Prepare();
        case ns_base::viewinfo::picture_params:
            return FillPicture();
        case ns_base::viewinfo::slice_ready:
            return FillRefList(index);
        default:
            return 0;
    }
}

// Makes room for all slices of the picture and measures its bitstream before anything is written.
// The escape positions found here are kept, so that FillSlicesAndBitstream need not search again.
rvcResult rvcCWinHwDecSpecificCodecAVC::Prepare() {
    if (!parser || !parser->nalManager()) return Code(0xfd5aff80);
    sliceCount_ = parser->nalManager()->sliceCount();
    if (sliceCount_ <= 0) return Code(0xfd5aff80);
    if (sliceCount_ > sliceCapacity_) {
        // Going back to the built-in arrays first keeps pointers and capacity consistent if an
        // allocation below fails. The new pointers are stored only when both allocations have
        // succeeded.
        ResetSliceArrays();
        auto* s = static_cast<rvcDxvaSliceH264Short*>(
            ns_util::rvcAlignedCalloc(sizeof(rvcDxvaSliceH264Short) * size_t(sliceCount_), ns_util::rvcTag(kAllocSite)));
        if (!s) return Code(0xfdbeffef);
        auto* l = static_cast<rvcDxvaSliceH264Long*>(
            ns_util::rvcAlignedCalloc(sizeof(rvcDxvaSliceH264Long) * size_t(sliceCount_), ns_util::rvcTag(kAllocSite)));
        if (!l) {
            ns_util::rvcAlignedFree(s);
            return Code(0xfdbbffef);
        }
        shortSlices_ = s;
        longSlices_ = l;
        sliceCapacity_ = sliceCount_;
    }
    escapeLists_.assign(size_t(sliceCount_), {});
    int64_t needed = 0;
    for (int32_t i = 0; i < sliceCount_; ++i) {
        const ns_avc::rvcCBsReader* reader = parser->sliceReader(i);
        int32_t L = 0;
        const uint8_t* b = reader ? reader->GetBuffer(&L) : nullptr;
        if (!b) L = 0;
        std::vector<int32_t>& positions = escapeLists_[size_t(i)];
        positions = rvcDxvaEscapePositions(b, L);
        // Each slice needs its payload, one byte per escape and a three-byte start code.
        needed += int64_t(L) + int64_t(positions.size()) + 3;
    }
    // Rounds up to a multiple of 128, so 5001 becomes 5120. The writer pads to the same multiple
    // and therefore ends inside the buffer.
    needed = (needed + 127) / 128 * 128;
    // The limit is the size of one uncompressed 4:2:0 frame, for instance 3110400 bytes at
    // 1920x1080. Reaching it is already an error.
    if (needed >= int64_t(width_) * height_ * 3 / 2) return Code(0xfd31ff80);
    if (needed > bitstreamCapacity_) {
        // The old buffer goes before the new one is requested, and its contents are not needed.
        // Capacity is zeroed first so that a failed allocation does not leave a stale size.
        bitstream_.reset();
        bitstreamCapacity_ = 0;
        bitstream_.reset(static_cast<uint8_t*>(ns_util::rvcAlignedMalloc(size_t(needed), ns_util::rvcTag(kAllocSite))));
        if (!bitstream_) return Code(0xfdd3ffef);
        bitstreamCapacity_ = needed;
    }
    bitstreamNeeded_ = needed;
    return 0;
}

// Numbers the picture, fills all buffers and then picks its surface. The order count is set before
// FillPicParams, which reads it back from the current picture, and the surface search comes after,
// because FillPicParams collects the surfaces still in use.
rvcResult rvcCWinHwDecSpecificCodecAVC::FillPicture() {
    ns_avc::rvcCYuvPicture* current = parser ? parser->currentPicture() : nullptr;
    if (!current || sliceCount_ <= 0 || !parser->nalManager()->slice(0)) return Code(0xfd5aff80);
    uint64_t value = decodeCounter_;
    if (parser->pictureKind() == ns_avc::pickind::idr) {
        const ns_avc::rvcCDpbMgr* dpb = parser->dpb();
        if (!dpb || dpb->count() > kHwSurfaceCount) return Code(0xfd18ffce);
        // An IDR picture ends all earlier references, so the pictures in the buffer lose their
        // surface tags and the counter starts again at zero.
        for (int32_t i = 0; i < dpb->count(); ++i)
            if (dpb->picture(i)) dpb->picture(i)->hwSurfaceTag = 0;
        value = 0;
    }
    decodeCounter_ = value + 1;
    current->hwOrderCount = int64_t(value);
    rvcResult r = FillPicParams();
    if (ns_util::rvcFailed(r)) return r;
    FillQmatrix();
    FillSlicesAndBitstream();
    const uint32_t used = usedSurfaces_ | forcedUsed_;
    int32_t free_index = -1;
    // Takes the lowest surface that no reference uses and that is not forced. If bits 0, 1 and 3
    // are set, surface 2 is chosen.
    for (int32_t i = 0; i < kHwSurfaceCount && free_index < 0; ++i)
        if (!(used & (1u << i))) free_index = i;
    if (free_index < 0) return Code(0xfcf7ffce);
    surfaceIndex_ = free_index;
    // The tag is set last, once a surface is certain; later pictures find their reference surfaces
    // through it.
    current->hwSurfaceTag = rvcHwSurfaceTag(uint32_t(free_index));
    return 0;
}

rvcResult rvcCWinHwDecSpecificCodecAVC::FillPicParams() {
    const ns_avc::rvcSliceEntry& first = *parser->nalManager()->slice(0);
    const ns_avc::rvcCSliceHdrParser& h = *first.header;
    const ns_avc::rvcCSpsNal& sps = *first.sps();
    const ns_avc::rvcCPpsNal& pps = *first.pps();
    rvcDxvaPicParamsH264& p = picParams_;
    std::memset(&p, 0, sizeof(p));
    p.wFrameWidthInMbsMinus1 = uint16_t(sps.pic_width_in_mbs_minus1);
    p.wFrameHeightInMbsMinus1 = uint16_t(sps.pic_height_in_map_units_minus1);
    p.num_ref_frames = uint8_t(sps.max_num_ref_frames);
    uint16_t bits = 0;
    SetBits(&bits, dxvabits::chroma_format_idc, uint32_t(sps.chroma_format_idc) & 3, 2);
    // A nonzero nal_ref_idc means that other pictures may refer to this one.
    SetBits(&bits, dxvabits::RefPicFlag, h.nal_ref_idc != 0 ? 1 : 0);
    SetBits(&bits, dxvabits::constrained_intra_pred_flag, uint32_t(pps.constrained_intra_pred_flag));
    SetBits(&bits, dxvabits::weighted_pred_flag, uint32_t(pps.weighted_pred_flag));
    SetBits(&bits, dxvabits::weighted_bipred_idc, uint32_t(pps.weighted_bipred_idc) & 3, 2);
    SetBits(&bits, dxvabits::MbsConsecutiveFlag, 1);
    SetBits(&bits, dxvabits::frame_mbs_only_flag, uint32_t(sps.frame_mbs_only_flag));
    SetBits(&bits, dxvabits::transform_8x8_mode_flag, uint32_t(pps.transform_8x8_mode_flag));
    // level_idc is ten times the level number, so the flag is set from level 3.1 upwards.
    SetBits(&bits, dxvabits::MinLumaBipredSize8x8Flag, sps.level_idc > 30 ? 1 : 0);
    SetBits(&bits, dxvabits::IntraPicFlag, h.slice_type % 5 == 2 ? 1 : 0);
    p.wBitFields = bits;
    p.bit_depth_luma_minus8 = uint8_t(sps.bit_depth_luma_minus8);
    p.bit_depth_chroma_minus8 = uint8_t(sps.bit_depth_chroma_minus8);
    p.Reserved16Bits = 3;
    p.StatusReportFeedbackNumber = feedbackCounter_++;

    // Reference frames.
    for (rvcDxvaPicEntry& e : p.RefFrameList) e.bPicEntry = 0xFF;
    usedSurfaces_ = 0;
    if (parser->pictureKind() != ns_avc::pickind::idr) {
        const ns_avc::rvcCDecReflist* refs = parser->refList();
        int32_t k = 0;
        const int32_t shorts = refs ? refs->shortCount() : 0;
        for (int32_t i = 0; i < shorts && k < 16; ++i, ++k) {
            const ns_avc::rvcCYuvPicture* pic = refs->shortAt(i);
            if (!pic || !rvcHwSurfaceTagValid(pic->hwSurfaceTag)) {
                // A missing short-term reference is tolerated: its slot stays empty and is
                // flagged, and k still advances, so later references keep their positions. A
                // missing long-term reference below fails the picture instead.
                p.NonExistingFrameFlags = uint16_t(p.NonExistingFrameFlags | (1u << k));
                continue;
            }
            const uint32_t index = uint32_t(pic->hwSurfaceTag & 0xFF);
            p.RefFrameList[k].bPicEntry = rvcDxvaPicEntry::Make(index, 0);
            p.FrameNumList[k] = uint16_t(pic->frameNum);
            // Both fields get the decode counter in place of a parsed picture order count. The
            // current picture uses the same counter, so the values stay comparable.
            p.FieldOrderCntList[k][0] = p.FieldOrderCntList[k][1] = int32_t(pic->hwOrderCount);
            p.UsedForReferenceFlags |= 3u << (2 * k);
            usedSurfaces_ |= 1u << index;
        }
        const int32_t longs = refs ? refs->longCount() : 0;
        for (int32_t i = 0; i < longs && k < 16; ++i, ++k) {
            const ns_avc::rvcCYuvPicture* pic = refs->longAt(i);
            if (!pic || !rvcHwSurfaceTagValid(pic->hwSurfaceTag)) return Code(0xfbf7ffce);
            const uint32_t index = uint32_t(pic->hwSurfaceTag & 0xFF);
            // Long-term references continue in the slots after the short-term ones. They set the
            // associated flag and store the long-term index where short-term entries store
            // frame_num.
            p.RefFrameList[k].bPicEntry = rvcDxvaPicEntry::Make(index, 1);
            p.FrameNumList[k] = uint16_t(pic->longTermFrameIdx);
            p.FieldOrderCntList[k][0] = p.FieldOrderCntList[k][1] = int32_t(pic->hwOrderCount);
            p.UsedForReferenceFlags |= 3u << (2 * k);
            usedSurfaces_ |= 1u << index;
        }
    }
    const int32_t order = int32_t(parser->currentPicture()->hwOrderCount);
    p.CurrFieldOrderCnt[0] = p.CurrFieldOrderCnt[1] = order;
    p.pic_init_qs_minus26 = int8_t(pps.pic_init_qs_minus26);
    p.chroma_qp_index_offset = int8_t(pps.chroma_qp_index_offset);
    p.second_chroma_qp_index_offset = int8_t(pps.second_chroma_qp_index_offset);
    p.ContinuationFlag = 1;
    p.pic_init_qp_minus26 = int8_t(pps.pic_init_qp_minus26);
    // The slice header counts apply only when the override flag is set; otherwise the defaults of
    // the picture parameter set hold.
    const bool override = h.num_ref_idx_active_override_flag == 1;
    p.num_ref_idx_l0_active_minus1 =
        uint8_t(override ? h.num_ref_idx_l0_active_minus1 : pps.num_ref_idx_l0_default_active_minus1);
    p.num_ref_idx_l1_active_minus1 =
        uint8_t(override ? h.num_ref_idx_l1_active_minus1 : pps.num_ref_idx_l1_default_active_minus1);
    p.frame_num = uint16_t(h.frame_num);
    p.log2_max_frame_num_minus4 = uint8_t(sps.log2_max_frame_num_minus4);
    p.pic_order_cnt_type = uint8_t(sps.pic_order_cnt_type);
    // This value has a meaning only for order count type 0, and the next one only for type 1; in
    // other cases zero is sent.
    p.log2_max_pic_order_cnt_lsb_minus4 =
        uint8_t(sps.pic_order_cnt_type == 0 ? sps.log2_max_pic_order_cnt_lsb_minus4 : 0);
    p.delta_pic_order_always_zero_flag =
        uint8_t(sps.pic_order_cnt_type == 1 ? sps.delta_pic_order_always_zero_flag : 0);
    p.direct_8x8_inference_flag = uint8_t(sps.direct_8x8_inference_flag);
    p.entropy_coding_mode_flag = uint8_t(pps.entropy_coding_mode_flag);
    p.pic_order_present_flag = uint8_t(pps.bottom_field_pic_order_in_frame_present_flag);
    p.deblocking_filter_control_present_flag = uint8_t(pps.deblocking_filter_control_present_flag);
    p.redundant_pic_cnt_present_flag = uint8_t(pps.redundant_pic_cnt_present_flag);
    return 0;
}

void rvcCWinHwDecSpecificCodecAVC::FillQmatrix() {
    const ns_avc::rvcSliceEntry& first = *parser->nalManager()->slice(0);
    const ns_avc::rvcCSpsNal& sps = *first.sps();
    const ns_avc::rvcCPpsNal& pps = *first.pps();
    if (!sps.seq_scaling_matrix_present_flag && !pps.pic_scaling_matrix_present_flag) {
        // Without any scaling matrix every entry is 16, the flat default. A byte fill works
        // because each entry is one byte.
        std::memset(&qmatrix_, 16, sizeof(qmatrix_));
        return;
    }
    // Lists of the picture parameter set take precedence over those of the sequence.
    const ns_avc::rvcScalingLists& lists = pps.pic_scaling_matrix_present_flag ? pps.scalingList : sps.scalingList;
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 16; ++k) qmatrix_.bScalingLists4x4[i][k] = lists.l4[size_t(i)][ns_avc::kZigzag4x4[k]];
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 64; ++k) qmatrix_.bScalingLists8x8[i][k] = lists.l8[size_t(i)][ns_avc::kZigzag8x8[k]];
}

// Writes each slice as start code plus payload with its escape bytes restored, and describes it in
// the short or long slice entry. There is no bounds check on the output: it relies on Prepare
// having measured the same readers and slices.
void rvcCWinHwDecSpecificCodecAVC::FillSlicesAndBitstream() {
    const bool cabac = parser->nalManager()->slice(0)->pps()->entropy_coding_mode_flag != 0;
    uint8_t* out = bitstream_.get();
    int64_t at = 0;
    for (int32_t i = 0; i < sliceCount_; ++i) {
        const ns_avc::rvcSliceEntry& entry = *parser->nalManager()->slice(i);
        const ns_avc::rvcCBsReader* reader = parser->sliceReader(i);
        int32_t L = 0;
        const uint8_t* b = reader ? reader->GetBuffer(&L) : nullptr;
        if (!b) L = 0;
        const std::vector<int32_t>& positions = escapeLists_[size_t(i)];
        const uint32_t location = uint32_t(at);
        out[at++] = 0;
        out[at++] = 0;
        out[at++] = 1;
        size_t next = 0;
        for (int32_t k = 0; k < L; ++k) {
            out[at++] = b[k];
            // Positions are in ascending order, so one running index is enough. The 3 follows the
            // byte at the listed position.
            if (next < positions.size() && positions[next] == k) {
                out[at++] = 3;
                ++next;
            }
        }
        const uint32_t bytes = uint32_t(L) + uint32_t(positions.size()) + 3;
        if (!LongForm()) {
            shortSlices_[i] = {location, bytes, 0};
            continue;
        }
        rvcDxvaSliceH264Long& s = longSlices_[i];
        std::memset(&s, 0, sizeof(s));
        const ns_avc::rvcCSliceHdrParser& h = *entry.header;
        const ns_avc::rvcCPpsNal& pps = *entry.pps();
        s.BSNALunitDataLocation = location;
        s.SliceBytesInBuffer = bytes;
        s.first_mb_in_slice = uint16_t(h.first_mb_in_slice);
        // CABAC slice data starts on a byte boundary, so the position is rounded up before eight
        // bits are taken off. Position 45 becomes 48 and then 40; without CABAC it would be 37.
        // Without a reader the result is zero.
        int64_t consumed = reader ? reader->Position() : 8;
        if (cabac) consumed = (consumed + 7) / 8 * 8;
        s.BitOffsetToSliceData = uint16_t(consumed - 8);
        s.slice_type = uint8_t(h.slice_type % 5);
        s.luma_log2_weight_denom = uint8_t(h.luma_log2_weight_denom);
        s.chroma_log2_weight_denom = uint8_t(h.chroma_log2_weight_denom);
        const bool override = h.num_ref_idx_active_override_flag == 1;
        const int32_t l0 = override ? h.num_ref_idx_l0_active_minus1 : pps.num_ref_idx_l0_default_active_minus1;
        const int32_t l1 = override ? h.num_ref_idx_l1_active_minus1 : pps.num_ref_idx_l1_default_active_minus1;
        s.num_ref_idx_l0_active_minus1 = uint8_t(l0);
        s.num_ref_idx_l1_active_minus1 = uint8_t(l1);
        s.slice_alpha_c0_offset_div2 = int8_t(h.slice_alpha_c0_offset_div2);
        s.slice_beta_offset_div2 = int8_t(h.slice_beta_offset_div2);
        for (int32_t j = 0; j <= l0 && j < 16; ++j) {
            const size_t ju = size_t(j);
            // An entry without explicit weights gets the neutral pair: weight 1 << denominator and
            // offset 0. With a denominator of 5 that is 32, a factor of one. Chroma follows the
            // same rule with its own denominator.
            s.Weights[0][j][0][0] = int16_t(h.luma_weight_l0_flag[ju] ? h.luma_weight_l0[ju] : 1 << h.luma_log2_weight_denom);
            s.Weights[0][j][0][1] = int16_t(h.luma_weight_l0_flag[ju] ? h.luma_offset_l0[ju] : 0);
            for (int c = 0; c < 2; ++c) {
                const bool w = h.chroma_weight_l0_flag[ju] != 0;
                s.Weights[0][j][1 + c][0] =
                    int16_t(w ? h.chroma_weight_l0[size_t(c)][ju] : 1 << h.chroma_log2_weight_denom);
                s.Weights[0][j][1 + c][1] = int16_t(w ? h.chroma_offset_l0[size_t(c)][ju] : 0);
            }
        }
        s.slice_qp_delta = int8_t(h.slice_qp_delta);
        s.redundant_pic_cnt = uint8_t(h.redundant_pic_cnt);
        s.cabac_init_idc = uint8_t(h.cabac_init_idc);
        s.disable_deblocking_filter_idc = uint8_t(h.disable_deblocking_filter_idc);
    }
    // If 1005 bytes were written, the stream grows to 1024 with 19 zeros. In short form the last
    // slice counts them as its own, so the slice sizes add up to the buffer size.
    const int64_t padded = (at + 127) / 128 * 128;
    std::memset(out + at, 0, size_t(padded - at));
    if (!LongForm() && sliceCount_ > 0) shortSlices_[sliceCount_ - 1].SliceBytesInBuffer += uint32_t(padded - at);
    bitstreamSize_ = int32_t(padded);
}

// Checks that every list 0 picture of an inter slice has a surface in RefFrameList, for both slice
// forms. For long entries it then translates the pictures into positions in that table. It must
// follow FillPicture, which fills the table and clears the long entries.
rvcResult rvcCWinHwDecSpecificCodecAVC::FillRefList(int32_t slice) {
    if (slice < 0 || slice >= sliceCount_) return 0;
    const ns_avc::rvcCDecReflist* refs = parser->refList();
    const int32_t count = refs ? refs->list0Length() : 0;
    const uint8_t kind = parser->pictureKind();
    if (kind != ns_avc::pickind::idr && kind != ns_avc::pickind::intra) {
        for (int32_t n = 0; n < count; ++n) {
            const ns_avc::rvcCYuvPicture* pic = refs->list0At(n);
            if (!pic) return Code(0xfcdcff4e);
            if (!rvcHwSurfaceTagValid(pic->hwSurfaceTag)) return Code(0xfcd2ff4e);
            const uint32_t index = uint32_t(pic->hwSurfaceTag & 0xFF);
            bool listed = false;
            // The mask removes the long-term flag, so both kinds of reference match by surface
            // index alone.
            for (const rvcDxvaPicEntry& e : picParams_.RefFrameList) listed = listed || (e.bPicEntry & 0x7F) == index;
            if (!listed) return Code(0xfcc5ff4e);
        }
    }
    if (!LongForm()) return 0;
    rvcDxvaSliceH264Long& s = longSlices_[slice];
    if (kind == ns_avc::pickind::idr || count == 0) return 0;
    for (int32_t n = 0; n < 32; ++n) {
        s.RefPicList[0][n].bPicEntry = 0xFF;
        s.RefPicList[1][n].bPicEntry = 0xFF;
    }
    for (int32_t n = 0; n < count && n < 32; ++n) {
        const ns_avc::rvcCYuvPicture* pic = refs->list0At(n);
        // 16 is one past the last slot and means not found. A picture on surface 5 that sits in
        // RefFrameList[2] yields position 2.
        uint32_t position = 16;
        if (pic && rvcHwSurfaceTagValid(pic->hwSurfaceTag)) {
            const uint32_t index = uint32_t(pic->hwSurfaceTag & 0xFF);
            for (uint32_t k = 0; k < 16 && position == 16; ++k)
                if ((picParams_.RefFrameList[k].bPicEntry & 0x7F) == index) position = k;
        }
        s.RefPicList[0][n].bPicEntry = rvcDxvaPicEntry::Make(position, 0);
    }
    return 0;
}

// ---------------------------------------------------------------- submission

rvcResult rvcCWinHwDecSpecificCodecAVC::Fail(rvcResult code, HRESULT h) {
    if (FAILED(h)) lastDeviceError_ = h;
    ++submitFailures;
    usable = submitFailures < 2 ? 1 : 0;
    return code;
}

// Runs one frame on the device: begin, four buffers filled and released, execute, end. Both
// interfaces go through the same sequence by way of the lambdas, and FillPicture must have chosen
// the surface before.
rvcResult rvcCWinHwDecSpecificCodecAVC::SubmitPicture() {
    picParams_.CurrPic.bPicEntry = rvcDxvaPicEntry::Make(uint32_t(surfaceIndex_), 0);
    const bool d11 = apiKind_ == kHwApiD3d11;
    IDirectXVideoDecoder* dec2 = dxva2Decoder_;
    ID3D11VideoDecoder* dec11 = d3d11Decoder_;
    ID3D11VideoContext* video = d3d11VideoContext;
    const bool ready = d11 ? dec11 && video && outputViews && outputViews[surfaceIndex_]
                           : apiKind_ == kHwApiDxva2 && dec2 && surfaces;
    if (!ready) return Fail(Code(0xfaaeffce), E_POINTER);

    // The calls of the two interfaces, one shape.
    const auto begin_frame = [&] {
        return d11 ? video->DecoderBeginFrame(dec11, outputViews[surfaceIndex_], 0, nullptr)
                   : dec2->BeginFrame(surfaces[surfaceIndex_], nullptr);
    };
    const auto end_frame = [&] { return d11 ? video->DecoderEndFrame(dec11) : dec2->EndFrame(nullptr); };
    // The DXVA2 buffer type numbers equal those of Direct3D 11 for the four types used, which is
    // why a plain cast is enough.
    const auto get_buffer = [&](UINT type, void** target, UINT* size) {
        return d11 ? video->GetDecoderBuffer(dec11, static_cast<D3D11_VIDEO_DECODER_BUFFER_TYPE>(type), size, target)
                   : dec2->GetBuffer(type, target, size);
    };
    const auto release_buffer = [&](UINT type) {
        return d11 ? video->ReleaseDecoderBuffer(dec11, static_cast<D3D11_VIDEO_DECODER_BUFFER_TYPE>(type))
                   : dec2->ReleaseBuffer(type);
    };

    HRESULT h = E_PENDING;
    // Only E_PENDING is tried again. Five attempts with 10 ms between them wait at most 40 ms in
    // total.
    for (int32_t call = 0; call < 5; ++call) {
        if (call > 0) sleep_(10);
        h = begin_frame();
        if (h != E_PENDING) break;
    }
    if (FAILED(h)) return Fail(Code(0xfaaeffce), h);

    // From here on a failure ends the frame that was begun.
    const auto fail_begun = [&](rvcResult code, HRESULT hr) {
        const rvcResult r = Fail(code, hr);
        // Ending the frame is tried a second time if the first attempt fails; the result returned
        // remains that of the original error.
        if (FAILED(end_frame())) end_frame();
        return r;
    };
    // Three slices take 3 * 864 = 2592 bytes in long form and 30 in short form.
    const int32_t slice_bytes = int32_t(sliceCount_) * (LongForm() ? int32_t(sizeof(rvcDxvaSliceH264Long))
                                                                   : int32_t(sizeof(rvcDxvaSliceH264Short)));
    const struct {
        UINT type;
        const void* data;
        UINT size;
        uint32_t release_code;
    } buffers[4] = {
        {DXVA2_PictureParametersBufferType, &picParams_, UINT(sizeof(picParams_)), 0xfaa1ffce},
        {DXVA2_InverseQuantizationMatrixBufferType, &qmatrix_, UINT(sizeof(qmatrix_)), 0xfa92ffce},
        {DXVA2_BitStreamDateBufferType, bitstream_.get(), UINT(bitstreamSize_), 0xfa86ffce},
        {DXVA2_SliceControlBufferType, LongForm() ? static_cast<const void*>(longSlices_) : shortSlices_,
         UINT(slice_bytes), 0xfa70ffce},
    };
    for (int k = 0; k < 4; ++k) {
        if (d11) {
            D3D11_VIDEO_DECODER_BUFFER_DESC& d = bufferDescs11_[k];
            d = D3D11_VIDEO_DECODER_BUFFER_DESC{};
            d.BufferType = static_cast<D3D11_VIDEO_DECODER_BUFFER_TYPE>(buffers[k].type);
            d.DataSize = buffers[k].size;
            d.NumMBsInBuffer = UINT(mbCount_);
        } else {
            DXVA2_DecodeBufferDesc& d = bufferDescs2_[k];
            d = DXVA2_DecodeBufferDesc{};
            d.CompressedBufferType = buffers[k].type;
            d.DataSize = buffers[k].size;
            d.NumMBsInBuffer = UINT(mbCount_);
        }
        void* target = nullptr;
        UINT size = 0;
        h = get_buffer(buffers[k].type, &target, &size);
        if (FAILED(h) || !target) return fail_begun(Code(0xfb1cffef), FAILED(h) ? h : E_POINTER);
        if (size < buffers[k].size) {
            // The buffer was already obtained, so it has to be given back before the frame is
            // ended. The 0 passed on the next line records no device error, since no call failed.
            release_buffer(buffers[k].type);
            return fail_begun(Code(0xfb17ffed), 0);
        }
        if (buffers[k].size) std::memcpy(target, buffers[k].data, buffers[k].size);
        // Each buffer is released before the next is requested, and all of them before the decoder
        // is told to run.
        h = release_buffer(buffers[k].type);
        if (FAILED(h)) return fail_begun(Code(buffers[k].release_code), h);
    }
    if (d11) {
        h = video->SubmitDecoderBuffers(dec11, 4, bufferDescs11_);
    } else {
        DXVA2_DecodeExecuteParams exec;
        exec.NumCompBuffers = 4;
        exec.pCompressedBuffers = bufferDescs2_;
        h = dec2->Execute(&exec);
    }
    if (FAILED(h)) return fail_begun(Code(0xfa6bffce), h);
    h = end_frame();
    if (FAILED(h)) {
        // The failure is counted once; the frame is then ended again without looking at the
        // result.
        const rvcResult r = Fail(Code(0xfa69ffce), h);
        end_frame();
        return r;
    }
    if (d11) return 0;
    // On DXVA2 a status request follows as a second Execute that carries only extension data. The
    // frame has already ended, so a failure here goes to Fail directly and not through fail_begun.
    rvcDxvaStatusH264 status{};
    DXVA2_DecodeExtensionData ext;
    ext.Function = 7;
    ext.pPrivateOutputData = &status;
    ext.PrivateOutputDataSize = UINT(sizeof(status));
    DXVA2_DecodeExecuteParams query;
    query.pExtensionData = &ext;
    h = dec2->Execute(&query);
    if (FAILED(h)) return Fail(Code(0xfa54ffce), h);
    return 0;
}

}  // namespace ns_codec
