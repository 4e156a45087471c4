#include "as/vantor/asproxy/media/as_decoder.h"

#include <cstring>
#include <new>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {

namespace {
constexpr int32_t kAlgoI444 = 12;
constexpr int32_t kParamConversionMode = 12;
}  // namespace

CASDecoder::CASDecoder() = default;

CASDecoder::~CASDecoder() { Uninit(); }

bool CASDecoder::Init(bool mobile, bool convert, IASDecoderSink* sink) {
    if (binding_ == nullptr) binding_ = COrreryRuntime::Instance().AcquireRvcWrapper();
    if (binding_ == nullptr) return false;
    if (decoder_ == nullptr) {
        ns_util::rvcIDecoder* made = nullptr;
        const int32_t profile = mobile ? sharedec::kProfileScreenMobile : sharedec::kProfileScreenDesktop;
        if (ns_util::rvcCreateDecoderInterface(&made, profile) != 0 || made == nullptr) return false;
        decoder_ = made;
    }
    ns_util::rvcDecoderInitParam init;
    init.buffer_callback = this;
    init.event_callback = this;
    if (decoder_->Init(&init, sharedec::kWorkModeDecodeNoPool, nullptr) != 0) return false;
    ns_util::rvcDecodeSettings settings;
    settings.connect_mode = 2;
    if (decoder_->SetParam(sharedec::kParamSettings, &settings) != 0) return false;
    sink_ = sink;
    convert_ = convert ? 1 : 0;
    if (!memory_.Create("CASDecoder::m_pAllocator")) return false;
    decoding_ = 0;
    return true;
}

void CASDecoder::Uninit() {
    if (decoder_ != nullptr) {
        decoder_->Uninit();
        delete decoder_;
        decoder_ = nullptr;
    }
    if (binding_ != nullptr) COrreryRuntime::Instance().ReleaseRvcWrapper(binding_);
    binding_ = nullptr;
    sink_ = nullptr;
    decoding_ = 0;
    level_reported_ = 0;
    memory_.Destroy();
    control_output_ = nullptr;
}

bool CASDecoder::Decode(const ShareFrameRecord& frame, IContainer** out, IASFeedbackSink* feedback, int32_t* width,
                        int32_t* height) {
    if (out == nullptr || decoder_ == nullptr) return false;
    const bool gate_open = frame.key == 2 || (IsSelfContainedKeyFrame(frame) && frame.layer == 0) || frame.layer > 2;
    if (!gate_open && tracker_.Holds(frame.layer, frame.frame_number)) return false;

    ns_util::rvcVppPicDesc picture;
    ns_util::rvcDecodedSideInfo side;
    PrepareShareOutput(&picture, &side);
    const ASLayerTracker::Decision decision = tracker_.Decide(frame, feedback);

    bool decoded = false;
    if (decision.decodable) {
        decoding_ = 1;
        last_layer_ = frame.layer;
        last_number_ = frame.frame_number;
        last_reference_ = frame.reference;
        ShareDecodeInput input;
        input.Fill(frame, frame.layer);
        decoder_->Control(sharedec::kControlUnitBits, &input.input, &control_output_);
        const ns_util::rvcResult result = decoder_->DecodeEx(&input.input, &picture);
        decoded = result == 0;
        if (result == sharedec::kMissingReference) tracker_.Report(frame, feedback);
    }
    CheckLoadLevel();
    tracker_.Update(frame, decoded, decision.repair_point);

    if (!decoded || picture.plane[0] == nullptr) return false;
    if (picture.format != ns_util::VIDEOFMT_I420) {
        // Not handed on: give the codec's use of the picture back.
        com_ptr<IMemoryBuffer> unused;
        memory_.TakeOutput(picture.plane[0], unused.put());
        return false;
    }
    com_ptr<IContainer> made;
    if (!BuildFrame(picture, side, made.put())) return false;
    if (convert_ != 0) ConvertFrame(picture, side, made.get());
    *out = made.detach();
    if (width != nullptr) *width = picture.cropWidth;
    if (height != nullptr) *height = picture.cropHeight;
    return true;
}

bool CASDecoder::BuildFrame(const ns_util::rvcVppPicDesc& picture, const ns_util::rvcDecodedSideInfo& side,
                            IContainer** out) {
    com_ptr<IMemoryBuffer> buffer;
    if (!memory_.TakeOutput(picture.plane[0], buffer.put())) return false;
    const int32_t key_flag = SideKeyFlag(side);
    if (key_flag < 0) return false;
    uint64_t codec_picture = 0;
    decoder_->GetParam(sharedec::kParamCodecPicture, &codec_picture);
    ++output_counter_;
    com_ptr<IContainer> frame;
    if (!BuildShareFrame(picture, side, buffer.get(), static_cast<int32_t>(output_counter_), key_flag, codec_picture,
                         frame.put())) {
        return false;
    }
    if (side.roi_record != nullptr) {
        int32_t mix = 0;
        std::memcpy(&mix, side.roi_record + ns_util::kRoiRecordMixWordOffset, sizeof(mix));
        if (!SetAttributeInt(frame.get(), key::as_mix_word, mix)) return false;
    }
    *out = frame.detach();
    return true;
}

void CASDecoder::ConvertFrame(const ns_util::rvcVppPicDesc& picture, const ns_util::rvcDecodedSideInfo& side,
                              IContainer* frame) {
    int32_t mode = 0;
    if (!QueryConversionMode(&mode)) return;
    bool hint = false;
    GetConvertHint(&hint);
    if (!(mode == 2 || (mode == 1 && hint))) return;
    if (picture.width <= 0 || picture.height <= 0) return;
    const uint64_t width = static_cast<uint64_t>(picture.width);
    const uint64_t height = static_cast<uint64_t>(picture.height);
    const uint64_t plane = width * height;
    if (plane * 3 > UINT32_MAX) return;
    // The visible rectangle must lie inside the picture.
    const int64_t x = static_cast<int64_t>(picture.cropX) + side.rect_x;
    const int64_t y = static_cast<int64_t>(picture.cropY) + side.rect_y;
    if (x < 0 || y < 0 || side.rect_width <= 0 || side.rect_height <= 0 ||
        x + side.rect_width > picture.width || y + side.rect_height > picture.height) {
        return;
    }
    com_ptr<IMemoryBuffer> target;
    if (Failed(memory_.Allocator()->Alloc(static_cast<uint32_t>(plane * 3), target.put())) || !target) return;
    uint8_t* data = nullptr;
    if (Failed(target->GetData(&data)) || data == nullptr) return;
    target->SetLength(static_cast<uint32_t>(plane * 3));
    const uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
    const uint64_t luma_offset = uy * width + ux;
    const uint64_t chroma_offset = (uy / 2) * (width / 2) + ux / 2;
    const bool ok = ConvertI420ToI444(picture.plane[0] + luma_offset, picture.plane[1] + chroma_offset,
                                      picture.plane[2] + chroma_offset, picture.width, picture.width / 2,
                                      data + luma_offset, data + plane + luma_offset, data + 2 * plane + luma_offset,
                                      picture.width, static_cast<uint32_t>(side.rect_width),
                                      static_cast<uint32_t>(side.rect_height));
    if (!ok) return;
    SetASFrameBuffer(frame, target.get());
    SetASFrameFormat(frame, asfmt::i444);
}

bool CASDecoder::QueryConversionMode(int32_t* mode) {
    if (!EnsureVpp() || Vpp() == nullptr) return false;
    int32_t value = 0;
    if (Vpp()->GetParam(kAlgoI444, kParamConversionMode, &value) != 0) return false;
    *mode = value;
    return true;
}

bool CASDecoder::ConvertI420ToI444(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                                   int32_t stride_uv, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                                   int32_t dst_stride, uint32_t width, uint32_t height) {
    if (!EnsureVpp() || Vpp() == nullptr) return false;
    ns_util::rvcVppPicDesc in;
    in.plane[0] = const_cast<uint8_t*>(y);
    in.plane[1] = const_cast<uint8_t*>(u);
    in.plane[2] = const_cast<uint8_t*>(v);
    in.stride[0] = stride_y;
    in.stride[1] = in.stride[2] = stride_uv;
    in.width = in.cropWidth = static_cast<int32_t>(width);
    in.height = in.cropHeight = static_cast<int32_t>(height);
    in.format = ns_util::VIDEOFMT_I420;
    ns_util::rvcVppPicDesc out;
    out.plane[0] = dst_y;
    out.plane[1] = dst_u;
    out.plane[2] = dst_v;
    out.stride[0] = out.stride[1] = out.stride[2] = dst_stride;
    out.width = out.cropWidth = static_cast<int32_t>(width);
    out.height = out.cropHeight = static_cast<int32_t>(height);
    out.format = ns_util::VIDEOFMT_I444;
    return Vpp()->Process(kAlgoI444, &in, &out) == 0;
}

void CASDecoder::CheckLoadLevel() {
    int32_t level = 0;
    if (decoder_->GetParam(sharedec::kParamLoadLevel, &level) != 0) return;
    if (level_reported_ == 0 || level != last_level_) {
        if (level >= 0 && level <= 3 && sink_ != nullptr) sink_->OnLoadLevel(level);
    }
    last_level_ = level;
    level_reported_ = 1;
}

void CASDecoder::ReportFrame(const ShareFrameRecord& frame, IASFeedbackSink* feedback) {
    tracker_.Report(frame, feedback);
    tracker_.Update(frame, false, false);
}

bool CASDecoder::GetDecodeState(uint8_t* layer, uint16_t* number, uint8_t* reference) const {
    if (layer != nullptr) *layer = last_layer_;
    if (number != nullptr) *number = last_number_;
    if (reference != nullptr) *reference = last_reference_;
    return decoding_ != 0;
}

bool CASDecoder::GetPictureMemory(int32_t* value) {
    if (decoder_ == nullptr || value == nullptr) return false;
    int32_t figures[2] = {0, 0};
    if (decoder_->GetParam(sharedec::kParamPictureMemory, figures) != 0) return false;
    *value = figures[0];
    return true;
}

bool CASDecoder::GetConvertHint(bool* hint) {
    if (decoder_ == nullptr || hint == nullptr) return false;
    int32_t figures[2] = {0, 0};
    if (decoder_->GetParam(sharedec::kParamPictureMemory, figures) != 0) return false;
    *hint = figures[1] != 0;
    return true;
}

ns_util::rvcResult CASDecoder::Alloc(void** data, int32_t* flag, int32_t size, int32_t /*alignment*/) {
    return memory_.Alloc(data, flag, size);
}

ns_util::rvcResult CASDecoder::AddRef(void* data) { return memory_.AddRef(data); }

ns_util::rvcResult CASDecoder::Release(void* data) { return memory_.Release(data); }

int32_t CASDecoder::OnEvent(int32_t type, void* data) {
    if (sink_ == nullptr) return 0;
    char name[1024];
    const uint32_t length = FormatDecoderEventName(type, data, last_number_, name);
    if (length != 0) sink_->OnDecoderEvent(name, length);
    return 0;
}

}  // namespace Orrery
